#include "app/LotReport.h"

#include "app/CompactRecord.h"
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

// The seconds of a record: its steps' time, or from its start to its end.
double RecordSeconds(std::optional<double> stepsMs, const ReportRecord& record) {
    if (stepsMs)
        return *stepsMs / 1000;
    if (const auto a = UtcSeconds(record.start), b = UtcSeconds(record.end); a && b && *b >= *a)
        return static_cast<double>(*b - *a);
    return 0;
}

bool ReadCompactRecord(std::string_view line, ReportRecord& out) {
    CompactRecord record;
    if (!record.Read(line))
        return false;
    using K = CompactRecord;
    out.verdict = record.Text(K::Verdict);
    out.start = record.Text(K::Start);
    if (out.verdict.empty() || out.start.empty())
        return false;
    // The unit's verdict, which a stop makes NG; a text no writer of ours makes stays.
    if (out.verdict == "OK")
        out.verdict = VerdictText(VerdictOf(out.verdict, record.True(K::Interrupted)));
    out.end = record.Text(K::End);
    out.lot = record.Text(K::Lot);
    out.serial = record.Text(K::Serial);
    out.sequence = record.Integer(K::Sequence).value_or(0);
    out.station = record.Text(K::Station);
    out.port = record.Text(K::Port);
    out.failureStage = record.Text(K::FailureStage);
    out.romBefore = record.Text(K::RomBefore);
    out.romAfter = record.Text(K::RomAfter);
    out.expectedVersion = record.Text(K::ExpectedVersion);
    out.tool = record.Text(K::Tool);
    out.bootRate = record.Integer(K::BootRate);
    out.seconds = RecordSeconds(record.StepsMs(), out);
    out.moduleId = record.Text(K::ModuleId);
    out.repeat = record.True(K::Repeat);
    return true;
}

} // namespace

bool ReadReportRecord(std::string_view line, ReportRecord& out) {
    if (ReadCompactRecord(line, out))
        return true;
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object())
        return false;
    out = {};
    out.verdict = StringOf(record, "verdict");
    out.start = StringOf(record, "start");
    if (out.verdict.empty() || out.start.empty())
        return false;
    const auto interrupted = record.find("interrupted");
    if (out.verdict == "OK")
        out.verdict = VerdictText(VerdictOf(out.verdict, interrupted != record.end() &&
                                                             interrupted->is_boolean() &&
                                                             interrupted->get<bool>()));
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
    std::optional<double> ms;
    if (const auto steps = record.find("steps"); steps != record.end() && steps->is_array())
        for (const auto& step : *steps)
            if (const auto it = step.find("ms"); it != step.end() && it->is_number())
                ms = ms.value_or(0) + it->get<double>();
    out.seconds = RecordSeconds(ms, out);
    out.moduleId = StringOf(record, "module_id");
    const auto repeat = record.find("repeat");
    out.repeat = repeat != record.end() && repeat->is_boolean() && repeat->get<bool>();
    return true;
}

