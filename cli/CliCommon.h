#pragma once

// What the console's commands share: the exit codes, the options several of them read, and
// the run of one unit on one port as find, load, diag and update build it.

#include "app/MainWindowState.h"
#include "app/PowerSwitch.h"
#include "app/UpdateUnits.h"
#include "cli/CommandLine.h"
#include "cli/ConsoleUi.h"
#include "platform/SystemClockPump.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

enum ExitCode { kOk = 0, kNg = 1, kUsage = 2, kNotFound = 3 };

// Where and how a unit looks for its reader (--port, --all, --auto, ...).
const OptionGroup& PortAndSearchOptions();
// The settings dialog's fields, the product configuration, the display flags, --help.
const OptionGroup& SettingsOptions();
// The fixture's power switch (--power-command, --power-off-ms), for update and watch.
const OptionGroup& PowerSwitchOptions();
struct PowerSwitchChoice {
    std::shared_ptr<PowerSwitch> power; // none: the operator is asked
    uint32_t offMs = kDefaultPowerOffMs;
};
// The switch the options name; false, the error said, on an off time that is no number.
bool PowerSwitchFromOptions(const Arguments& args, PowerSwitchChoice& choice, std::string& error);

// A whole decimal number, nothing else.
bool ToInt(const std::string& text, int& value);
// The settings dialog's fields from the options; false on a value that is no number.
bool ApplySettings(const Arguments& args, TEnvSettings& env, TMainSettings& main,
                   std::string& error);

bool IsTerminal(FILE* stream);
bool StandardOutputIsTerminal();

// --ports-dir, or the default ports folder.
std::string PortsDirectory(const Arguments& args);
// The ports of a run on several: every --port, or with --all every listed port.
std::vector<std::string> UnitPorts(const Arguments& args, const std::string& portsDir);

// The files every command that talks to a module uses, found and said (on standard error)
// once, before any unit starts.
struct ProductFiles {
    std::string configPath;
    // Where records go (--record, or the default): the journal they are appended to, and
    // for a folder the computer's file there that they are forwarded to.
    std::string recordsPath;
    std::string recordsPlace;
};
ProductFiles FindProductFiles(const Arguments& args);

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

// Prints where the time went when asked, whichever way the run ends.
struct TimingReport {
    bool wanted;
    const PauseCountingClock& clock;
    const TFlashWrRXCont& controller;
    ~TimingReport() {
        if (wanted)
            std::cout << "timing: pauses " << clock.pausedMs << " ms, expired time-outs "
                      << controller.ExpiredTimeoutMs() << " ms\n";
    }
};

// What one run on one port needs, built alike for a single run and for each of several
// units: the console, the clock, the system's port and the window state with the
// settings of the options.
struct Session {
    Session(const Arguments& args, const std::string& portsDir, const std::string& configPath,
            const std::string& port, ConsoleUi::Options options,
            const std::atomic<bool>* stop = nullptr);
    // Where and how the unit looks for its reader: --port, --auto, --rewrite.
    UnitStart start;
    ConsoleUi ui;
    ConsoleLog log;
    PauseCountingClock clock;
    std::unique_ptr<StoppableClock> stoppable;
    std::unique_ptr<MainWindowState> state;
    std::string settingsError;
};

// A console update's plan: its records file and what 自動 learns, the rest as given.
UpdatePlan ConsolePlan(const ProductFiles& files);
// Asked by a unit at the end of its update: whether Ctrl+C (or SIGTERM) ended it.
bool Stopping();

// A command on one unit (find, load, diag, update on one port): its session on --port, the
// timing report when --timing asks for it.
class OneUnit {
    // Before the session: a stop is taken from the first moment of an update.
    bool stoppable_;

public:
    // An update can be stopped (Ctrl+C); the other commands end as the system ends them.
    OneUnit(const Arguments& args, const ProductFiles& files, bool update);
    // False, the error said, when an option's setting is refused; else the unit writes its
    // records where the files say.
    bool TakeSettings();

    Session session;
    MainWindowState& state;
    TFlashWrRXCont& controller;

private:
    TimingReport timing_;
    ProductFiles files_;
};
