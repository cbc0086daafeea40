// report: the lots' figures from their records on standard output, the records as CSV on
// request.
#include "app/LotReport.h"
#include "app/RecordsForwarder.h"
#include "app/StationStore.h"
#include "app/UpdateReport.h"
#include "cli/CliCommon.h"
#include "cli/CommandTable.h"
#include "paths/Utf8Paths.h"
#include "platform/TextEncoding.h"
#ifndef _WIN32
#include "app/RecordDatabase.h"
#endif

#include <algorithm>
#include <fstream>
#include <iostream>

namespace {

// "YYYY-MM-DD", or nothing.
bool IsDay(const std::string& text) {
    // Checks the shape, not the calendar: 31 February passes, while a day written as YYYY-M-D
    // fails because it has 8 characters, not 10. The length test comes first so that text[4] and
    // text[7] exist. Empty text passes because it means no limit was given.
    return text.empty() || (text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                            std::all_of(text.begin(), text.end(),
                                        [](char c) { return c == '-' || (c >= '0' && c <= '9'); }));
}

#ifndef _WIN32
// The records the database holds, read as the lines they were and taken by the same steps
// as those of files. False, the error said, when the database cannot be read.
bool ReadDatabaseRecords(const std::string& url, const ReportFilter& filter, ReportInput& input) {
    // The steps below share this text: whichever fails leaves its reason here for the message.
    std::string error;
    if (!CheckDatabaseUrl(url, error)) {
        std::cerr << "vx7update-cli: " << error << '\n';
        return false;
    }
    // A failed connection leaves database null, and version then becomes an empty optional instead
    // of the null pointer being followed.
    const auto database = RecordDatabase::Connect(url, error);
    const auto version = database ? database->SchemaVersion(error) : std::nullopt;
    // An empty optional never equals 0, so this branch takes only a database that answered with
    // version 0. A failed connection or version query goes on to the check below, which prints the
    // error.
    if (version == 0) {
        std::cerr << "vx7update-cli: " << ShownDatabase(url)
                  << " holds no records yet (collect loads them)\n";
        return false;
    }
    int64_t unreadable = 0;
    // The order matters: !version is true whenever database is null, so the || stops before the
    // pointer is used. The read call gets only the lot, while each line meets the whole filter in
    // TakeReportLine.
    if (!version ||
        !database->ReadRecordLines(
            filter.lot, [&](std::string_view line) { TakeReportLine(line, filter, input); },
            unreadable, error)) {
        std::cerr << "vx7update-cli: " << error << '\n';
        return false;
    }
    // Added rather than assigned, so that a count already in input is kept.
    input.unreadable += static_cast<int>(unreadable);
    // PrintReport takes an empty files list from a records path as "no records"; here the database
    // stands in the list as the one source.
    input.files.push_back(ShownDatabase(url));
    return true;
}
#endif

// Every option value is checked before a record is read. The figures go out first and the CSV
// last, so a CSV that cannot be written still leaves the report on the screen.
int PrintReport(const Arguments& args) {
    ReportFilter filter;
    if (args.Has("--lot"))
        filter.lot = TrimmedLot(args.Value("--lot"));
    filter.since = args.Value("--since");
    filter.until = args.Value("--until");
    const std::string encoding = args.Value("--encoding", "utf-8-bom");
    if (!IsDay(filter.since) || !IsDay(filter.until)) {
        std::cerr << "vx7update-cli: --since and --until take a day as YYYY-MM-DD\n";
        return kUsage;
    }
    // Checked even without --csv, so a misspelt encoding is refused in either case.
    if (encoding != "utf-8-bom" && encoding != "utf-8" && encoding != "cp932") {
        std::cerr << "vx7update-cli: --encoding takes utf-8-bom, utf-8 or cp932\n";
        return kUsage;
    }
    ReportInput input;
    // What a records folder read from may still lack of this computer's records.
    std::string waiting;
#ifndef _WIN32
    // On Windows the preprocessor drops this test and its else, and the braced block below runs
    // unconditionally. Elsewhere that block is the else branch, taken when --database is absent.
    if (args.Has("--database")) {
        if (args.Has("--records")) {
            std::cerr << "vx7update-cli: report reads --records or --database, not both\n";
            return kUsage;
        }
        if (!ReadDatabaseRecords(args.Value("--database"), filter, input))
            return kUsage;
    } else
#endif
    {
        // --records wins over --record, and the default path serves when neither is given.
        const std::string source = args.Has("--records")  ? args.Value("--records")
                                   : args.Has("--record") ? args.Value("--record")
                                                          : DefaultRecordsPath();
        input = ReadReportRecords(source, filter);
        // Fetched before the test for files, because the note is shown both when nothing was found
        // and after a normal report.
        waiting = NotYetForwardedNote(source, HostName());
        // No files means there was nothing to read, which ends the command. Files whose records
        // all fall outside the filter are another case: the report goes on, says that there are no
        // records, and can still return kOk.
        if (input.files.empty()) {
            std::cerr << "vx7update-cli: no records at " << source << '\n';
            if (!waiting.empty())
                std::cerr << waiting << '\n';
            return kUsage;
        }
    }
    std::cout << LotReportText(LotReport(input.records));
    if (input.records.empty())
        std::cout << "記録がありません\n";
    // Unreadable lines are only counted for the operator; they do not change the exit code.
    if (input.unreadable > 0)
        std::cout << "読めない行 " << input.unreadable << " (読み飛ばしました)\n";
    if (!waiting.empty())
        std::cout << waiting << '\n';
    if (!args.Has("--csv"))
        return kOk;
    const std::string csvPath = args.Value("--csv");
    std::string csv = RecordsCsv(input.records);
    // Plain utf-8 needs no branch, as the text is written just as RecordsCsv returned it. The
    // default puts the three bytes of the byte-order mark in front.
    if (encoding == "utf-8-bom") {
        csv.insert(0, "\xEF\xBB\xBF");
    } else if (encoding == "cp932") {
        size_t replaced = 0;
        csv = Utf8ToCp932(csv, replaced);
        if (replaced > 0)
            std::cerr << "CP932 にない文字 " << replaced << " 個を ? にしました\n";
    }
    // Binary mode keeps the line ends as they are in csv; text mode on Windows would turn each LF
    // into CR LF.
    std::ofstream out(PathFromUtf8(csvPath), std::ios::binary);
    out << csv;
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is caught by
    // the test below. A file that could not be opened fails the same test.
    out.close();
    if (!out) {
        std::cerr << "vx7update-cli: cannot write " << csvPath << '\n';
        return kNg;
    }
    std::cout << "CSV: " << csvPath << " (" << input.records.size() << " 行)\n";
    return kOk;
}

} // namespace

