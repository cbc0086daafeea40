// vx7update-cli: the firmware update and its helpers without windows, over the same core
// as VX7Update.
#include "app/BootCeilings.h"
#include "app/LotReport.h"
#include "app/MainWindowState.h"
#include "app/Station.h"
#include "app/UpdateUnits.h"
#include "cli/ConsoleStop.h"
#include "cli/ConsoleUi.h"
#include "cli/UnitBoard.h"
#include "link/PortNames.h"
#include "paths/ExecutableDirectory.h"
#include "paths/Utf8Paths.h"
#include "platform/SerialPortList.h"
#include "platform/SystemClockPump.h"
#include "platform/SystemComPort.h"
#include "platform/TextEncoding.h"
#include "platform/TimerResolution.h"
#include "settings/ConfigLookup.h"
#include "settings/DeviceProfile.h"
#include "settings/ProductConfig.h"
#include "settings/SettingLimits.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

enum ExitCode { kOk = 0, kNg = 1, kUsage = 2, kNotFound = 3 };

const char* kHelp = R"(usage: vx7update-cli [options] COMMAND

Commands:
  ports                 list the COM ports as the port dialog shows them
  find                  find the reader (as at start-up); prints port, speed,
                        ROM version, model
  update                find the reader and update its firmware (the whole
                        update sequence)
  load FILE             load a .HEX or .MOT file as a drop does; prints the CRC
  diag NAME             run one command of the hidden menus (see "diag list")
  watch                 the production station: on every --port (or with --all
                        every listed port), round and round: wait for a reader,
                        update it, wait for its power cycle and its removal; a
                        line per result with the lot's counts, until Ctrl+C or
                        --count units
  report                per lot: total, OK, NG, skipped, yield, first-pass
                        yield (with serial numbers), NG by stage, time per
                        unit, units per hour, first and last unit

Port and search:
  --port COMn           the port to use (default: the first listed); with
                        update, give it again for each further module to update
                        at the same time
  --all                 with update: every listed port where a supported reader
                        answers
  --auto                search every listed port
  --rewrite             rewrite mode (recovery after a failed write)
  --ports-dir DIR       the ports folder of comN links (default $VX7_PORTS_DIR
                        or ~/.local/share/vx7update/dosdevices)
  --baud N              the speed to start from (default 19200)

Update:
  --image FILE          write this .HEX/.MOT file instead of the built-in image
  --yes                 do not wait for Enter at the power-cycle prompt
  --fast                pauses after a restart or a reopen end when the reader
                        answers (at most the usual pause); try it on your own
                        modules first
  --record FILE         append the update's record (one JSON line) to FILE
                        (default: $XDG_STATE_HOME/vx7update/records.jsonl, else
                        ~/.local/state/vx7update/records.jsonl; on Windows
                        %LOCALAPPDATA%\vx7update\records.jsonl); a folder (one
                        that exists, or ending in / or \): this computer's
                        records-<computer>.jsonl in it
  --dump OUT            with load: write the image buffer to OUT

Station (watch):
  --expect-version V    required: the ROM version every module must report
                        after its update; a module that reports it already is
                        not written (SKIP, counted as 済)
  --rewrite-current     a rework lot: write modules that report V already
  --lot NAME            the lot the records and the counts belong to (default:
                        today's date); a lot started before continues its
                        counts from its records
  --count N             end once N modules have been handled (OK, NG, SKIP)
  --power-cycle-timeout S   seconds a power cycle is waited for (default 120)
  --serial scan         each unit takes a serial number before it starts,
                        read from standard input (a barcode scanner: a number
                        and Enter), in the order the modules were found
  --serial list FILE    ... taken in order from FILE (one per line); those used
                        are kept in FILE.used, never handed out again
  --serial-pattern RE   the numbers allowed, matched whole (default: 1-32
                        printable ASCII characters without spaces); a subset of
                        regular expressions, see the README
  --serial-repeat       a rework lot: numbers recorded before are taken again
                        (the records say "repeat": true); otherwise refused
  A port's power cycle can be confirmed by typing its name or number and
  Enter, when standard input is a terminal.

Report:
  --records FILE|DIR    the records to read (default: the --record default); a
                        folder: every records-*.jsonl in it (several stations)
  --lot NAME            that lot only
  --since YYYY-MM-DD    --until YYYY-MM-DD   the days (UTC) of the units' start
  --csv OUT             also write one row per record to OUT, for Excel
  --encoding E          utf-8-bom (default: with a byte-order mark and CRLF, as
                        Excel on a Japanese Windows opens it), utf-8, cp932

Settings (as the settings dialog has them):
  --cpu RX231|RX630|RX63T   --rom-size LABEL (4K ... 2M)   --freq MHZ
  --ratio1 N   --ratio2 N   --wait-ms MS (wait after reset)
  --boot-speed BPS|auto the boot-mode bit rate (default 19200), any rate the
                        port runs (230400, 500000, 1000000 with --fast, say);
                        auto: the fastest of 1000000 500000 230400 115200 57600
                        38400 19200 the target takes
  --rw-speed INDEX (0-4)    --init   --init-scan
  --config FILE         the product configuration, the only place looked at
                        when given (so is $VX7_CONFIG); otherwise the first
                        vx7update.ini found beside the program, in
                        $XDG_CONFIG_HOME/vx7update/ (default
                        ~/.config/vx7update/), in /etc/vx7update/; on Windows
                        beside the program, in %APPDATA%\vx7update\, in
                        %PROGRAMDATA%\vx7update\
  --debug  --trace-tx  --trace-rx   the three display flags
  --timing              at the end, print the fixed pauses and the time-outs
                        that ran out
  --help

Exit codes: 0 verified OK, 1 NG, 2 usage or configuration error, 3 no supported
reader. With several modules: 0 only when every one ended OK, 1 when any ended
NG or was stopped (Ctrl+C), 3 when no supported reader was found at all. watch:
0 when every module it updated ended OK, else 1.
Ctrl+C or SIGTERM during an update stops it: every module's port closed, each
recorded as interrupted, exit 1. A second Ctrl+C ends the program at once (exit
130).
)";

