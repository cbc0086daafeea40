#pragma once

#include "app/StationStore.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One update's record as a lot report reads it.
struct ReportRecord {
    std::string start; // "2026-12-18T07:07:28Z", as recorded (UTC)
    std::string end;
    std::string lot; // empty outside a station
    std::string serial;
    int sequence = 0; // 0: none
    std::string station;
    std::string port;
    std::string verdict; // "OK", "NG" or "SKIP"; an interrupted unit is NG
    std::string failureStage;
    std::string romBefore;
    std::string romAfter;
    std::string expectedVersion;
    double seconds = 0; // the steps' time, or from start to end
    std::optional<int> bootRate;
    std::string tool;
    std::string moduleId; // what told the module from others, if anything
    bool repeat = false;  // a rework lot's unit: its serial number may be taken again
};

// Which records a report takes: one lot or all, and the days (UTC, inclusive, of the
// unit's start) between since and until, each "YYYY-MM-DD" or empty for no bound.
struct ReportFilter {
    std::optional<std::string> lot;
    std::string since;
    std::string until;
};

struct ReportInput {
    std::vector<ReportRecord> records; // in the order read
    int unreadable = 0;                // lines that are no record (cut short, not JSON)
    std::vector<std::string> files;    // the files read
};

// One line of a records file as the report reads it: false for a line that is no update's
// record (not JSON, or without a verdict or a start).
bool ReadReportRecord(std::string_view line, ReportRecord& out);
// One line of records into input, wherever it was read from: a blank line is passed over, a
// line that is no record counted as unreadable, a record the filter does not take left out.
void TakeReportLine(std::string_view line, const ReportFilter& filter, ReportInput& input);

// The files a records place names: the file itself, or every records-*.jsonl in a folder
// (several stations' files), sorted.
std::vector<std::string> RecordsFilesOf(const std::string& fileOrFolder);
// The records of a records file, or of every records-*.jsonl in a folder (several
// stations' files), that the filter takes. Lines that cannot be read are counted, never
// fatal; a file that cannot be opened counts as empty.
ReportInput ReadReportRecords(const std::string& fileOrFolder, const ReportFilter& filter);

// A lot's figures, from its records (several stations' alike).
struct LotFigures {
    std::string lot;
    StationCounts counts;
    // The share of serial numbers whose first record ended OK; none without serial numbers.
    std::optional<double> firstPassYield;
    std::vector<std::pair<std::string, int>> ngByStage; // most first, then by name
    double medianSeconds = 0;                           // per unit written (OK or NG)
    double p90Seconds = 0;
    double unitsPerHour = 0; // every unit, over the time from the first start to the last end
    std::string firstStart;
    std::string lastEnd;
    // Serial numbers that more than one module of the lot was recorded with (a rework lot's
    // units aside): one station took it while it could not see the records of another.
    std::vector<std::string> duplicateSerials;
};

// Per lot, by lot name; records without a lot make one of their own (lot "").
std::vector<LotFigures> LotReport(const std::vector<ReportRecord>& records);
// The figures as the console prints them.
std::string LotReportText(const std::vector<LotFigures>& lots);
// One lot's figures as rows of a table (name, value), as the window shows them.
std::vector<std::pair<std::string, std::string>> LotFigureRows(const LotFigures& lot);
// The lots the records name, sorted, each once.
std::vector<std::string> LotsOf(const std::vector<ReportRecord>& records);

// One row per record with Japanese headers (日時 in local time), as UTF-8 with CRLF line
// ends and without a byte-order mark. A text that Excel would take for a formula is kept
// as text; the serial number is written as ="..." so that Excel keeps it as text too (its
// leading zeros, every digit).
std::string RecordsCsv(const std::vector<ReportRecord>& records);