const Command& ReportCommand() {
    static const Command command{
        .name = "report",
        .summary = "per lot: total, OK, NG, skipped, yield, first-pass\n"
                   "yield (with serial numbers), NG by stage, time per\n"
                   "unit, units per hour, first and last unit",
        .options = {HelpSection::Report,
                    {
                        {.name = "--records",
                         .values = 1,
                         .shown = "FILE|DIR",
                         .help = "the records to read (default: the --record default); a\n"
                                 "folder: every records-*.jsonl in it (several stations)"},
                        {.name = "--lot", .values = 1, .shown = "NAME", .help = "that lot only"},
                        {.name = "--since", .values = 1, .shown = "YYYY-MM-DD", .rowGap = 4},
                        {.name = "--until",
                         .values = 1,
                         .shown = "YYYY-MM-DD",
                         .help = "the days (UTC) of the units' start",
                         .sameRow = true},
                        {.name = "--csv",
                         .values = 1,
                         .shown = "OUT",
                         .help = "also write one row per record to OUT, for Excel"},
                        {.name = "--encoding",
                         .values = 1,
                         .shown = "E",
                         .help = "utf-8-bom (default: with a byte-order mark and CRLF, as\n"
                                 "Excel on a Japanese Windows opens it), utf-8, cp932"},
                    }},
        .run = PrintReport,
    };
    return command;
}
