// watch: the production station without a window.
#include "app/BootCeilings.h"
#include "app/ControlChannel.h"
#include "app/ControlledStation.h"
#include "app/SignalOutputs.h"
#include "app/Station.h"
#include "app/StationAssembly.h"
#include "app/StationStore.h"
#include "app/UpdateReport.h"
#include "cli/CliCommon.h"
#include "cli/CommandTable.h"
#include "cli/ConsoleStop.h"
#include "cli/TypedLines.h"
#include "cli/UnitBoard.h"
#include "cli/WatchView.h"

#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <thread>

namespace {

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

// The station as the line's equipment drives it over its control, until Ctrl+C.
int WatchControlled(StationInputs inputs, const std::optional<LotSelection>& selection,
                    const ControlPlace& place, const std::string& token, UnitBoard& board,
                    std::vector<StationView*> views) {
    StationViews view(std::move(views));
    ControlledStation driver(std::move(inputs), selection, view);
    // A serial line is the equipment's own wire: no token is asked there.
    StationControl control(driver, place.tcp ? token : std::string());
    control.SetLog([&board](const std::string& line) { board.Note(line); });
    view.Add(&control); // before any port runs
    driver.SetSerialRefused(
        [&control](size_t port, const std::string& number, const std::string& refusal) {
            control.SerialRefused(port, number, refusal);
        });
    auto channel = std::make_unique<ControlChannel>(place, control);
    std::string error;
    if (!channel->Open(error)) {
        std::cerr << "vx7update-cli: --control " << error << '\n';
        return kUsage;
    }
    std::cout << "量産モード  外部制御 " << channel->Address();
    if (selection)
        std::cout << "  ロット " << selection->lot << "  バージョン " << selection->version;
    std::cout << '\n' << std::flush;
    while (!RunStopRequested().load())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Nothing starts again while the ports stop, and the connections hear them stop.
    control.EndCommands();
    driver.StopAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    channel.reset();
    board.Finish();
    if (driver.AbandonedRecorded() > 0)
        std::cout << "前回終わらなかった " << driver.AbandonedRecorded()
                  << " 台を NG として記録しました\n";
    if (driver.SetupRefused())
        return kUsage;
    if (const auto chosen = driver.Selection())
        std::cout << "ロット " << chosen->lot << "  " << CountsText(driver.Counts()) << '\n';
    std::cout << "この実行 " << driver.UnitsEnded() << " 台, NG " << driver.UnitsNg() << " 台\n";
    return driver.UnitsNg() == 0 ? kOk : kNg;
}

int WatchStation(const Arguments& args) {
    const ProductFiles files = FindProductFiles(args);
    const std::string portsDir = PortsDirectory(args);
    const std::string recordSource = args.Value("--record", files.recordsPath);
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
    if (args.Has("--count")) {
        if (!ToInt(args.Value("--count"), setup.maxUnits) || setup.maxUnits < 1) {
            std::cerr << "vx7update-cli: --count takes a number from 1\n";
            return kUsage;
        }
    }
    setup.productConfigPath = files.configPath;
    setup.recordsPath = files.recordsPath;
    setup.recordsPlace = files.recordsPlace;
    setup.bootCeilingsPath = DefaultBootCeilingsPath();
    setup.imagePath = args.Value("--image");
    setup.lot = TrimmedLot(args.Has("--lot") ? args.Value("--lot") : LocalDate());
    setup.station = HostName();
    if (args.Has("--expect-version"))
        setup.expectedVersion = args.Value("--expect-version");
    setup.rewriteCurrent = args.Has("--rewrite-current");
    if (args.Has("--power-cycle-timeout")) {
        int seconds = 0;
        if (!ToInt(args.Value("--power-cycle-timeout"), seconds) || seconds < 1) {
            std::cerr << "vx7update-cli: --power-cycle-timeout takes seconds from 1\n";
            return kUsage;
        }
        setup.powerCycleTimeoutMs = static_cast<uint32_t>(seconds) * 1000;
    }
    PowerSwitchChoice power;
    if (!PowerSwitchFromOptions(args, power, error)) {
        std::cerr << "vx7update-cli: " << error << '\n';
        return kUsage;
    }
    setup.powerSwitch = power.power;
    setup.powerOffMs = power.offMs;
    const bool controlled = args.Has("--control");
    ControlPlace place;
    std::string token;
    if (controlled) {
        if (!ParseControlPlace(args.Value("--control"), portsDir, place, error)) {
            std::cerr << "vx7update-cli: " << error << '\n';
            return kUsage;
        }
        if (args.Has("--count")) {
            std::cerr << "vx7update-cli: --count is not taken with --control: the equipment "
                         "starts and stops the station\n";
            return kUsage;
        }
        // Anyone who can reach the address could drive the station: outside this computer
        // only with the token.
        if (!place.Loopback() && !args.Has("--control-token")) {
            std::cerr << "vx7update-cli: --control " << place.Text()
                      << " is reached from other computers: give --control-token FILE\n";
            return kUsage;
        }
        if (args.Has("--control-token") &&
            !ReadControlToken(args.Value("--control-token"), token, error)) {
            std::cerr << "vx7update-cli: --control-token " << error << '\n';
            return kUsage;
        }
    } else if (const std::string problem = StationSetupProblem(setup); !problem.empty()) {
        std::cerr << "vx7update-cli: " << problem << " (--expect-version V, --lot NAME)\n";
        return kUsage;
    }
    StationInputs inputs;
    inputs.ports = ports;
    inputs.portsDirectory = portsDir;
    inputs.recordSource = recordSource;
    if (args.Has("--serial")) {
        const std::vector<std::string> serial = args.Values("--serial");
        SerialNumbers::Options options;
        options.repeat = args.Has("--serial-repeat");
        if (args.Has("--serial-pattern"))
            options.pattern = args.Value("--serial-pattern");
        if (serial[0] == "list" && serial.size() == 2) {
            options.listPath = serial[1];
        } else if (serial[0] != "scan") {
            std::cerr << "vx7update-cli: --serial takes scan, or list FILE\n";
            return kUsage;
        }
        if (std::string reason; !SerialNumbers::PatternIsValid(options.pattern, reason)) {
            std::cerr << "vx7update-cli: --serial-pattern: " << reason << '\n';
            return kUsage;
        }
        inputs.serials = options;
        // Said as a refusal at the scan is.
        inputs.refusedLater = [](const std::string& number, const std::string& refusal) {
            std::cout << '\a' << refusal << ": " << number << std::endl;
        };
    }
    const std::string lot = setup.lot;
    const std::string version = setup.expectedVersion;
    // What a controlled station starts with; the equipment may choose another.
    std::optional<LotSelection> selection;
    if (args.Has("--expect-version"))
        selection = LotSelection{lot, version, setup.rewriteCurrent, args.Has("--serial"),
                                 args.Has("--serial-repeat")};
    inputs.setup = std::move(setup);

    UnitBoard board(ports, StandardOutputIsTerminal());
    std::vector<std::unique_ptr<BoardLog>> logs;
    for (size_t i = 0; i < ports.size(); ++i) {
        logs.push_back(std::make_unique<BoardLog>(board, i));
        inputs.logs.push_back(logs.back().get());
    }
    WatchView watchView(board, ports.size());
    std::vector<StationView*> views{&watchView};
    std::unique_ptr<SignalOutputs> signals;
    if (args.Has("--signal-command")) {
        if (args.Value("--signal-command").empty()) {
            std::cerr << "vx7update-cli: --signal-command needs a program\n";
            return kUsage;
        }
        signals = std::make_unique<SignalOutputs>(
            ports, SignalOutputs::Program(args.Value("--signal-command")),
            [&board](size_t port, const std::string& line) { board.Line(port, line, true); });
        views.push_back(signals.get());
    }
    if (controlled)
        return WatchControlled(std::move(inputs), selection, place, token, board, views);
    StationViews view(views);
    StationAssembly assembly(std::move(inputs), view);
    for (const auto& warning : assembly.Warnings())
        std::cerr << warning << '\n';
    Station& station = assembly.Get();
    // The counts on a line of their own, as after each unit: both fit 80 columns.
    std::cout << "量産モード  ロット " << lot << "  バージョン " << version << "\n  "
              << CountsText(station.Counts(), station.Backlog()) << '\n'
              << std::flush;
    TypedLines typed(station, assembly.Serials());
    station.Run(RunStopRequested());
    typed.Stop();
    board.Finish();
    if (station.AbandonedRecorded() > 0)
        std::cout << "前回終わらなかった " << station.AbandonedRecorded()
                  << " 台を NG として記録しました\n";
    if (station.SetupRefused())
        return kUsage;
    std::cout << "ロット " << lot << "  " << CountsText(station.Counts(), station.Backlog())
              << "\nこの実行 " << station.UnitsEnded() << " 台, NG " << station.UnitsNg()
              << " 台\n";
    return station.UnitsNg() == 0 ? kOk : kNg;
}

} // namespace

