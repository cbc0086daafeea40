#pragma once

#include <nlohmann/json.hpp>

#include <string>

// A small JSON file of the tool's own (the station's choices, what 自動 learnt of each
// port): read whole, and written to a file beside it that is renamed over it, so that a
// crash leaves the old one.
nlohmann::json ReadJsonFile(const std::string& path, bool& readable);
// The folder is made when missing unless makeFolder is false (a file in a records place
// elsewhere: a share that is away is never made again on this disk).
bool ReplaceJsonFile(const std::string& path, const nlohmann::json& json, bool makeFolder = true);
