/*
 * Turns command-line options into the settings, file paths and session objects that the console
 * commands run on. The option groups hold the help text, while the checks on values are in
 * PowerSwitchFromOptions and ApplySettings. Session builds the clock, port and window state for
 * one port and then lays the options over the loaded settings. OneUnit wraps one such session; its
 * TakeSettings has to succeed before the unit is used, because a bad option is kept as text in the
 * session and not thrown.
 */
#include "cli/CliCommon.h"

#include "app/BootCeilings.h"
#include "app/RecordsForwarder.h"
#include "app/UpdateReport.h"
#include "cli/ConsoleStop.h"
#include "link/PortNames.h"
#include "paths/ExecutableDirectory.h"
#include "platform/SerialPortList.h"
#include "platform/SystemComPort.h"
#include "settings/ConfigLookup.h"
#include "settings/DeviceProfile.h"
#include "settings/ProductConfig.h"
#include "settings/SettingLimits.h"

#include <cstdlib>
#include <map>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

// Built on the first call and kept until the program ends, so callers may hold the reference.
// Fields an entry does not name take the defaults of the option type.
const OptionGroup& PortAndSearchOptions() {
    static const OptionGroup group{
        HelpSection::PortAndSearch,
        {
            {.name = "--port",
             .values = 1,
             .shown = "COMn",
             .help = "the port to use (default: the first listed); with\n"
                     "update, give it again for each further module to update\n"
                     "at the same time"},
            {.name = "--all",
             .help = "with update: every listed port where a supported reader\n"
                     "answers"},
            {.name = "--auto", .help = "search every listed port"},
            {.name = "--rewrite", .help = "rewrite mode (recovery after a failed write)"},
            {.name = "--ports-dir",
             .values = 1,
             .shown = "DIR",
             .help = "the ports folder of comN links (default $VX7_PORTS_DIR\n"
                     "or ~/.local/share/vx7update/dosdevices)"},
            {.name = "--baud",
             .values = 1,
             .shown = "N",
             .help = "the speed to start from (default 19200)"},
        }};
    return group;
}

// The CPU names shown here are repeated in the map in ApplySettings, and a new CPU has to go into
// both. The rates listed for auto are text as well and have to follow the list the boot session
// tries.
const OptionGroup& SettingsOptions() {
    static const OptionGroup group{
        HelpSection::Settings,
        {
            {.name = "--cpu", .values = 1, .shown = "RX231|RX630|RX63T"},
            {.name = "--rom-size", .values = 1, .shown = "LABEL (4K ... 2M)", .sameRow = true},
            {.name = "--freq", .values = 1, .shown = "MHZ", .sameRow = true},
            {.name = "--ratio1", .values = 1, .shown = "N"},
            {.name = "--ratio2", .values = 1, .shown = "N", .sameRow = true},
            {.name = "--wait-ms", .values = 1, .shown = "MS (wait after reset)", .sameRow = true},
            {.name = "--boot-speed",
             .values = 1,
             .shown = "BPS|auto",
             .help = "the boot-mode bit rate (default 19200), any rate the\n"
                     "port runs (230400, 500000, 1000000 with --fast, say);\n"
                     "auto: the fastest of 1000000 500000 230400 115200 57600\n"
                     "38400 19200 the target takes"},
            {.name = "--rw-speed", .values = 1, .shown = "INDEX (0-4)", .rowGap = 4},
            {.name = "--init", .sameRow = true},
            {.name = "--init-scan", .sameRow = true},
            {.name = "--config",
             .values = 1,
             .shown = "FILE",
             .help = "the product configuration, the only place looked at\n"
                     "when given (so is $VX7_CONFIG); otherwise the first\n"
                     "vx7update.ini found beside the program, in\n"
                     "$XDG_CONFIG_HOME/vx7update/ (default\n"
                     "~/.config/vx7update/), in /etc/vx7update/; on Windows\n"
                     "beside the program, in %APPDATA%\\vx7update\\, in\n"
                     "%PROGRAMDATA%\\vx7update\\"},
            {.name = "--debug", .rowGap = 2},
            {.name = "--trace-tx", .sameRow = true, .rowGap = 2},
            {.name = "--trace-rx", .help = "the three display flags", .sameRow = true},
            {.name = "--timing",
             .help = "at the end, print the fixed pauses and the time-outs\n"
                     "that ran out"},
            {.name = "--help"},
        }};
    return group;
}

// The limits of --power-off-ms are not in this text; PowerSwitchFromOptions checks them and names
// them in its error.
const OptionGroup& PowerSwitchOptions() {
    static const OptionGroup group{
        HelpSection::Update,
        {
            {.name = "--power-command",
             .values = 1,
             .shown = "PROGRAM",
             .help = "with update and watch: the fixture switches each\n"
                     "module's power by running PROGRAM PORT off, then\n"
                     "PROGRAM PORT on (no shell; 10 s at most each); nobody\n"
                     "is asked for the power cycle"},
            {.name = "--power-off-ms",
             .values = 1,
             .shown = "MS",
             .help = "how long the power stays off (default 1000)"},
        }};
    return group;
}

