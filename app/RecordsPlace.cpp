#include "app/RecordsPlace.h"

#include "app/JsonFile.h"
#include "app/UpdateReport.h"
#include "paths/Utf8Paths.h"

std::string DefaultWindowSettingsPath() {
    return Utf8FromPath(PathFromUtf8(DefaultRecordsPath()).parent_path() / "window.json");
}

std::string LoadRecordsPlace(const std::string& settingsPath) {
    bool readable = false;
    const auto json = ReadJsonFile(settingsPath, readable);
    if (!readable || !json.is_object())
        return {};
    const auto place = json.find("records");
    return place != json.end() && place->is_string() ? place->get<std::string>() : std::string();
}

bool SaveRecordsPlace(const std::string& settingsPath, const std::string& place) {
    bool readable = false;
    // Whatever else the file holds stays.
    auto json = ReadJsonFile(settingsPath, readable);
    if (!json.is_object())
        json = nlohmann::json::object();
    json["records"] = place;
    return ReplaceJsonFile(settingsPath, json);
}
