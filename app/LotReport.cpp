#include "app/LotReport.h"

#include "paths/Utf8Paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;

std::string StringOf(const nlohmann::json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SSZ"; none for anything else.
std::optional<std::time_t> UtcSeconds(const std::string& stamp) {
    std::tm utc{};
    if (stamp.size() != 20 ||
        std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &utc.tm_year, &utc.tm_mon,
                    &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec) != 6)
        return std::nullopt;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
#ifdef _WIN32
    const std::time_t seconds = _mkgmtime(&utc);
#else
    const std::time_t seconds = timegm(&utc);
#endif
    if (seconds == static_cast<std::time_t>(-1))
        return std::nullopt;
    return seconds;
}

// The moment in the computer's own time zone, "2026-12-18 16:07:28", as Excel reads a date.
std::string LocalTime(const std::string& stamp) {
    const auto seconds = UtcSeconds(stamp);
    if (!seconds)
        return stamp;
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &*seconds);
#else
    localtime_r(&*seconds, &local);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// False for a line that is no update's record.
bool ReadRecord(std::string_view line, ReportRecord& out) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object())
        return false;
    out = {};
    out.verdict = StringOf(record, "verdict");
    out.start = StringOf(record, "start");
    if (out.verdict.empty() || out.start.empty())
        return false;
    const auto interrupted = record.find("interrupted");
    if (out.verdict == "OK" && interrupted != record.end() && interrupted->is_boolean() &&
        interrupted->get<bool>())
        out.verdict = "NG";
    out.end = StringOf(record, "end");
    out.lot = StringOf(record, "lot");
    out.serial = StringOf(record, "serial");
    if (const auto it = record.find("sequence"); it != record.end() && it->is_number_integer())
        out.sequence = it->get<int>();
    out.station = StringOf(record, "station");
    out.port = StringOf(record, "port");
    out.failureStage = StringOf(record, "failure_stage");
    out.romBefore = StringOf(record, "rom_before");
    out.romAfter = StringOf(record, "rom_after");
    out.expectedVersion = StringOf(record, "expected_version");
    out.tool = StringOf(record, "tool");
    if (const auto it = record.find("boot_rate"); it != record.end() && it->is_number_integer())
        out.bootRate = it->get<int>();
    double ms = 0;
    bool timed = false;
    if (const auto steps = record.find("steps"); steps != record.end() && steps->is_array())
        for (const auto& step : *steps)
            if (const auto it = step.find("ms"); it != step.end() && it->is_number()) {
                ms += it->get<double>();
                timed = true;
            }
    if (timed) {
        out.seconds = ms / 1000;
    } else if (const auto a = UtcSeconds(out.start), b = UtcSeconds(out.end); a && b && *b >= *a) {
        out.seconds = static_cast<double>(*b - *a);
    }
    return true;
}

bool Taken(const ReportRecord& record, const ReportFilter& filter) {
    if (filter.lot && record.lot != *filter.lot)
        return false;
    const std::string day = record.start.substr(0, 10);
    return (filter.since.empty() || day >= filter.since) &&
           (filter.until.empty() || day <= filter.until);
}

void ReadFile(const fs::path& path, const ReportFilter& filter, ReportInput& input) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return;
    input.files.push_back(Utf8FromPath(path));
    ReportRecord record;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        if (!ReadRecord(line, record)) {
            ++input.unreadable;
            continue;
        }
        if (Taken(record, filter))
            input.records.push_back(std::move(record));
    }
}

// The value at share q (0..1) of sorted values, between neighbours.
double Quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty())
        return 0;
    const double at = q * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<size_t>(std::floor(at));
    const size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (sorted[above] - sorted[below]) * (at - static_cast<double>(below));
}

std::string Fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A CSV field: quoted where it holds a comma, a quote or a line end; a text that Excel
// would run as a formula (=, +, -, @ first) starts with an apostrophe, which Excel shows
// as text.
std::string CsvField(const std::string& value, bool text = true) {
    std::string field = value;
    if (text && !field.empty() && std::string("=+-@\t\r").find(field.front()) != std::string::npos)
        field.insert(field.begin(), '\'');
    if (field.find_first_of(",\"\r\n") == std::string::npos)
        return field;
    std::string quoted = "\"";
    for (char c : field) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + "\"";
}

} // namespace

ReportInput ReadReportRecords(const std::string& fileOrFolder, const ReportFilter& filter) {
    ReportInput input;
    const fs::path path = PathFromUtf8(fileOrFolder);
    std::error_code error;
    if (!fs::is_directory(path, error)) {
        ReadFile(path, filter, input);
        return input;
    }
    std::vector<fs::path> files;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        const std::string name = Utf8FromPath(it->path().filename());
        if (name.rfind("records-", 0) == 0 && name.size() > 14 &&
            name.compare(name.size() - 6, 6, ".jsonl") == 0)
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files)
        ReadFile(file, filter, input);
    return input;
}