// Readable names of the hidden menus' commands.
const std::map<std::string, std::string>& DiagnosticNames() {
    static const std::map<std::string, std::string> names = {
        {"open", "Open1Click"},
        {"close", "Clsoe1Click"},
        {"rom-version", "Rom1Click"},
        {"program-mode", "Boot1Click"},
        {"eeprom-init", "MnInitClick"},
        {"factory-data", "MngetInitDataClick"},
        {"factory-settings", "mnSetFactInitClick"},
        {"power", "MnGetPowerClick"},
        {"bit-rate", "MnBitRateClick"},
        {"devices", "MnSupportDeviceClick"},
        {"select-device", "MnDeviceSelectClick"},
        {"clock-modes", "MnClockInfoClick"},
        {"select-clock-mode", "MnSelectClockModeClick"},
        {"ratios", "MnTeibaiInfoClick"},
        {"frequencies", "MnGetClockInfoClick"},
        {"user-boot-area", "MnBootAreaInfoClick"},
        {"user-area", "MnUserAreaInfoClick"},
        {"erase-blocks", "MnEraseBlockInfoClick"},
        {"write-size", "MnWriteSizeinfoClick"},
        {"data-area-present", "MnDataAreaChkClick"},
        {"data-area", "MnDataAreaInfoClick"},
        {"new-bit-rate", "MnSelectBitRateClick"},
        {"program-erase-state", "MnEraseStatusSetClick"},
        {"boot-status", "MnBootProgInfoClick"},
        {"id-check", "MnRX210_IDCheckClick"},
        {"select-user-boot-area", "MnSelUserBootAreaClick"},
        {"select-user-area", "MnSelUSerAreaClick"},
        {"end-programming", "MnWrite256BytesClick"},
        {"select-erase", "MnSelEraseClick"},
        {"end-erase", "MnBlockEraseClick"},
        {"memory-read", "MnMemReadClick"},
        {"user-boot-sum", "MnUserBootSumCheckClick"},
        {"user-area-sum", "MnUserAreaSumCheckClick"},
        {"data-sum", "MnDataSumCheckClick"},
        {"user-boot-blank", "MnUserBootBlankCheckClick"},
        {"user-area-blank", "MnUserAreaBlankCheckClick"},
        {"lock-bit-status", "MnReadLockBitStatusClick"},
        {"lock-bit-program", "MnProgLockBitClick"},
        {"lock-bits-on", "MnEnLockBitClick"},
        {"lock-bits-off", "MnDisaLockBitClick"},
        {"command-check", "MnCmdCheckClick"},
    };
    return names;
}

struct Arguments {
    std::vector<std::string> words;
    std::vector<std::string> ports; // every --port, in order
    std::map<std::string, std::string> values;
    std::map<std::string, bool> flags;
};

