#pragma once

#include <string>

// Where the window keeps its records, as set in its settings: a records file, or a folder
// (on a file server, say) where each computer appends to its own records-<computer>.jsonl.
// Kept in window.json beside the default records file; empty: the default records file.
std::string DefaultWindowSettingsPath();
std::string LoadRecordsPlace(const std::string& settingsPath);
bool SaveRecordsPlace(const std::string& settingsPath, const std::string& place);