// An option that is absent leaves its part of choice as the caller set it. On false, error holds
// the message, and offMs may already have been changed when it is the program that is missing.
bool PowerSwitchFromOptions(const Arguments& args, PowerSwitchChoice& choice, std::string& error) {
    if (args.Has("--power-off-ms")) {
        int ms = 0;
        // The lower bound also keeps a negative number from becoming a huge unsigned time in the
        // cast below. 1500 passes, 0 and -5 do not.
        if (!ToInt(args.Value("--power-off-ms"), ms) || ms < 1 || ms > 600000) {
            error = "--power-off-ms takes milliseconds from 1 to 600000";
            return false;
        }
        choice.offMs = static_cast<uint32_t>(ms);
    }
    if (args.Has("--power-command")) {
        if (args.Value("--power-command").empty()) {
            error = "--power-command needs a program";
            return false;
        }
        choice.power = std::make_shared<ProgramPowerSwitch>(args.Value("--power-command"));
    }
    return true;
}

// The whole text has to be a decimal number: "12" and "-3" pass, "12ms" and "auto" do not. value
// is left untouched on failure.
bool ToInt(const std::string& text, int& value) {
    char* end = nullptr;
    long parsed = std::strtol(text.c_str(), &end, 10);
    // An empty text needs its own test: strtol stops at its terminator at once, which looks like a
    // number read to the end.
    if (text.empty() || *end != '\0')
        return false;
    value = static_cast<int>(parsed);
    return true;
}

// Options that take a value change only their own field when given; the rest keep what env and
// main came with. A failure can leave both partly changed, so callers pass copies and use them
// only on true.
bool ApplySettings(const Arguments& args, TEnvSettings& env, TMainSettings& main,
                   std::string& error) {
    // An absent option counts as success, which lets the chain below go on; the first bad number
    // ends it with its own message in error.
    auto number = [&](const char* option, auto apply) {
        if (!args.Has(option))
            return true;
        int value = 0;
        if (!ToInt(args.Value(option), value)) {
            error = std::string(option) + " takes a number";
            return false;
        }
        apply(value);
        return true;
    };
    // "auto" is tested before --boot-speed is read as a number, since ToInt would refuse it. The
    // comma expression stores kBootSpeedAuto and yields true to keep the chain going.
    bool ok = number("--baud", [&](int v) { env.BaudRate = v; }) &&
              number("--ratio1", [&](int v) { env.teibai1 = static_cast<uint8_t>(v); }) &&
              number("--ratio2", [&](int v) { env.teibai2 = static_cast<uint8_t>(v); }) &&
              (args.Has("--boot-speed") && args.Value("--boot-speed") == "auto"
                   ? (env.BPSspeed = kBootSpeedAuto, true)
                   : number("--boot-speed", [&](int v) { env.BPSspeed = v; })) &&
              number("--wait-ms", [&](int v) { main.ResWaitTime = v; }) &&
              number("--rw-speed", [&](int v) { env.BpsMode = v; });
    if (!ok)
        return false;
    if (args.Has("--freq"))
        env.freq = std::strtof(args.Value("--freq").c_str(), nullptr);
    if (args.Has("--cpu")) {
        const std::string cpu = args.Value("--cpu");
        const std::map<std::string, int32_t> cpus = {
            {"RX231", kCpuRX231}, {"RX630", kCpuRX630}, {"RX63T", kCpuRX63T}};
        if (!cpus.count(cpu)) {
            error = "unknown CPU " + cpu;
            return false;
        }
        env.fCPUType = cpus.at(cpu);
    }
    if (args.Has("--rom-size")) {
        const std::string size = args.Value("--rom-size");
        // The field holds the index of the matching row in kRomSizeTable, not a size in bytes, and
        // -1 stands for no match. Labels are compared exactly, upper and lower case included.
        env.fROMSize = -1;
        for (size_t i = 0; i < kRomSizeTable.size(); ++i)
            if (size == kRomSizeTable[i].label)
                env.fROMSize = static_cast<int32_t>(i);
        if (env.fROMSize < 0) {
            error = "unknown ROM size " + size;
            return false;
        }
    }
    // Unlike the settings above, these flags are assigned every time: leaving an option out
    // switches its flag off, even if main came in with it on.
    main.fInit = args.Has("--init");
    main.fInitScanMode = args.Has("--init-scan");
    main.fFastWait = args.Has("--fast");
    main.fDispDebugInfo = args.Has("--debug");
    main.fDispTxInfo = args.Has("--trace-tx");
    main.fDispRecInfo = args.Has("--trace-rx");
    return true;
}

bool IsTerminal(FILE* stream) {
#ifdef _WIN32
    return ::_isatty(::_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) != 0;
#endif
}

bool StandardOutputIsTerminal() {
    return IsTerminal(stdout);
}

