#include "bootmode/BitRateRefusal.h"

#include "bootmode/BootReplyPrinters.h"
#include "bootmode/NumberFormat.h"

#include <algorithm>
#include <cmath>

namespace {

struct Refusal {
    RefusedSetting setting;
    uint8_t targetError;
    const char* check;
    const char* retry;
    const char* stage;
};

constexpr Refusal kRefusals[] = {
    {RefusedSetting::Speed, 0x24,
     "環境設定［マイコン設定］の「通信スピード」を確認してください（既定値 19200）。",
     "ブートモードの通信スピードを見直してから、もう一度書き込みを行ってください。", "bit-rate"},
    {RefusedSetting::InputFrequency, 0x25,
     "環境設定［マイコン設定］の「入力周波数」を確認してください（既定値 13.56MHz）。",
     "マイコン設定の「入力周波数」を見直してから、もう一度書き込みを行ってください。", "clock"},
    {RefusedSetting::Ratio, 0x26,
     "環境設定［マイコン設定］の「逓倍比１」「逓倍比２」を確認してください（既定値 4 と 2）。",
     "マイコン設定の「逓倍比１」「逓倍比２」を見直してから、もう一度書き込みを行ってください。",
     "clock"},
    {RefusedSetting::OperatingFrequency, 0x27,
     "環境設定［マイコン設定］の「入力周波数」と「逓倍比１」「逓倍比２」を確認してください"
     "（動作周波数 = 入力周波数 × 逓倍比）。",
     "マイコン設定の「入力周波数」と「逓倍比１」「逓倍比２」を見直してから、もう一度書き込みを"
     "行ってください。",
     "clock"},
};

const Refusal* Find(RefusedSetting setting) {
    for (const Refusal& refusal : kRefusals)
        if (refusal.setting == setting)
            return &refusal;
    return nullptr;
}

// Units of 0.01 MHz as the log shows a frequency.
std::string Megahertz(uint32_t hundredths) {
    return FormatGroupedTwoDecimals(static_cast<long double>(hundredths) / 100.0L) + "MHz";
}

} // namespace

double TargetRateError(double clockHz, int bitsPerSecond) {
    double best = 1.0;
    if (bitsPerSecond <= 0 || clockHz <= 0)
        return best;
    for (double base : {16.0, 32.0})
        for (int select = 0; select < 4; ++select) {
            const double k = base * (1 << (2 * select));
            // The two divisors around the exact one.
            const double exact = clockHz / (k * bitsPerSecond);
            for (double divisor : {std::floor(exact), std::ceil(exact)})
                if (divisor >= 1 && divisor <= 256)
                    best = std::min(best, std::abs(clockHz / (k * divisor) / bitsPerSecond - 1));
        }
    return best;
}

RefusedSetting RefusedSettingOf(uint8_t targetError) {
    for (const Refusal& refusal : kRefusals)
        if (refusal.targetError == targetError)
            return refusal.setting;
    return RefusedSetting::None;
}

std::string TargetRefusalReason(uint8_t targetError, int bitsPerSecond, uint16_t frequency,
                                uint8_t ratio1, uint8_t ratio2) {
    std::string refused;
    switch (RefusedSettingOf(targetError)) {
    case RefusedSetting::InputFrequency:
        refused = "入力周波数 " + Megahertz(frequency);
        break;
    case RefusedSetting::Ratio:
        refused = "逓倍比１ " + std::to_string(ratio1) + " と逓倍比２ " + std::to_string(ratio2);
        break;
    case RefusedSetting::OperatingFrequency:
        refused = "動作周波数 " + Megahertz(uint32_t{frequency} * ratio1) + " と " +
                  Megahertz(uint32_t{frequency} * ratio2) + "（入力周波数 " + Megahertz(frequency) +
                  " × 逓倍比 " + std::to_string(ratio1) + " と " + std::to_string(ratio2) + "）";
        break;
    case RefusedSetting::Speed:
    case RefusedSetting::None:
        refused = " " + std::to_string(bitsPerSecond) + "bps";
        break;
    }
    return "ターゲットが" + refused + " を受け付けません: " + BootErrorText(targetError);
}

const char* SettingToCheck(RefusedSetting setting) {
    const Refusal* refusal = Find(setting);
    return refusal != nullptr ? refusal->check : "";
}

const char* RetryAdvice(RefusedSetting setting) {
    const Refusal* refusal = Find(setting);
    return refusal != nullptr ? refusal->retry : "";
}

const char* RefusalStage(RefusedSetting setting) {
    const Refusal* refusal = Find(setting);
    return refusal != nullptr ? refusal->stage : "";
}
