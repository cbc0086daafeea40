#pragma once

#include "app/UpdateReport.h"
#include "link/UiCallbacks.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// How the power cycle after a write ends a unit there, NG, before anything more is sent to
// the module: stage names the failure in the record, advice is shown.
struct UnitEnd {
    std::string stage;
    std::vector<std::string> advice;
};

// How a power cycle went.
struct PowerCycleOutcome {
    // Set: the unit ends here, NG.
    std::optional<UnitEnd> end;
    // What told the module after it from the one written, for the record: "factory-data",
    // "none" (nothing could); empty: not looked at.
    std::string identity;
    // How it was done, for the record: "switch" (a fixture's switch), "operator" (by hand,
    // proven by the module itself), "confirmed" (by hand, as the operator said).
    std::string how;
};

// Who switches the module off and on once its update asks for that, with the port
// closed: the window's or the console's prompt, the station's proven wait, a fixture's
// power switch. Returns when the module may be asked again, or with the end of the unit.
class PowerCycleGate {
public:
    virtual ~PowerCycleGate() = default;
    // soFar: the update's record as it stands (its steps so far).
    virtual PowerCycleOutcome AwaitPowerCycle(const UpdateReport& soFar) = 0;
};

// The power cycle done by hand when the front end asks for it: the window's modal
// prompt, the console's question.
class PromptedPowerCycle : public PowerCycleGate {
public:
    explicit PromptedPowerCycle(UiCallbacks& ui) : ui_(ui) {}
    PowerCycleOutcome AwaitPowerCycle(const UpdateReport& soFar) override;

private:
    UiCallbacks& ui_;
};

// Told as the update goes: each step as it starts and as it ends, with the record as it
// stands. A station keeps the unit's mark up to date from it.
class UpdateObserver {
public:
    virtual ~UpdateObserver() = default;
    virtual void StepStarted(const std::string& step, const UpdateReport& soFar) {
        (void)step;
        (void)soFar;
    }
    virtual void StepEnded(const std::string& step, const UpdateReport& soFar) {
        (void)step;
        (void)soFar;
    }
};

// What an update is to do, beyond the settings: built by each front end from its own
// inputs and handed over before the update starts; it stays as it is while one runs.
struct UpdatePlan {
    // Where a finished record is appended (none when empty) unless takeRecord is set: its
    // writer (a station) then appends the line and says how that went.
    std::string recordsPath;
    // The records place's file the journal recordsPath is forwarded to after each record
    // (see RecordsRoute); empty: recordsPath is the records file.
    std::string recordsPlace;
    std::function<void(const std::string& line)> takeRecord;
    // Where 自動 keeps what it learnt of each port's line; nothing is learnt when empty.
    std::string bootCeilingsPath;
    // Copied into every report (a station's lot, unit number, module).
    UpdateReport::StationFields station;
    // The record's id when the unit was begun by its writer (a station's mark holds it
    // already); empty: each update makes its own.
    std::string recordId;
    // The version the module must report after its update: any other ends it NG. Empty:
    // whatever it reports.
    std::string expectedVersion;
    // When set, the advice of every NG instead of the window's own (which speaks of
    // ending the program).
    std::optional<std::vector<std::string>> advice;
    // A module that reports the lot's version already: before anything is erased, the
    // target's own CRC is asked, and a module that proves to hold the image is not
    // written (its record says SKIP when skipWhenProven). One that does not prove it is
    // written as any other.
    bool proveFirst = false;
    bool skipWhenProven = true;
    // The reader's speed and operation-mode byte to restore instead of those it was found
    // with: a module whose earlier unit left it at the update's speed.
    std::optional<int32_t> restoreBaudRate;
    std::optional<uint8_t> restoreModeByte;
    // Asked at the end of an update: whether it ended because the run is being stopped.
    std::function<bool()> stopRequested;
    // Who does the power cycle; none: the front end's prompt (PromptedPowerCycle).
    PowerCycleGate* powerCycle = nullptr;
    UpdateObserver* observer = nullptr;
};
