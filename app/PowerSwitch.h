#pragma once

#include "app/UpdatePlan.h"
#include "link/ClockPump.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A fixture's switch of each module's supply: a relay, a hub's port power, a GPIO line.
// One switch serves every port of a station; it maps a port to its channel itself.
class PowerSwitch {
public:
    virtual ~PowerSwitch() = default;
    // Switches the module on the port ("COM7") on or off: false when it could not. said:
    // what the switch had to say (why it failed; a program's standard error), or empty.
    virtual bool Switch(const std::string& port, bool on, std::string& said) = 0;
};

// A program the engineer names, run as PROGRAM PORT off and PROGRAM PORT on: no shell,
// the arguments as given, a time limit, its exit status checked; what it writes to its
// standard error is what it says. One program serves every port and maps a port to its
// relay channel itself (uhubctl, usbrelay, gpioset, or a wrapper of them).
class ProgramPowerSwitch : public PowerSwitch {
public:
    static constexpr uint32_t kDefaultTimeLimitMs = 10000;
    explicit ProgramPowerSwitch(std::string program, uint32_t timeLimitMs = kDefaultTimeLimitMs)
        : program_(std::move(program)), timeLimitMs_(timeLimitMs) {}
    bool Switch(const std::string& port, bool on, std::string& said) override;

private:
    std::string program_;
    uint32_t timeLimitMs_;
};

// How long a switched module stays off by default.
constexpr uint32_t kDefaultPowerOffMs = 1000;

// What a failed switch tells the operator, and the line the log keeps.
std::vector<std::string> PowerSwitchAdvice(const std::string& why);
std::string PowerSwitchFailureLine(const std::string& why);

// Off, the off time, on: the switch as a whole power cycle. False, with why, when either
// failed; a failed off is followed by an on all the same, so the module is left powered
// where the switch allows. What the switch said goes to log as it comes.
bool CyclePower(PowerSwitch& power, const std::string& port, uint32_t offMs, ClockPump& clock,
                const std::function<void(const std::string&)>& log, std::string& why);

// The power cycle of a single update done by the fixture: nobody is asked.
class SwitchedPowerCycle : public PowerCycleGate {
public:
    SwitchedPowerCycle(PowerSwitch& power, uint32_t offMs, ClockPump& clock,
                       std::function<void(const std::string&)> log)
        : power_(power), offMs_(offMs), clock_(clock), log_(std::move(log)) {}
    PowerCycleOutcome AwaitPowerCycle(const UpdateReport& soFar) override;

private:
    PowerSwitch& power_;
    uint32_t offMs_;
    ClockPump& clock_;
    std::function<void(const std::string&)> log_;
};