bool Parse(const std::vector<std::string>& argv, Arguments& out, std::string& error) {
    static const std::vector<std::string> valued = {"--port",
                                                    "--ports-dir",
                                                    "--baud",
                                                    "--image",
                                                    "--dump",
                                                    "--cpu",
                                                    "--rom-size",
                                                    "--freq",
                                                    "--ratio1",
                                                    "--ratio2",
                                                    "--boot-speed",
                                                    "--wait-ms",
                                                    "--rw-speed",
                                                    "--config",
                                                    "--record",
                                                    "--lot",
                                                    "--count",
                                                    "--expect-version",
                                                    "--power-cycle-timeout",
                                                    "--records",
                                                    "--since",
                                                    "--until",
                                                    "--csv",
                                                    "--encoding",
                                                    "--serial",
                                                    "--serial-pattern"};
    static const std::vector<std::string> flags = {"--auto",
                                                   "--rewrite",
                                                   "--yes",
                                                   "--init",
                                                   "--init-scan",
                                                   "--debug",
                                                   "--trace-tx",
                                                   "--trace-rx",
                                                   "--help",
                                                   "--timing",
                                                   "--all",
                                                   "--fast",
                                                   "--rewrite-current",
                                                   "--serial-repeat"};
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (std::find(valued.begin(), valued.end(), arg) != valued.end()) {
            if (i + 1 >= argv.size()) {
                error = arg + " needs a value";
                return false;
            }
            out.values[arg] = argv[++i];
            if (arg == "--port")
                out.ports.push_back(out.values[arg]);
        } else if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
            out.flags[arg] = true;
        } else if (arg.rfind("--", 0) == 0) {
            error = "unknown option " + arg;
            return false;
        } else {
            out.words.push_back(arg);
        }
    }
    return true;
}

// "YYYY-MM-DD", or nothing.
bool IsDay(const std::string& text) {
    return text.empty() || (text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                            std::all_of(text.begin(), text.end(),
                                        [](char c) { return c == '-' || (c >= '0' && c <= '9'); }));
}

// The report command: the lots' figures on standard output, the records as CSV on request.
int PrintReport(Arguments& args) {
    ReportFilter filter;
    if (args.values.count("--lot"))
        filter.lot = TrimmedLot(args.values["--lot"]);
    filter.since = args.values["--since"];
    filter.until = args.values["--until"];
    const std::string encoding =
        args.values.count("--encoding") ? args.values["--encoding"] : "utf-8-bom";
    if (!IsDay(filter.since) || !IsDay(filter.until)) {
        std::cerr << "vx7update-cli: --since and --until take a day as YYYY-MM-DD\n";
        return kUsage;
    }
    if (encoding != "utf-8-bom" && encoding != "utf-8" && encoding != "cp932") {
        std::cerr << "vx7update-cli: --encoding takes utf-8-bom, utf-8 or cp932\n";
        return kUsage;
    }
    const std::string source = args.values.count("--records")  ? args.values["--records"]
                               : args.values.count("--record") ? args.values["--record"]
                                                               : DefaultRecordsPath();
    const ReportInput input = ReadReportRecords(source, filter);
    if (input.files.empty()) {
        std::cerr << "vx7update-cli: no records at " << source << '\n';
        return kUsage;
    }
    std::cout << LotReportText(LotReport(input.records));
    if (input.records.empty())
        std::cout << "記録がありません\n";
    if (input.unreadable > 0)
        std::cout << "読めない行 " << input.unreadable << " (読み飛ばしました)\n";
    if (!args.values.count("--csv"))
        return kOk;
    std::string csv = RecordsCsv(input.records);
    if (encoding == "utf-8-bom") {
        csv.insert(0, "\xEF\xBB\xBF");
    } else if (encoding == "cp932") {
        size_t replaced = 0;
        csv = Utf8ToCp932(csv, replaced);
        if (replaced > 0)
            std::cerr << "CP932 にない文字 " << replaced << " 個を ? にしました\n";
    }
    std::ofstream out(PathFromUtf8(args.values["--csv"]), std::ios::binary);
    out << csv;
    out.close();
    if (!out) {
        std::cerr << "vx7update-cli: cannot write " << args.values["--csv"] << '\n';
        return kNg;
    }
    std::cout << "CSV: " << args.values["--csv"] << " (" << input.records.size() << " 行)\n";
    return kOk;
}

bool ToInt(const std::string& text, int& value) {
    char* end = nullptr;
    long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0')
        return false;
    value = static_cast<int>(parsed);
    return true;
}

