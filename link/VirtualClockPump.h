#pragma once

#include "link/ClockPump.h"

#include <functional>
#include <map>
#include <vector>

// Virtual time for tests and the in-process simulator: Sleep advances the clock at once,
// and work that falls due runs at the next ProcessMessages, as events would.
class VirtualClockPump : public ClockPump {
public:
    using HandlerId = int;

    explicit VirtualClockPump(uint32_t startTick = 0) : startTick_(startTick) {}

    uint32_t GetTickCount() override { return static_cast<uint32_t>(startTick_ + elapsed_); }
    void Sleep(uint32_t ms) override { elapsed_ += ms; }
    void ProcessMessages() override;

    // Time since construction, without wrap-around.
    uint64_t Elapsed() const { return elapsed_; }
    uint64_t PumpCount() const { return pumpCount_; }

    // Runs at every ProcessMessages until removed (a device delivering due bytes).
    HandlerId AddPumpHandler(std::function<void()> handler);
    void RemovePumpHandler(HandlerId id);

    // Runs once, at the first ProcessMessages at or after delayMs from now.
    void Schedule(uint32_t delayMs, std::function<void()> task);

private:
    uint32_t startTick_;
    uint64_t elapsed_ = 0;
    uint64_t pumpCount_ = 0;
    HandlerId nextId_ = 1;
    std::map<HandlerId, std::function<void()>> handlers_;
    // Keyed by due time; tasks due at the same time keep their order.
    std::multimap<uint64_t, std::function<void()>> tasks_;
};
