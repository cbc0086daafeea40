// update: the whole update sequence on one module, or on several at once (--port given
// again, or --all), then their table.
#include "app/BootCeilings.h"
#include "cli/CliCommon.h"
#include "cli/CommandTable.h"
#include "cli/ConsoleStop.h"
#include "cli/UnitBoard.h"

#include <atomic>
#include <iostream>
#include <memory>

namespace {

// One unit per port, all at once, then the table.
// The fixture's switch as a unit's power cycle, where the options name one.
struct UnitPower {
    // Without a power switch in the options, gate stays null and the plan is left as it was.
    UnitPower(const PowerSwitchChoice& choice, MainWindowState& state) {
        if (!choice.power)
            return;
        gate = std::make_unique<SwitchedPowerCycle>(
            *choice.power, choice.offMs, state.Clock(),
            [&state](const std::string& line) { state.AddLog(line, true); });
        // The plan gets a plain pointer while this object keeps ownership, so a UnitPower must
        // live until RunUnit has returned. Both callers therefore hold it as a named local.
        state.ChangePlan([this](UpdatePlan& plan) { plan.powerCycle = gate.get(); });
    }
    std::unique_ptr<SwitchedPowerCycle> gate;
};

// Each port gets its own Session, built inside the callback. The units share the board, the usage
// flag, the stop flag and the power choice, so these are set up before the units start and outlive
// them.
int UpdateSeveralUnits(const Arguments& args, const ProductFiles& files,
                       const PowerSwitchChoice& power) {
    const std::string portsDir = PortsDirectory(args);
    const std::vector<std::string> ports = UnitPorts(args, portsDir);
    // Kept for the exit code, which UnitsExitCode works out knowing whether the ports came from
    // --all or were named one by one.
    const bool everyListedPort = args.Has("--all");
    if (ports.empty()) {
        std::cerr << "vx7update-cli: no port is listed\n";
        return kNotFound;
    }
    // Installed before any unit starts, so that Ctrl+C during the run sets the flag that each
    // session is given below.
    StopOnInterrupt();
    UnitBoard board(ports, StandardOutputIsTerminal());
    // Atomic because units running at the same time may set it.
    std::atomic<bool> usageError{false};
    auto outcomes = RunUnitsConcurrently(ports.size(), [&](size_t unit) {
        Session session(args, portsDir, files.configPath, ports[unit],
                        {args.Has("--yes"), StandardOutputIsTerminal(), &board, unit},
                        &RunStopRequested());
        session.start.autoCheck = false; // each unit on its own port
        MainWindowState& state = *session.state;
        // What a unit returns when it is turned away before its run: only the port is filled in.
        UnitOutcome refused;
        refused.port = ports[unit];
        if (!session.settingsError.empty()) {
            // exchange() returns the old value, so only the first unit to get here prints. With
            // three units and one faulty configuration, the message appears once, not three times.
            if (!usageError.exchange(true))
                std::cerr << "vx7update-cli: " << session.settingsError << '\n';
            return refused;
        }
        state.SetPlan(ConsolePlan(files));
        // Comes after SetPlan because it changes the plan already in place; in the other order
        // SetPlan would put its own plan over the switch.
        const UnitPower unitPower(power, state);
        // Never the built-in image when a file was asked for.
        if (args.Has("--image") && !state.WMDropFiles({args.Value("--image")})) {
            usageError = true;
            return refused;
        }
        return RunUnit(state, session.start, Stopping);
    });
    // The progress rows must be gone before the table is printed, or later output would land
    // beneath stale rows.
    board.Finish();
    // Outcomes are matched to ports by index, so an outcome that came back without a port still
    // gets its name in the table.
    for (size_t unit = 0; unit < outcomes.size(); ++unit)
        if (outcomes[unit].port.empty())
            outcomes[unit].port = ports[unit];
    // One refused unit is enough to make the whole run a usage error, and the table is then not
    // printed.
    if (usageError)
        return kUsage;
    std::cout << '\n' << UnitTable(outcomes) << std::flush;
    return UnitsExitCode(outcomes, everyListedPort);
}

int Update(const Arguments& args) {
    const ProductFiles files = FindProductFiles(args);
    PowerSwitchChoice power;
    // The switch options are read before the choice between one unit and several, so both paths
    // get the same checked power choice.
    if (std::string error; !PowerSwitchFromOptions(args, power, error)) {
        std::cerr << "vx7update-cli: " << error << '\n';
        return kUsage;
    }
    // A single --port stays on the one-unit path below. Two of them, or --all even when just one
    // port is listed, take the path with the board and the table.
    if (args.EveryValue("--port").size() > 1 || args.Has("--all"))
        return UpdateSeveralUnits(args, files, power);
    OneUnit unit(args, files, true);
    if (!unit.TakeSettings())
        return kUsage;
    MainWindowState& state = unit.state;
    const UnitPower unitPower(power, state);
    // Never the built-in image when a file was asked for.
    if (args.Has("--image") && !state.WMDropFiles({args.Value("--image")}))
        return kUsage;
    // The very same run as one of several units, so that a stop ends it the same way.
    UnitOutcome outcome = RunUnit(state, unit.session.start, Stopping);
    // Tested first, so a run stopped before its reader was found returns kNg and not kNotFound.
    if (outcome.interrupted)
        return kNg;
    if (!outcome.error.empty()) {
        std::cerr << "vx7update-cli: " << outcome.error << '\n';
        return kNg;
    }
    if (!outcome.readerFound)
        return kNotFound;
    // resultOk starts out false, so it says something only once a result has been shown. This test
    // keeps a run that never started from being reported as a failed update.
    if (!unit.session.ui.resultShown)
        return kUsage; // refused before it started: no image or product values
    return unit.session.ui.resultOk ? kOk : kNg;
}

} // namespace

const Command& UpdateCommand() {
    static const Command command{
        .name = "update",
        .summary = "find the reader and update its firmware (the whole\n"
                   "update sequence)",
        .options = {HelpSection::Update,
                    {
                        {.name = "--image",
                         .values = 1,
                         .shown = "FILE",
                         .help = "write this .HEX/.MOT file instead of the built-in image"},
                        {.name = "--yes",
                         .help = "do not wait for Enter at the power-cycle prompt"},
                        {.name = "--fast",
                         .help = "pauses after a restart or a reopen end when the reader\n"
                                 "answers (at most the usual pause); try it on your own\n"
                                 "modules first"},
                        {.name = "--record",
                         .values = 1,
                         .shown = "FILE",
                         .help = "append the update's record (one JSON line) to FILE\n"
                                 "(default: $XDG_STATE_HOME/vx7update/records.jsonl, else\n"
                                 "~/.local/state/vx7update/records.jsonl; on Windows\n"
                                 "%LOCALAPPDATA%\\vx7update\\records.jsonl); a folder (one\n"
                                 "that exists, or ending in / or \\): this computer's\n"
                                 "records-<computer>.jsonl in it, forwarded from a\n"
                                 "journal on this computer (a folder that is away gets\n"
                                 "them once it is back)"},
                    }},
        .run = Update,
    };
    return command;
}