// The settings dialog's fields from the options; false on a value that is no number.
bool ApplySettings(const Arguments& args, TEnvSettings& env, TMainSettings& main,
                   std::string& error) {
    auto number = [&](const char* option, auto apply) {
        auto it = args.values.find(option);
        if (it == args.values.end())
            return true;
        int value = 0;
        if (!ToInt(it->second, value)) {
            error = std::string(option) + " takes a number";
            return false;
        }
        apply(value);
        return true;
    };
    bool ok = number("--baud", [&](int v) { env.BaudRate = v; }) &&
              number("--ratio1", [&](int v) { env.teibai1 = static_cast<uint8_t>(v); }) &&
              number("--ratio2", [&](int v) { env.teibai2 = static_cast<uint8_t>(v); }) &&
              (args.values.count("--boot-speed") && args.values.at("--boot-speed") == "auto"
                   ? (env.BPSspeed = kBootSpeedAuto, true)
                   : number("--boot-speed", [&](int v) { env.BPSspeed = v; })) &&
              number("--wait-ms", [&](int v) { main.ResWaitTime = v; }) &&
              number("--rw-speed", [&](int v) { env.BpsMode = v; });
    if (!ok)
        return false;
    if (auto it = args.values.find("--freq"); it != args.values.end())
        env.freq = std::strtof(it->second.c_str(), nullptr);
    if (auto it = args.values.find("--cpu"); it != args.values.end()) {
        const std::map<std::string, int32_t> cpus = {
            {"RX231", kCpuRX231}, {"RX630", kCpuRX630}, {"RX63T", kCpuRX63T}};
        if (!cpus.count(it->second)) {
            error = "unknown CPU " + it->second;
            return false;
        }
        env.fCPUType = cpus.at(it->second);
    }
    if (auto it = args.values.find("--rom-size"); it != args.values.end()) {
        env.fROMSize = -1;
        for (size_t i = 0; i < kRomSizeTable.size(); ++i)
            if (it->second == kRomSizeTable[i].label)
                env.fROMSize = static_cast<int32_t>(i);
        if (env.fROMSize < 0) {
            error = "unknown ROM size " + it->second;
            return false;
        }
    }
    main.fInit = args.flags.count("--init") != 0;
    main.fInitScanMode = args.flags.count("--init-scan") != 0;
    main.fFastWait = args.flags.count("--fast") != 0;
    main.fDispDebugInfo = args.flags.count("--debug") != 0;
    main.fDispTxInfo = args.flags.count("--trace-tx") != 0;
    main.fDispRecInfo = args.flags.count("--trace-rx") != 0;
    return true;
}

// Real time, with the fixed pauses added up (reply waits do not sleep through the clock).
class PauseCountingClock : public ClockPump {
public:
    uint32_t GetTickCount() override { return inner_.GetTickCount(); }
    void Sleep(uint32_t ms) override {
        pausedMs += ms;
        inner_.Sleep(ms);
    }
    void ProcessMessages() override { inner_.ProcessMessages(); }
    void Serve(SystemComPort* port) { inner_.Serve(port); }
    uint64_t pausedMs = 0;

private:
    SystemClockPump inner_;
};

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

// Prints where the time went when asked, whichever way the run ends.
// A console update's plan: its records file and what 自動 learns, the rest as given.
UpdatePlan ConsolePlan(const std::string& recordsPath) {
    UpdatePlan plan;
    plan.recordsPath = recordsPath;
    plan.bootCeilingsPath = DefaultBootCeilingsPath();
    return plan;
}

struct TimingReport {
    bool wanted;
    const PauseCountingClock& clock;
    const TFlashWrRXCont& controller;
    ~TimingReport() {
        if (wanted)
            std::cout << "timing: pauses " << clock.pausedMs << " ms, expired time-outs "
                      << controller.Link.ExpiredTimeoutMs << " ms\n";
    }
};

// What one run on one port needs, built alike for a single run and for each of several
// units: the console, the clock, the system's port and the window state with the
// settings of the options.
struct Session {
    Session(const Arguments& args, const std::string& portsDir, const std::string& configPath,
            const std::string& port, ConsoleUi::Options options,
            const std::atomic<bool>* stop = nullptr)
        : ui(std::move(options)), log(ui) {
        start.port = port;
        start.autoCheck = args.flags.count("--auto") != 0;
        start.rewriteMode = args.flags.count("--rewrite") != 0;
        ClockPump* unitClock = &clock;
        if (stop != nullptr) {
            stoppable = std::make_unique<StoppableClock>(clock, *stop);
            unitClock = stoppable.get();
        }
        auto line = std::make_unique<SystemComPort>(portsDir);
        clock.Serve(line.get());
        state = std::make_unique<MainWindowState>(
            MainWindowState::Environment{*unitClock, ui, &log, std::move(line), configPath,
                                         [portsDir] { return PresentSerialPorts(portsDir); }});
        TEnvSettings env = state->EnvSettings();
        TMainSettings settings = state->Settings();
        if (!ApplySettings(args, env, settings, settingsError))
            return;
        state->ApplySettings(env, settings);
        TFlashWrRXCont& c = *state->FlashWrRXCont();
        if (!port.empty())
            c.Link.CommX1->SetPort(port);
    }
    // Where and how the unit looks for its reader: --port, --auto, --rewrite.
    UnitStart start;
    ConsoleUi ui;
    ConsoleLog log;
    PauseCountingClock clock;
    std::unique_ptr<StoppableClock> stoppable;
    std::unique_ptr<MainWindowState> state;
    std::string settingsError;
};

// Asked by a unit at the end of its update: whether Ctrl+C (or SIGTERM) ended it.
bool Stopping() {
    return RunStopRequested().load();
}