std::string PortsDirectory(const Arguments& args) {
    return args.Has("--ports-dir") ? args.Value("--ports-dir") : DefaultPortsDirectory();
}

// With --all the --port values are ignored and every present port is listed. Whether a reader
// answers there is not tested here, and the list is empty when no port is present.
std::vector<std::string> UnitPorts(const Arguments& args, const std::string& portsDir) {
    if (!args.Has("--all"))
        return args.EveryValue("--port");
    std::vector<std::string> ports;
    for (const auto& present : PresentSerialPorts(portsDir))
        ports.push_back(present.Name);
    return ports;
}

ProductFiles FindProductFiles(const Arguments& args) {
    ProductConfigLookup lookup =
        FindProductConfiguration(args.Value("--config"), ExecutableDirectory());
    // These notes go to the error stream, which keeps them out of standard output when that is
    // redirected.
    std::cerr << lookup.LogLine() << '\n';
    // Said once, before any unit starts, however many modules are updated.
    if (const std::string warning = ProductConfiguration::LoadFile(lookup.path).Warning();
        !warning.empty())
        std::cerr << warning << '\n';
    // A folder (on a file server, say) holds one file per computer, forwarded from a
    // journal on this one.
    const RecordsRoute route = RouteOfRecords(args.Value("--record"), HostName());
    // Filled in by position, so the members of ProductFiles have to keep this order.
    return {lookup.path, route.journal, route.place};
}

// A bad option does not throw: the constructor ends early with settingsError set and state already
// built, but without the options or the port name applied. Whoever creates a session has to look
// at settingsError first.
Session::Session(const Arguments& args, const std::string& portsDir, const std::string& configPath,
                 const std::string& port, ConsoleUi::Options options, const std::atomic<bool>* stop)
    : ui(std::move(options)), log(ui) {
    start.port = port;
    start.autoCheck = args.Has("--auto");
    start.rewriteMode = args.Has("--rewrite");
    ClockPump* unitClock = &clock;
    // With a stop flag the unit's waits go through a clock that wraps the plain one and knows the
    // flag; without one the plain clock is used directly.
    if (stop != nullptr) {
        stoppable = std::make_unique<StoppableClock>(clock, *stop);
        unitClock = stoppable.get();
    }
    auto line = std::make_unique<SystemComPort>(portsDir);
    // Has to come before the port is moved into the state, after which line is null. The clock
    // keeps a bare pointer; the port itself belongs to the state from then on.
    clock.Serve(line.get());
    // The port-listing function copies portsDir because it is kept beyond this constructor, whose
    // argument is only a reference.
    state = std::make_unique<MainWindowState>(
        MainWindowState::Environment{*unitClock, ui, &log, std::move(line), configPath,
                                     [portsDir] { return PresentSerialPorts(portsDir); }});
    // Copies, so that a bad option leaves the state's own settings as they were loaded.
    TEnvSettings env = state->EnvSettings();
    TMainSettings settings = state->Settings();
    if (!ApplySettings(args, env, settings, settingsError))
        return;
    state->ApplySettings(env, settings);
    TFlashWrRXCont& c = *state->FlashWrRXCont();
    // Without a port name the one the state already has stays in force.
    if (!port.empty())
        c.SetPortName(port);
}

UpdatePlan ConsolePlan(const ProductFiles& files) {
    UpdatePlan plan;
    plan.recordsPath = files.recordsPath;
    plan.recordsPlace = files.recordsPlace;
    plan.bootCeilingsPath = DefaultBootCeilingsPath();
    return plan;
}

// Reads the same flag that OneUnit hands to its session, so a command's loop and the session's
// waits see one request to stop.
bool Stopping() {
    return RunStopRequested().load();
}

namespace {

// Hands its argument back so that it can run inside OneUnit's initializer list, ahead of the
// session's construction.
bool InstallStop(bool update) {
    if (update)
        StopOnInterrupt();
    return update;
}

} // namespace

// Members are initialized in the order the class declares them, so stoppable_ has to be declared
// before session, and session before state and controller, which are references into it. Without
// update no interrupt handler is installed here and the session gets no stop flag. The references
// are valid even after a bad option, because the session builds its state before it reads the
// options.
OneUnit::OneUnit(const Arguments& args, const ProductFiles& files, bool update)
    : stoppable_(InstallStop(update)),
      session(args, PortsDirectory(args), files.configPath, args.Value("--port"),
              {args.Has("--yes"), StandardOutputIsTerminal()},
              stoppable_ ? &RunStopRequested() : nullptr),
      state(*session.state),
      controller(*state.FlashWrRXCont()), timing_{args.Has("--timing"), session.clock, controller},
      files_(files) {}

// Prints the session's settings error, if there is one, and gives the state its plan only when
// there is none. After false the unit has no plan and must not be run.
bool OneUnit::TakeSettings() {
    if (!session.settingsError.empty()) {
        std::cerr << "vx7update-cli: " << session.settingsError << '\n';
        return false;
    }
    state.SetPlan(ConsolePlan(files_));
    return true;
}
