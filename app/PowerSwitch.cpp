#include "app/PowerSwitch.h"

#include "platform/ProgramRun.h"

#include <utility>

bool ProgramPowerSwitch::Switch(const std::string& port, bool on, std::string& said) {
    const ProgramResult result = RunProgram(program_, {port, on ? "on" : "off"}, timeLimitMs_);
    said = result.Succeeded() ? result.Said() : result.FailureText();
    return result.Succeeded();
}

std::vector<std::string> PowerSwitchAdvice(const std::string& why) {
    return {"電源を切り替えられません: " + why, "電源の切り替えの設定と配線を確認してください。"};
}

std::string PowerSwitchFailureLine(const std::string& why) {
    return "NG: 電源を切り替えられません: " + why;
}

bool CyclePower(PowerSwitch& power, const std::string& port, uint32_t offMs, ClockPump& clock,
                const std::function<void(const std::string&)>& log, std::string& why) {
    auto flip = [&](bool on, std::string& said) {
        said.clear();
        const bool done = power.Switch(port, on, said);
        if (!said.empty() && log)
            log("電源の切り替え (" + port + (on ? " on" : " off") + "): " + said);
        return done;
    };
    std::string ignored;
    if (!flip(false, why)) {
        flip(true, ignored);
        return false;
    }
    try {
        clock.Sleep(offMs);
    } catch (...) {
        // A stop while it is off: the module is not left without power.
        flip(true, ignored);
        throw;
    }
    return flip(true, why);
}

PowerCycleOutcome SwitchedPowerCycle::AwaitPowerCycle(const UpdateReport& soFar) {
    std::string why;
    if (!CyclePower(power_, soFar.port, offMs_, clock_, log_, why)) {
        if (log_)
            log_(PowerSwitchFailureLine(why));
        return {UnitEnd{"power-cycle", PowerSwitchAdvice(why)}, {}, "switch"};
    }
    return {std::nullopt, {}, "switch"};
}