// update with several --port or --all: one unit per port, all at once, then the table.
// The ports of a run on several: every --port, or with --all every listed port.
std::vector<std::string> UnitPorts(const Arguments& args, const std::string& portsDir) {
    if (!args.flags.count("--all"))
        return args.ports;
    std::vector<std::string> ports;
    for (const auto& present : PresentSerialPorts(portsDir))
        ports.push_back(present.Name);
    return ports;
}

int UpdateSeveralUnits(const Arguments& args, const std::string& portsDir,
                       const std::string& configPath, const std::string& recordsPath) {
    const std::vector<std::string> ports = UnitPorts(args, portsDir);
    const bool everyListedPort = args.flags.count("--all") != 0;
    if (ports.empty()) {
        std::cerr << "vx7update-cli: no port is listed\n";
        return kNotFound;
    }
    StopOnInterrupt();
    UnitBoard board(ports, StandardOutputIsTerminal());
    std::atomic<bool> usageError{false};
    auto outcomes = RunUnitsConcurrently(ports.size(), [&](size_t unit) {
        Session session(args, portsDir, configPath, ports[unit],
                        {args.flags.count("--yes") != 0, StandardOutputIsTerminal(), &board, unit},
                        &RunStopRequested());
        session.start.autoCheck = false; // each unit on its own port
        MainWindowState& state = *session.state;
        UnitOutcome refused;
        refused.port = ports[unit];
        if (!session.settingsError.empty()) {
            if (!usageError.exchange(true))
                std::cerr << "vx7update-cli: " << session.settingsError << '\n';
            return refused;
        }
        state.SetPlan(ConsolePlan(recordsPath));
        // Never the built-in image when a file was asked for.
        if (args.values.count("--image") && !state.WMDropFiles({args.values.at("--image")})) {
            usageError = true;
            return refused;
        }
        return RunUnit(state, session.start, Stopping);
    });
    board.Finish();
    for (size_t unit = 0; unit < outcomes.size(); ++unit)
        if (outcomes[unit].port.empty())
            outcomes[unit].port = ports[unit];
    if (usageError)
        return kUsage;
    std::cout << '\n' << UnitTable(outcomes) << std::flush;
    return UnitsExitCode(outcomes, everyListedPort);
}

// Today's date, the lot of a station started without --lot.
std::string LocalDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    ::localtime_s(&local, &now);
#else
    ::localtime_r(&now, &local);
#endif
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::string CountsText(const StationCounts& counts) {
    return "合計 " + std::to_string(counts.total) + "  OK " + std::to_string(counts.ok) + "  NG " +
           std::to_string(counts.ng) + "  済 " + std::to_string(counts.skipped) + "  歩留まり " +
           YieldText(counts);
}

// A port's update lines, as the several-unit run shows them.
class BoardLog : public LogSink {
public:
    BoardLog(UnitBoard& board, size_t unit) : board_(board), unit_(unit) {}
    int LineCount() const override { return lines_; }
    void Clear() override { lines_ = 0; }
    void AppendLine(const std::string& text) override {
        ++lines_;
        if (!text.empty())
            board_.Line(unit_, text);
    }

private:
    UnitBoard& board_;
    size_t unit_;
    int lines_ = 0;
};

// The station's tiles as rows (on a terminal) or lines, a line per result with the counts.
class WatchView : public StationView {
public:
    WatchView(UnitBoard& board, size_t ports) : board_(board), steps_(ports) {}
    void TileChanged(size_t port, const StationTile& tile) override {
        std::string text = StationStepText(tile.step);
        if (tile.step == StationStep::Writing)
            text += " #" + std::to_string(tile.sequence) + " " + std::to_string(tile.percent) + "%";
        // A new step is a line of its own; the percent only moves the row.
        if (steps_[port] != tile.step) {
            steps_[port] = tile.step;
            board_.Line(port, StationStepText(tile.step));
        }
        board_.Progress(port, text);
    }
    void UnitEnded(size_t port, const StationTile& tile, const UpdateReport& report,
                   const StationCounts& counts) override {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f s", tile.seconds);
        std::string line = "#" + std::to_string(tile.sequence) + " ";
        if (!tile.serial.empty())
            line += tile.serial + " ";
        if (report.skipped)
            line += "SKIP  " + tile.romBefore + " 更新済み";
        else
            line += std::string(tile.lastOk.value_or(false) ? "OK" : "NG") + "  " + tile.romBefore +
                    " -> " + (tile.romAfter.empty() ? "?" : tile.romAfter) + "  " + seconds;
        if (report.abandoned)
            line += "  (abandoned)";
        else if (report.interrupted)
            line += "  中断";
        else if (!report.failureStage.empty())
            line += "  (" + report.failureStage + ")";
        // The lot's counts on a line of their own: both fit an 80-column terminal.
        board_.LineAndNote(port, line, "  " + CountsText(counts));
    }

private:
    UnitBoard& board_;
    std::vector<StationStep> steps_;
};

