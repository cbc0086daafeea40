#pragma once

#include <cmath>
#include <cstdint>

// The settings dialog takes any number; these are the limits applied where the numbers
// are used, so that no entry can block the tool or wrap into a different value.

// A wait in milliseconds: never negative, never more than a minute.
inline uint32_t SafeWaitMs(int32_t ms) {
    constexpr int32_t kLongestWaitMs = 60000;
    return static_cast<uint32_t>(ms < 0 ? 0 : ms > kLongestWaitMs ? kLongestWaitMs : ms);
}

// The boot-mode bit rate in units of 100 bit/s, within the 16 bits the frame carries.
inline uint16_t BitRateUnits(int32_t bitsPerSecond) {
    int32_t units = bitsPerSecond / 100;
    return static_cast<uint16_t>(units < 0 ? 0 : units > 0xFFFF ? 0xFFFF : units);
}

// The boot-mode bit rate "自動": the fastest of kAutoBootSpeeds that the port runs and the
// target takes.
constexpr int32_t kBootSpeedAuto = 0;
constexpr int32_t kAutoBootSpeeds[] = {1000000, 500000, 230400, 115200, 57600, 38400, 19200};

// The input frequency in units of 0.01 MHz, truncated, within 16 bits (13.56 gives 1356).
inline uint16_t FrequencyUnits(float megahertz) {
    long double units = std::trunc(static_cast<long double>(megahertz) * 100.0L);
    if (!(units > 0))
        return 0; // also for NaN
    return static_cast<uint16_t>(units > 65535 ? 65535 : units);
}