namespace {

bool Taken(const ReportRecord& record, const ReportFilter& filter) {
    if (filter.lot && record.lot != *filter.lot)
        return false;
    const std::string day = record.start.substr(0, 10);
    return (filter.since.empty() || day >= filter.since) &&
           (filter.until.empty() || day <= filter.until);
}

void ReadFile(const fs::path& path, const ReportFilter& filter, ReportInput& input) {
    const std::string name = Utf8FromPath(path);
    std::error_code error;
    // Room for the records a file of this size holds, so that they are not moved as it grows.
    const auto size = fs::file_size(path, error);
    if (!error)
        input.records.reserve(input.records.size() + static_cast<size_t>(size / 600));
    const bool read =
        ReadLines(name, [&](std::string_view line) { TakeReportLine(line, filter, input); });
    if (read)
        input.files.push_back(name);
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

// A CSV field, appended to csv with the comma before it (but the first): quoted where it
// holds a comma, a quote or a line end; a text that Excel would run as a formula (=, +, -,
// @ first) starts with an apostrophe, which Excel shows as text.
void AppendCsvField(std::string& csv, std::string_view value, bool text = true,
                    bool first = false) {
    if (!first)
        csv += ',';
    const bool formula = text && !value.empty() &&
                         std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos;
    const bool quoted = value.find_first_of(",\"\r\n") != std::string_view::npos;
    if (quoted)
        csv += '"';
    if (formula)
        csv += '\'';
    for (char c : value) {
        csv += c;
        if (c == '"')
            csv += '"';
    }
    if (quoted)
        csv += '"';
}

// A text that Excel must take as it is, digits included (a serial number "00123", or one of
// twenty digits, would lose its zeros or its digits past the 15th as a number, and "1-2"
// would become a date): written as a formula of the text, ="00123", which Excel opened by a
// double click shows as the text itself. Excel holds at most 255 characters in a formula's
// text; a longer one stays as it is.
void AppendCsvText(std::string& csv, std::string_view value) {
    constexpr size_t kFormulaTextMax = 255;
    if (value.empty() || value.size() > kFormulaTextMax) {
        AppendCsvField(csv, value);
        return;
    }
    std::string formula = "=\"";
    for (char c : value) {
        formula += c;
        if (c == '"')
            formula += '"';
    }
    formula += '"';
    AppendCsvField(csv, formula, false);
}

} // namespace

void TakeReportLine(std::string_view line, const ReportFilter& filter, ReportInput& input) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos)
        return;
    ReportRecord& record = input.records.emplace_back();
    if (!ReadReportRecord(line, record)) {
        ++input.unreadable;
        input.records.pop_back();
    } else if (!Taken(record, filter)) {
        input.records.pop_back();
    }
}

std::vector<std::string> RecordsFilesOf(const std::string& fileOrFolder) {
    const fs::path path = PathFromUtf8(fileOrFolder);
    std::error_code error;
    if (!fs::is_directory(path, error))
        return {fileOrFolder};
    std::vector<fs::path> files;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        const std::string name = Utf8FromPath(it->path().filename());
        if (name.rfind("records-", 0) == 0 && name.size() > 14 &&
            name.compare(name.size() - 6, 6, ".jsonl") == 0)
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> names;
    for (const auto& file : files)
        names.push_back(Utf8FromPath(file));
    return names;
}