// The operator's lines at the console: a port's name or number and Enter confirms its power
// cycle; with scanned serial numbers any other line is a number (a barcode scanner types
// it and Enter). Only from a terminal, unless numbers are scanned: a pipe or a file gives
// no confirmation, as before.
class TypedLines {
public:
    TypedLines(Station& station, std::shared_ptr<SerialNumbers> serials) {
        const bool scanned = serials && serials->Scanned();
        if (!IsTerminal(stdin) && !scanned)
            return;
        shared_ = std::make_shared<Shared>();
        shared_->station = &station;
        shared_->serials = scanned ? std::move(serials) : nullptr;
        // Detached: a read of the terminal cannot be interrupted; it finds the station
        // gone once the run has ended.
        std::thread([shared = shared_] {
            for (std::string line; std::getline(std::cin, line);) {
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (shared->station == nullptr)
                    return;
                if (const auto port = shared->station->PortNamed(line)) {
                    // Only a port that asks for its power cycle takes the word.
                    if (!shared->station->ConfirmByName(line))
                        std::cout << '\a' << "[" << shared->station->PortName(*port)
                                  << "] 電源の入れ直しを待っていません" << std::endl;
                    continue;
                }
                if (!shared->serials || line.find_first_not_of(" \t\r") == std::string::npos)
                    continue;
                std::string refusal;
                if (shared->serials->Offer(line, refusal))
                    std::cout << "製造番号 " << line << std::endl;
                else // the terminal's bell: a sound of its own
                    std::cout << '\a' << refusal << ": " << line << std::endl;
            }
        }).detach();
    }
    ~TypedLines() { Stop(); }
    void Stop() {
        if (!shared_)
            return;
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->station = nullptr;
    }

private:
    struct Shared {
        std::mutex mutex;
        Station* station = nullptr;
        std::shared_ptr<SerialNumbers> serials;
    };
    std::shared_ptr<Shared> shared_;
};

// watch: the production station without a window.
int WatchStation(const Arguments& args, const std::string& portsDir, const std::string& configPath,
                 const std::string& recordsPath, const std::string& recordSource) {
    // From the first moment: a stop while the records are read ends the run as any stop
    // does, never the process outright.
    StopOnInterrupt();
    const std::vector<std::string> ports = UnitPorts(args, portsDir);
    if (ports.empty()) {
        std::cerr << "vx7update-cli: no port is listed\n";
        return kNotFound;
    }
    StationSetup setup;
    std::string error;
    if (!ApplySettings(args, setup.env, setup.settings, error)) {
        std::cerr << "vx7update-cli: " << error << '\n';
        return kUsage;
    }
    if (auto it = args.values.find("--count"); it != args.values.end()) {
        if (!ToInt(it->second, setup.maxUnits) || setup.maxUnits < 1) {
            std::cerr << "vx7update-cli: --count takes a number from 1\n";
            return kUsage;
        }
    }
    setup.productConfigPath = configPath;
    setup.recordsPath = recordsPath;
    setup.bootCeilingsPath = DefaultBootCeilingsPath();
    setup.imagePath = args.values.count("--image") ? args.values.at("--image") : "";
    setup.lot = TrimmedLot(args.values.count("--lot") ? args.values.at("--lot") : LocalDate());
    setup.station = HostName();
    if (auto it = args.values.find("--expect-version"); it != args.values.end())
        setup.expectedVersion = it->second;
    setup.rewriteCurrent = args.flags.count("--rewrite-current") != 0;
    if (auto it = args.values.find("--power-cycle-timeout"); it != args.values.end()) {
        int seconds = 0;
        if (!ToInt(it->second, seconds) || seconds < 1) {
            std::cerr << "vx7update-cli: --power-cycle-timeout takes seconds from 1\n";
            return kUsage;
        }
        setup.powerCycleTimeoutMs = static_cast<uint32_t>(seconds) * 1000;
    }
    if (const std::string problem = StationSetupProblem(setup); !problem.empty()) {
        std::cerr << "vx7update-cli: " << problem << " (--expect-version V, --lot NAME)\n";
        return kUsage;
    }
    setup.portLockFolder = DefaultPortLockFolder();
    if (auto it = args.values.find("--serial"); it != args.values.end()) {
        SerialNumbers::Options options;
        options.repeat = args.flags.count("--serial-repeat") != 0;
        if (auto pattern = args.values.find("--serial-pattern"); pattern != args.values.end())
            options.pattern = pattern->second;
        if (it->second == "list" && args.words.size() == 2) {
            options.listPath = args.words[1];
        } else if (it->second != "scan") {
            std::cerr << "vx7update-cli: --serial takes scan, or list FILE\n";
            return kUsage;
        }
        if (std::string reason; !SerialNumbers::PatternIsValid(options.pattern, reason)) {
            std::cerr << "vx7update-cli: --serial-pattern: " << reason << '\n';
            return kUsage;
        }
        // Every station's records count: a number is the lot's, whoever wrote it.
        options.recordsPlace = recordSource;
        std::vector<std::string> warnings;
        setup.serials =
            std::make_shared<SerialNumbers>(options, std::set<std::string>{}, &warnings);
        for (const auto& warning : warnings)
            std::cerr << warning << '\n';
        // A scan that another station took or recorded before its unit came to take it: said
        // as a refusal at the scan is.
        setup.serials->SetRefusalListener(
            [](const std::string& number, const std::string& refusal) {
                std::cout << '\a' << refusal << ": " << number << std::endl;
            });
    }

    const bool terminal = StandardOutputIsTerminal();
    UnitBoard board(ports, terminal);
    std::vector<std::unique_ptr<SystemClockPump>> clocks;
    std::vector<std::unique_ptr<BoardLog>> logs;
    std::vector<StationPort> stationPorts;
    for (size_t i = 0; i < ports.size(); ++i) {
        clocks.push_back(std::make_unique<SystemClockPump>());
        logs.push_back(std::make_unique<BoardLog>(board, i));
        SystemClockPump* clock = clocks.back().get();
        stationPorts.push_back(
            {ports[i], clock,
             [clock, portsDir] {
                 auto line = std::make_unique<SystemComPort>(portsDir);
                 clock->Serve(line.get());
                 return line;
             },
             logs.back().get(), [portsDir] { return PresentSerialPorts(portsDir); },
             [name = ports[i], portsDir] { return PortLockName(name, portsDir); }});
    }
    WatchView view(board, ports.size());
    Station station(setup, std::move(stationPorts), view);
    // The counts on a line of their own, as after each unit: both fit 80 columns.
    std::cout << "量産モード  ロット " << setup.lot << "  バージョン " << setup.expectedVersion
              << "\n  " << CountsText(station.Counts()) << '\n'
              << std::flush;
    TypedLines typed(station, setup.serials);
    station.Run(RunStopRequested());
    typed.Stop();
    board.Finish();
    if (station.AbandonedRecorded() > 0)
        std::cout << "前回終わらなかった " << station.AbandonedRecorded()
                  << " 台を NG として記録しました\n";
    if (station.SetupRefused())
        return kUsage;
    std::cout << "ロット " << setup.lot << "  " << CountsText(station.Counts()) << "\nこの実行 "
              << station.UnitsEnded() << " 台, NG " << station.UnitsNg() << " 台\n";
    return station.UnitsNg() == 0 ? kOk : kNg;
}

