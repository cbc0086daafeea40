// watch: the production station without a window.
#include "app/BootCeilings.h"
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

#include <ctime>
#include <iostream>
#include <memory>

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
    if (const std::string problem = StationSetupProblem(setup); !problem.empty()) {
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
    inputs.setup = std::move(setup);

    UnitBoard board(ports, StandardOutputIsTerminal());
    std::vector<std::unique_ptr<BoardLog>> logs;
    for (size_t i = 0; i < ports.size(); ++i) {
        logs.push_back(std::make_unique<BoardLog>(board, i));
        inputs.logs.push_back(logs.back().get());
    }
    WatchView view(board, ports.size());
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
                 {.help = "A port's power cycle can be confirmed by typing its name or number and\n"
                          "Enter, when standard input is a terminal."},
             }},
        .run = WatchStation,
    };
    return command;
}
