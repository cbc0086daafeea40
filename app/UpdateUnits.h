#pragma once

#include "app/MainWindowState.h"
#include "app/UpdateReport.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Raised by a unit's clock from every wait once the run is being stopped: the update
// sequence's catch-all ends the update as NG (interrupted) and writes its record.
struct UnitInterrupted {};

// A unit's clock: the inner one, until the run is being stopped; from then on every wait
// and every pump raises UnitInterrupted.
class StoppableClock : public ClockPump {
public:
    StoppableClock(ClockPump& inner, const std::atomic<bool>& stop) : inner_(inner), stop_(stop) {}
    uint32_t GetTickCount() override { return inner_.GetTickCount(); }
    // A long pause is slept in slices, so that a stop never waits it out.
    void Sleep(uint32_t ms) override {
        do {
            CheckStop();
            const uint32_t slice = std::min(ms, kStopCheckMs);
            inner_.Sleep(slice);
            ms -= slice;
        } while (ms > 0);
    }
    void ProcessMessages() override {
        CheckStop();
        inner_.ProcessMessages();
    }

private:
    static constexpr uint32_t kStopCheckMs = 200;
    void CheckStop() const {
        if (stop_.load())
            throw UnitInterrupted{};
    }
    ClockPump& inner_;
    const std::atomic<bool>& stop_;
};

// How one unit of a several-module run ended.
struct UnitOutcome {
    std::string port;
    bool readerFound = false;
    bool updateStarted = false;
    bool interrupted = false;
    std::string error;   // an unexpected error ended the unit (NG)
    UpdateReport report; // valid when updateStarted, interrupted or error
    double seconds = 0;
};

// One unit: a window state of its own (controller, port, clock, log) that starts as told
// and runs the very same discovery and update as a single run: StartUnit, then
// TB_WriteClick when a supported reader answered.
UnitOutcome RunUnit(MainWindowState& state, const UnitStart& start,
                    const std::function<bool()>& stopRequested);

// Runs run(i) for every unit at once, each in its own thread, and returns their outcomes
// in unit order. A run that throws ends as an outcome with its error (and no port).
std::vector<UnitOutcome> RunUnitsConcurrently(size_t count,
                                              const std::function<UnitOutcome(size_t)>& run);

// The closing table: port, model, ROM version before → after, verdict, failure stage,
// seconds. Units without a supported reader show as such.
std::string UnitTable(const std::vector<UnitOutcome>& outcomes);

// 0 when every unit with a reader ended OK, 1 when any ended NG or was interrupted (or a
// named port had no reader), 3 when no unit found a supported reader.
int UnitsExitCode(const std::vector<UnitOutcome>& outcomes, bool everyListedPort);
