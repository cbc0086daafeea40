#include "app/RecordsPlace.h"

#include "app/JsonFile.h"
#include "app/UpdateReport.h"
#include "paths/Utf8Paths.h"

#include <functional>

std::string DefaultWindowSettingsPath() {
    return Utf8FromPath(PathFromUtf8(DefaultRecordsPath()).parent_path() / "window.json");
}

namespace {

nlohmann::json WindowSettings(const std::string& settingsPath) {
    bool readable = false;
    auto json = ReadJsonFile(settingsPath, readable);
    return readable && json.is_object() ? json : nlohmann::json::object();
}

// Whatever else the file holds stays.
bool SaveWindowSettings(const std::string& settingsPath,
                        const std::function<void(nlohmann::json&)>& change) {
    auto json = WindowSettings(settingsPath);
    change(json);
    return ReplaceJsonFile(settingsPath, json);
}

} // namespace

std::string LoadRecordsPlace(const std::string& settingsPath) {
    const auto json = WindowSettings(settingsPath);
    const auto place = json.find("records");
    return place != json.end() && place->is_string() ? place->get<std::string>() : std::string();
}

bool SaveRecordsPlace(const std::string& settingsPath, const std::string& place) {
    return SaveWindowSettings(settingsPath, [&](nlohmann::json& json) { json["records"] = place; });
}

PowerSwitchSetting LoadPowerSwitchSetting(const std::string& settingsPath) {
    const auto json = WindowSettings(settingsPath);
    PowerSwitchSetting setting;
    const auto program = json.find("power_command");
    if (program != json.end() && program->is_string())
        setting.program = program->get<std::string>();
    const auto off = json.find("power_off_ms");
    if (off != json.end() && off->is_number_unsigned() && off->get<uint64_t>() <= 600000)
        setting.offMs = off->get<uint32_t>();
    return setting;
}

bool SavePowerSwitchSetting(const std::string& settingsPath, const PowerSwitchSetting& setting) {
    return SaveWindowSettings(settingsPath, [&](nlohmann::json& json) {
        json["power_command"] = setting.program;
        json["power_off_ms"] = setting.offMs;
    });
}
