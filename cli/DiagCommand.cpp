// diag: one command of the hidden menus, by a readable name, with its details shown.
#include "cli/CliCommon.h"
#include "cli/CommandTable.h"
#include "link/PortNames.h"

#include <iostream>
#include <map>

namespace {

// Readable names of the hidden menus' commands.
const std::map<std::string, std::string>& DiagnosticNames() {
    // Each value must match a name in MainWindowState::Commands() letter for letter, odd spellings
    // such as "Clsoe1Click" included, because RunDiagnostic finds the method by comparing the two
    // strings. The map is built on the first call and lives until the program ends, so references
    // into it stay valid.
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

// The checks run from cheap to costly: the list, the settings, the name, and only then the port. A
// mistyped name is thus refused before a port is opened here.
int RunDiagnostic(const Arguments& args) {
    // The list needs no configuration and no port.
    if (args.words.size() == 2 && args.words[1] == "list") {
        // std::map iterates in key order, so the list comes out alphabetically, "bit-rate" first,
        // whatever the order of the table above.
        for (const auto& [name, handler] : DiagnosticNames())
            std::cout << name << "  (" << handler << ")\n";
        return kOk;
    }
    OneUnit unit(args, FindProductFiles(args), false);
    if (!unit.TakeSettings())
        return kUsage;
    // words[0] is the command itself, so "diag power" has two words. The size is tested first,
    // which keeps words[1] in range, and the count() test means the at() below cannot throw.
    if (args.words.size() != 2 || !DiagnosticNames().count(args.words[1])) {
        std::cerr << "vx7update-cli: diag takes one of the names of \"diag list\"\n";
        return kUsage;
    }
    MainWindowState& state = unit.state;
    TFlashWrRXCont& c = unit.controller;
    const std::string& handler = DiagnosticNames().at(args.words[1]);
    // Without --port nothing is opened here. With it, the port goes into the settings first, since
    // both the line rate and the port number are then read back from them, and the rate is set
    // before the port opens.
    if (const std::string port = args.Value("--port"); !port.empty()) {
        state.ChangeSettings(
            [&port](TEnvSettings& env, TMainSettings&) { env.Port = *ComNumberOfName(port); });
        c.SetLineRate(state.EnvSettings().BaudRate);
        c.OpenPort(static_cast<uint8_t>(state.EnvSettings().Port));
    }
    // The command's details are what is asked for.
    state.ChangeSettings(
        [](TEnvSettings&, TMainSettings& settings) { settings.fDispDebugInfo = true; });
    // Commands() pairs each name with a pointer to a member function. For "power" the handler is
    // "MnGetPowerClick", and the method listed under that name is called on this unit's state.
    for (const auto& [name, method] : MainWindowState::Commands())
        if (name == handler)
            (state.*method)();
    // Reading the ROM version logs nothing when it fails.
    bool silentFailure =
        handler == "Rom1Click" && !unit.session.log.SawLineStarting("ROM Verision");
    // The || binds tighter than the ?:, so either sign of failure gives kNg. SawNg() looks back to
    // the start of the log, so an NG line logged before the command ran counts too.
    return unit.session.log.SawNg() || silentFailure ? kNg : kOk;
}

} // namespace

const Command& DiagCommand() {
    // A function-local static, so the reference returned stays valid for the whole run. The
    // designated initializers have to follow the order in which Command declares its fields.
    static const Command command{
        .name = "diag",
        .operands = "NAME",
        .summary = "run one command of the hidden menus (see \"diag list\")",
        .run = RunDiagnostic,
    };
    return command;
}
