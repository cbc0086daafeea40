#pragma once

#include <cstdint>
#include <string>

// Where the window keeps its records, as set in its settings: a records file, or a folder
// (on a file server, say) where each computer appends to its own records-<computer>.jsonl.
// Kept in window.json beside the default records file; empty: the default records file.
std::string DefaultWindowSettingsPath();
std::string LoadRecordsPlace(const std::string& settingsPath);
bool SaveRecordsPlace(const std::string& settingsPath, const std::string& place);

// The fixture's power switch as the window keeps it in the same file: the program run as
// PROGRAM PORT off / on (empty: none, the operator is asked) and how long the power stays
// off.
struct PowerSwitchSetting {
    std::string program;
    uint32_t offMs = 1000;
    bool operator==(const PowerSwitchSetting&) const = default;
};
PowerSwitchSetting LoadPowerSwitchSetting(const std::string& settingsPath);
bool SavePowerSwitchSetting(const std::string& settingsPath, const PowerSwitchSetting& setting);
