#include "app/BootCeilings.h"

#include "app/JsonFile.h"
#include "app/UpdateReport.h"
#include "paths/Utf8Paths.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace {

constexpr int kCeilingDays = 30;

// Days since the epoch of a YYYY-MM-DD date; nothing when it is not one.
std::optional<int> DayNumber(const std::string& date) {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    char end = 0;
    if (std::sscanf(date.c_str(), "%4d-%2u-%2u%c", &year, &month, &day, &end) != 3)
        return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                                          std::chrono::day{day}};
    if (!ymd.ok())
        return std::nullopt;
    return static_cast<int>(std::chrono::sys_days(ymd).time_since_epoch().count());
}

} // namespace

std::string DefaultBootCeilingsPath() {
    return Utf8FromPath(PathFromUtf8(DefaultRecordsPath()).parent_path() / "boot-rates.json");
}

std::string UtcToday() {
    return UtcNow().substr(0, 10);
}

std::optional<BootCeiling> LoadBootCeiling(const std::string& path, const std::string& port,
                                           const std::string& adapter, const std::string& today) {
    bool readable = false;
    const auto json = ReadJsonFile(path, readable);
    if (!json.is_object())
        return std::nullopt;
    const auto entry = json.find(port);
    if (entry == json.end() || !entry->is_object())
        return std::nullopt;
    BootCeiling ceiling;
    const auto rate = entry->find("rate");
    const auto date = entry->find("date");
    const auto device = entry->find("adapter");
    if (rate == entry->end() || !rate->is_number_integer() || date == entry->end() ||
        !date->is_string())
        return std::nullopt;
    ceiling.rate = rate->get<int>();
    ceiling.date = date->get<std::string>();
    if (device != entry->end() && device->is_string())
        ceiling.adapter = device->get<std::string>();
    const auto learnt = DayNumber(ceiling.date);
    const auto now = DayNumber(today);
    if (ceiling.rate <= 0 || !learnt || !now || *now - *learnt > kCeilingDays || *now < *learnt)
        return std::nullopt;
    // Another device behind the port name: its line is tried afresh.
    if (!ceiling.adapter.empty() && !adapter.empty() && ceiling.adapter != adapter)
        return std::nullopt;
    return ceiling;
}

bool SaveBootCeiling(const std::string& path, const std::string& port, const BootCeiling& ceiling) {
    bool readable = false;
    auto json = ReadJsonFile(path, readable);
    if (!json.is_object())
        json = nlohmann::json::object();
    json[port] = {{"rate", ceiling.rate}, {"date", ceiling.date}, {"adapter", ceiling.adapter}};
    return ReplaceJsonFile(path, json);
}