std::vector<LotFigures> LotReport(const std::vector<ReportRecord>& records) {
    std::map<std::string, std::vector<const ReportRecord*>> byLot;
    for (const auto& record : records)
        byLot[record.lot].push_back(&record);
    std::vector<LotFigures> lots;
    for (auto& [lot, units] : byLot) {
        // In the order the units started, whichever station's file they came from.
        std::stable_sort(units.begin(), units.end(),
                         [](const auto* a, const auto* b) { return a->start < b->start; });
        LotFigures figures;
        figures.lot = lot;
        std::map<std::string, int> stages;
        std::vector<double> seconds;
        std::map<std::string, bool> firstOfSerial;
        for (const ReportRecord* unit : units) {
            ++figures.counts.total;
            if (unit->verdict == "SKIP") {
                ++figures.counts.skipped;
            } else {
                if (unit->verdict == "OK") {
                    ++figures.counts.ok;
                } else {
                    ++figures.counts.ng;
                    ++stages[unit->failureStage.empty() ? "-" : unit->failureStage];
                }
                seconds.push_back(unit->seconds);
                if (!unit->serial.empty())
                    firstOfSerial.emplace(unit->serial, unit->verdict == "OK");
            }
            if (figures.firstStart.empty() || unit->start < figures.firstStart)
                figures.firstStart = unit->start;
            const std::string& ended = unit->end.empty() ? unit->start : unit->end;
            if (ended > figures.lastEnd)
                figures.lastEnd = ended;
        }
        if (!firstOfSerial.empty()) {
            const auto passed = std::count_if(firstOfSerial.begin(), firstOfSerial.end(),
                                              [](const auto& entry) { return entry.second; });
            figures.firstPassYield =
                static_cast<double>(passed) / static_cast<double>(firstOfSerial.size());
        }
        figures.ngByStage.assign(stages.begin(), stages.end());
        std::stable_sort(figures.ngByStage.begin(), figures.ngByStage.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        std::sort(seconds.begin(), seconds.end());
        figures.medianSeconds = Quantile(seconds, 0.5);
        figures.p90Seconds = Quantile(seconds, 0.9);
        const auto first = UtcSeconds(figures.firstStart);
        const auto last = UtcSeconds(figures.lastEnd);
        if (first && last && *last > *first)
            figures.unitsPerHour =
                figures.counts.total * 3600.0 / static_cast<double>(*last - *first);
        lots.push_back(std::move(figures));
    }
    return lots;
}

std::string LotReportText(const std::vector<LotFigures>& lots) {
    std::string text;
    for (const auto& lot : lots) {
        const StationCounts& c = lot.counts;
        text += "ロット " + (lot.lot.empty() ? std::string("(ロットなし)") : lot.lot) + "\n";
        text += "  合計 " + std::to_string(c.total) + "  OK " + std::to_string(c.ok) + "  NG " +
                std::to_string(c.ng) + "  済 " + std::to_string(c.skipped) + "  歩留まり " +
                YieldText(c);
        if (lot.firstPassYield)
            text += "  直行率 " + Fixed(100 * *lot.firstPassYield, 1) + "%";
        text += "\n";
        if (!lot.ngByStage.empty()) {
            text += "  NG の工程:";
            for (const auto& [stage, count] : lot.ngByStage)
                text += " " + stage + " " + std::to_string(count);
            text += "\n";
        }
        text += "  1台の時間: 中央値 " + Fixed(lot.medianSeconds, 1) + " 秒  90% " +
                Fixed(lot.p90Seconds, 1) + " 秒  1時間あたり " + Fixed(lot.unitsPerHour, 1) +
                " 台\n";
        text += "  最初 " + LocalTime(lot.firstStart) + "  最後 " + LocalTime(lot.lastEnd) + "\n";
    }
    return text;
}

std::vector<std::pair<std::string, std::string>> LotFigureRows(const LotFigures& lot) {
    const StationCounts& c = lot.counts;
    std::vector<std::pair<std::string, std::string>> rows = {
        {"ロット", lot.lot.empty() ? std::string("(ロットなし)") : lot.lot},
        {"合計", std::to_string(c.total)},
        {"OK", std::to_string(c.ok)},
        {"NG", std::to_string(c.ng)},
        {"済", std::to_string(c.skipped)},
        {"歩留まり", YieldText(c)},
    };
    if (lot.firstPassYield)
        rows.emplace_back("直行率", Fixed(100 * *lot.firstPassYield, 1) + "%");
    for (const auto& [stage, count] : lot.ngByStage)
        rows.emplace_back("NG の工程: " + stage, std::to_string(count));
    rows.emplace_back("1台の時間 (中央値)", Fixed(lot.medianSeconds, 1) + " 秒");
    rows.emplace_back("1台の時間 (90%)", Fixed(lot.p90Seconds, 1) + " 秒");
    rows.emplace_back("1時間あたり", Fixed(lot.unitsPerHour, 1) + " 台");
    rows.emplace_back("最初", LocalTime(lot.firstStart));
    rows.emplace_back("最後", LocalTime(lot.lastEnd));
    return rows;
}

std::vector<std::string> LotsOf(const std::vector<ReportRecord>& records) {
    std::set<std::string> lots;
    for (const auto& record : records)
        lots.insert(record.lot);
    return {lots.begin(), lots.end()};
}

std::string RecordsCsv(const std::vector<ReportRecord>& records) {
    std::string csv = "日時,ロット,製造番号,連番,ステーション,ポート,判定,失敗工程,書込前,書込後,"
                      "期待バージョン,秒,通信速度,ツール\r\n";
    for (const auto& r : records) {
        csv += CsvField(LocalTime(r.start), false) + "," + CsvField(r.lot) + "," +
               CsvField(r.serial) + "," + (r.sequence > 0 ? std::to_string(r.sequence) : "") + "," +
               CsvField(r.station) + "," + CsvField(r.port) + "," + CsvField(r.verdict) + "," +
               CsvField(r.failureStage) + "," + CsvField(r.romBefore) + "," + CsvField(r.romAfter) +
               "," + CsvField(r.expectedVersion) + "," + Fixed(r.seconds, 1) + "," +
               (r.bootRate ? std::to_string(*r.bootRate) : "") + "," + CsvField(r.tool) + "\r\n";
    }
    return csv;
}