const Command& WatchCommand() {
    static const Command command{
        .name = "watch",
        .summary = "the production station: on every --port (or with --all\n"
                   "every listed port), round and round: wait for a reader,\n"
                   "update it, wait for its power cycle and its removal; a\n"
                   "line per result with the lot's counts, until Ctrl+C or\n"
                   "--count units",
        .options =
            {HelpSection::Station,
             {
                 {.name = "--expect-version",
                  .values = 1,
                  .shown = "V",
                  .help = "required: the ROM version every module must report\n"
                          "after its update; a module that reports it already is\n"
                          "not written (SKIP, counted as 済)"},
                 {.name = "--rewrite-current",
                  .help = "a rework lot: write modules that report V already"},
                 {.name = "--lot",
                  .values = 1,
                  .shown = "NAME",
                  .help = "the lot the records and the counts belong to (default:\n"
                          "today's date); a lot started before continues its\n"
                          "counts from its records"},
                 {.name = "--count",
                  .values = 1,
                  .shown = "N",
                  .help = "end once N modules have been handled (OK, NG, SKIP)"},
                 {.name = "--power-cycle-timeout",
                  .values = 1,
                  .shown = "S",
                  .help = "seconds a power cycle is waited for (default 120)"},
                 {.name = "--serial",
                  .values = 1,
                  .shown = "scan",
                  .help = "each unit takes a serial number before it starts,\n"
                          "read from standard input (a barcode scanner: a number\n"
                          "and Enter), in the order the modules were found",
                  .form = "scan"},
                 {.name = "--serial",
                  .values = 2,
                  .shown = "list FILE",
                  .help = "... taken in order from FILE (one per line); those used\n"
                          "are kept in FILE.used, never handed out again",
                  .form = "list"},
                 {.name = "--serial-pattern",
                  .values = 1,
                  .shown = "RE",
                  .help = "the numbers allowed, matched whole (default: 1-32\n"
                          "printable ASCII characters without spaces); a subset of\n"
                          "regular expressions, see the README"},
                 {.name = "--serial-repeat",
                  .help = "a rework lot: numbers recorded before are taken again\n"
                          "(the records say \"repeat\": true); otherwise refused"},
                 {.name = "--control",
                  .values = 1,
                  .shown = "PLACE",
                  .help = "the line's equipment drives the station: tcp:PORT (this\n"
                          "computer only), tcp:ADDRESS:PORT, or a serial line COMn\n"
                          "or a device, @BITS for another speed than 9600; the\n"
                          "commands are in the README"},
                 {.name = "--control-token",
                  .values = 1,
                  .shown = "FILE",
                  .help = "what a TCP connection sends first: the first line of\n"
                          "FILE, readable only by this user; required for an\n"
                          "address other than loopback"},
                 {.name = "--signal-command",
                  .values = 1,
                  .shown = "PROGRAM",
                  .help = "run PROGRAM PORT busy|ok|ng|idle as each\n"
                          "port's unit starts and ends and its module\n"
                          "goes (no shell; 10 s at most; a failure is\n"
                          "said, the verdict stays)"},
                 {.help = "A port's power cycle can be confirmed by typing its name or number and\n"
                          "Enter, when standard input is a terminal (not with --control)."},
             }},
        .run = WatchStation,
    };
    return command;
}