ReportInput ReadReportRecords(const std::string& fileOrFolder, const ReportFilter& filter) {
    ReportInput input;
    for (const auto& file : RecordsFilesOf(fileOrFolder))
        ReadFile(PathFromUtf8(file), filter, input);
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
        // Each serial number's modules: by module id, or as a unit of its own without one.
        std::map<std::string, std::set<std::string>> modulesOfSerial;
        for (const ReportRecord* unit : units) {
            ++figures.counts.total;
            if (!unit->serial.empty() && !unit->repeat)
                modulesOfSerial[unit->serial].insert(
                    !unit->moduleId.empty() ? unit->moduleId
                                            : unit->station + "#" + std::to_string(unit->sequence));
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
        for (const auto& [serial, modules] : modulesOfSerial)
            if (modules.size() > 1)
                figures.duplicateSerials.push_back(serial);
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

namespace {

// A lot's figures as both the console's text and the window's table show them.
struct FigureTexts {
    std::string lot, total, ok, ng, skipped, yield;
    std::optional<std::string> firstPassYield;
    std::vector<std::pair<std::string, std::string>> ngByStage;
    std::string median, p90, perHour, first, last;
};

FigureTexts TextsOf(const LotFigures& lot) {
    const StationCounts& c = lot.counts;
    FigureTexts texts{lot.lot.empty() ? std::string("(ロットなし)") : lot.lot,
                      std::to_string(c.total),
                      std::to_string(c.ok),
                      std::to_string(c.ng),
                      std::to_string(c.skipped),
                      YieldText(c),
                      std::nullopt,
                      {},
                      Fixed(lot.medianSeconds, 1) + " 秒",
                      Fixed(lot.p90Seconds, 1) + " 秒",
                      Fixed(lot.unitsPerHour, 1) + " 台",
                      LocalTime(lot.firstStart),
                      LocalTime(lot.lastEnd)};
    if (lot.firstPassYield)
        texts.firstPassYield = Fixed(100 * *lot.firstPassYield, 1) + "%";
    for (const auto& [stage, count] : lot.ngByStage)
        texts.ngByStage.emplace_back(stage, std::to_string(count));
    return texts;
}

// The numbers taken twice, as the report names them.
std::string DuplicatesText(const LotFigures& lot) {
    std::string text;
    for (const auto& serial : lot.duplicateSerials)
        text += (text.empty() ? "" : ", ") + serial;
    return text;
}

} // namespace

std::string LotReportText(const std::vector<LotFigures>& lots) {
    std::string text;
    for (const auto& lot : lots) {
        const FigureTexts t = TextsOf(lot);
        text += "ロット " + t.lot + "\n";
        text += "  合計 " + t.total + "  OK " + t.ok + "  NG " + t.ng + "  済 " + t.skipped +
                "  歩留まり " + t.yield;
        if (t.firstPassYield)
            text += "  直行率 " + *t.firstPassYield;
        text += "\n";
        if (!t.ngByStage.empty()) {
            text += "  NG の工程:";
            for (const auto& [stage, count] : t.ngByStage)
                text += " " + stage + " " + count;
            text += "\n";
        }
        text += "  1台の時間: 中央値 " + t.median + "  90% " + t.p90 + "  1時間あたり " +
                t.perHour + "\n";
        text += "  最初 " + t.first + "  最後 " + t.last + "\n";
        if (!lot.duplicateSerials.empty())
            text += "  製造番号の重複 " + std::to_string(lot.duplicateSerials.size()) + ": " +
                    DuplicatesText(lot) + "\n";
    }
    return text;
}

std::vector<std::pair<std::string, std::string>> LotFigureRows(const LotFigures& lot) {
    FigureTexts t = TextsOf(lot);
    std::vector<std::pair<std::string, std::string>> rows = {
        {"ロット", t.lot}, {"合計", t.total}, {"OK", t.ok},
        {"NG", t.ng},      {"済", t.skipped}, {"歩留まり", t.yield},
    };
    if (t.firstPassYield)
        rows.emplace_back("直行率", *t.firstPassYield);
    for (auto& [stage, count] : t.ngByStage)
        rows.emplace_back("NG の工程: " + stage, std::move(count));
    rows.emplace_back("1台の時間 (中央値)", t.median);
    rows.emplace_back("1台の時間 (90%)", t.p90);
    rows.emplace_back("1時間あたり", t.perHour);
    rows.emplace_back("最初", t.first);
    rows.emplace_back("最後", t.last);
    if (!lot.duplicateSerials.empty())
        rows.emplace_back("製造番号の重複", DuplicatesText(lot));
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
    csv.reserve(csv.size() + records.size() * 160);
    for (const auto& r : records) {
        AppendCsvField(csv, LocalTime(r.start), false, true);
        AppendCsvField(csv, r.lot);
        AppendCsvText(csv, r.serial);
        AppendCsvField(csv, r.sequence > 0 ? std::to_string(r.sequence) : "", false);
        for (const std::string* text : {&r.station, &r.port, &r.verdict, &r.failureStage,
                                        &r.romBefore, &r.romAfter, &r.expectedVersion})
            AppendCsvField(csv, *text);
        AppendCsvField(csv, Fixed(r.seconds, 1), false);
        AppendCsvField(csv, r.bootRate ? std::to_string(*r.bootRate) : "", false);
        AppendCsvField(csv, r.tool);
        csv += "\r\n";
    }
    return csv;
}
