#pragma once

#include <nlohmann/json.hpp>

#include <string>

// A small JSON file of the tool's own (the station's choices, what 自動 learnt of each
// port): read whole, and written to a file beside it that is renamed over it, so that a
// crash leaves the old one.
nlohmann::json ReadJsonFile(const std::string& path, bool& readable);
bool ReplaceJsonFile(const std::string& path, const nlohmann::json& json);