int Run(const std::vector<std::string>& arguments) {
    IgnoreLostOutput();
    // The 10 ms polling sleeps are not stretched to the system's default tick.
    RaiseTimerResolution();
    Arguments args;
    std::string error;
    if (!Parse(arguments, args, error) || (args.words.empty() && !args.flags.count("--help"))) {
        std::cerr << "vx7update-cli: " << (error.empty() ? "no command" : error)
                  << " (see --help)\n";
        return kUsage;
    }
    if (args.flags.count("--help")) {
        std::cout << kHelp;
        return kOk;
    }
    const std::string command = args.words[0];
    std::string portsDir =
        args.values.count("--ports-dir") ? args.values["--ports-dir"] : DefaultPortsDirectory();
    std::string port = args.values.count("--port") ? args.values["--port"] : "";
    for (const auto& name : args.ports) {
        if (!ComNumberOfName(name)) {
            std::cerr << "vx7update-cli: bad port name " << name << '\n';
            return kUsage;
        }
    }

    if (command == "ports") {
        TEnumCom ports([&] { return PresentSerialPorts(portsDir); });
        ports.Enumerate();
        std::vector<std::string> entries;
        for (size_t i = 0; i < ports.Count(); ++i)
            entries.push_back(PortListEntry(ports.Item(i)));
        SortEntriesLikeTheListBox(entries);
        for (const auto& entry : entries)
            std::cout << entry << '\n';
        return kOk;
    }
    if (command == "report")
        return PrintReport(args);
    if (command == "diag" && args.words.size() == 2 && args.words[1] == "list") {
        for (const auto& [name, handler] : DiagnosticNames())
            std::cout << name << "  (" << handler << ")\n";
        return kOk;
    }

    ProductConfigLookup lookup = FindProductConfiguration(
        args.values.count("--config") ? args.values["--config"] : "", ExecutableDirectory());
    std::cerr << lookup.LogLine() << '\n';
    // Said once, before any unit starts, however many modules are updated.
    if (const std::string warning = ProductConfiguration::LoadFile(lookup.path).Warning();
        !warning.empty())
        std::cerr << warning << '\n';
    // A folder (on a file server, say) holds one file per computer.
    const std::string recordsPath = RecordsFileFor(
        args.values.count("--record") ? args.values["--record"] : DefaultRecordsPath(), HostName());
    if (command == "update" && (args.ports.size() > 1 || args.flags.count("--all")))
        return UpdateSeveralUnits(args, portsDir, lookup.path, recordsPath);
    if (command == "watch")
        return WatchStation(args, portsDir, lookup.path, recordsPath,
                            args.values.count("--record") ? args.values["--record"] : recordsPath);

    const bool update = command == "update";
    if (update)
        StopOnInterrupt();
    Session session(args, portsDir, lookup.path, port,
                    {args.flags.count("--yes") != 0, StandardOutputIsTerminal()},
                    update ? &RunStopRequested() : nullptr);
    ConsoleUi& ui = session.ui;
    ConsoleLog& log = session.log;
    MainWindowState& state = *session.state;
    TFlashWrRXCont& c = *state.FlashWrRXCont();
    TimingReport timing{args.flags.count("--timing") != 0, session.clock, c};
    if (!session.settingsError.empty()) {
        std::cerr << "vx7update-cli: " << session.settingsError << '\n';
        return kUsage;
    }
    state.SetPlan(ConsolePlan(recordsPath));

    if (command == "load") {
        if (args.words.size() != 2) {
            std::cerr << "vx7update-cli: load takes one file\n";
            return kUsage;
        }
        // The built-in image stays loaded after a refused or unreadable file: the file's
        // own outcome decides.
        bool loaded = state.WMDropFiles({args.words[1]});
        std::cout << "CRC: " << HexDigits(c.Image.ComputeImageCrc(), 4) << '\n';
        if (args.values.count("--dump")) {
            std::ofstream out(PathFromUtf8(args.values["--dump"]), std::ios::binary);
            out.write(reinterpret_cast<const char*>(c.Image.ImageBuffer.data()),
                      static_cast<std::streamsize>(c.Image.ImageBuffer.size()));
        }
        return loaded ? kOk : kNg;
    }
    if (command == "diag") {
        if (args.words.size() != 2 || !DiagnosticNames().count(args.words[1])) {
            std::cerr << "vx7update-cli: diag takes one of the names of \"diag list\"\n";
            return kUsage;
        }
        const std::string& handler = DiagnosticNames().at(args.words[1]);
        state.ChangeSettings([&port](TEnvSettings& env, TMainSettings& settings) {
            if (!port.empty())
                env.Port = *ComNumberOfName(port);
            settings.fDispDebugInfo = true; // the command's details are what is asked for
        });
        if (!port.empty()) {
            c.Link.CommX1->SetBaudRate(state.EnvSettings().BaudRate);
            c.OpenPort(static_cast<uint8_t>(state.EnvSettings().Port));
        }
        for (const auto& [name, method] : MainWindowState::Commands())
            if (name == handler)
                (state.*method)();
        // Reading the ROM version logs nothing when it fails.
        bool silentFailure = handler == "Rom1Click" && !log.SawLineStarting("ROM Verision");
        return log.SawNg() || silentFailure ? kNg : kOk;
    }
    if (command != "find" && command != "update") {
        std::cerr << "vx7update-cli: unknown command " << command << " (see --help)\n";
        return kUsage;
    }
    if (command == "find") {
        state.StartUnit(session.start);
        if (!c.ReaderReady())
            return kNotFound;
        std::cout << "PORT " << c.Link.CommX1->Port() << "\nSPEED " << c.Link.CommX1->BaudRate()
                  << "\nROM VERSION " << c.Reader.RomVersionText << "\nMODEL " << c.Reader.ModelName
                  << '\n';
        return kOk;
    }
    // Never the built-in image when a file was asked for.
    if (args.values.count("--image") && !state.WMDropFiles({args.values["--image"]}))
        return kUsage;
    // The very same run as one of several units, so that a stop ends it the same way.
    UnitOutcome outcome = RunUnit(state, session.start, Stopping);
    if (outcome.interrupted)
        return kNg;
    if (!outcome.error.empty()) {
        std::cerr << "vx7update-cli: " << outcome.error << '\n';
        return kNg;
    }
    if (!outcome.readerFound)
        return kNotFound;
    if (!ui.resultShown)
        return kUsage; // refused before it started: no image or product values
    return ui.resultOk ? kOk : kNg;
}

} // namespace

int main(int argc, char** argv) {
    Utf8Console console;
    // Whatever goes wrong ends as one line and a usage/configuration exit, never an abort.
    try {
        return Run(Utf8Arguments(argc, argv));
    } catch (const std::exception& error) {
        std::cerr << "vx7update-cli: " << error.what() << '\n';
    } catch (...) {
        std::cerr << "vx7update-cli: unexpected error\n";
    }
    return kUsage;
}
