#pragma once

#include <cstdint>
#include <string>

// The setting a refused new bit rate points at. The port or the target may refuse the
// speed itself; the target also refuses the clock values that travel in the same command
// when it cannot run from them: the input frequency, the multiplication ratios, or the
// operating frequencies the two give together.
enum class RefusedSetting { None, Speed, InputFrequency, Ratio, OperatingFrequency };

// How far off the nearest rate the target's serial unit makes from its clock (Hz) is, as a
// fraction (0.035 for 3.5 %): B = clock / (k (N + 1)), k 16 or 32 times 4 to the clock
// select (0-3), N 0-255.
double TargetRateError(double clockHz, int bitsPerSecond);

// The setting behind the target's error code to the new-bit-rate command; None for a code
// that is not one of its refusals.
RefusedSetting RefusedSettingOf(uint8_t targetError);
// The log line that says what the target refused (the values sent) and why (its error).
std::string TargetRefusalReason(uint8_t targetError, int bitsPerSecond, uint16_t frequency,
                                uint8_t ratio1, uint8_t ratio2);
// The line that names the settings to check, in the settings dialog's own words.
const char* SettingToCheck(RefusedSetting setting);
// The closing advice of a failed update.
const char* RetryAdvice(RefusedSetting setting);
// The failed stage an update record names: "bit-rate" for the speed, "clock" for the
// clock values.
const char* RefusalStage(RefusedSetting setting);
