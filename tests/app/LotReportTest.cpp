// Lot reports from fixed records: the figures per lot (two stations' files added up, lines
// that cannot be read skipped and counted), and the CSV a factory opens in Excel.
#include "app/LotReport.h"
#include "app/UpdateReport.h"
#include "platform/TextEncoding.h"
#include "support/TestFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;

// A station's record as the program writes it; seconds is the steps' time.
std::string Record(const std::string& lot, int sequence, const std::string& start,
                   const std::string& verdict, const std::string& stage = "", double seconds = 60,
                   const std::string& serial = "", bool interrupted = false) {
    // Values go into the JSON unescaped, so a caller must pass text already escaped for JSON, as
    // the CSV test does with the quotes in its lot. The end equals the start, so a report can only
    // get a record's duration from the step's ms: 0.25 s is written as 250, with any fraction of a
    // millisecond cut off.
    std::string line = R"({"tool":"VX7Update 1.0.0.0","start":")" + start + R"(","end":")" + start +
                       R"(","port":"COM3","rom_before":"1.00.0000","rom_after":"2.00.0001",)" +
                       R"("boot_rate":19200,"steps":[{"step":"link","ok":true,"ms":)" +
                       std::to_string(static_cast<int>(seconds * 1000)) + R"(}],"verdict":")" +
                       verdict + R"(","failure_stage":)" +
                       (stage.empty() ? std::string("null") : "\"" + stage + "\"") +
                       R"(,"interrupted":)" + (interrupted ? "true" : "false");
    // Without a serial the key is left out altogether, unlike the failure stage, which is written
    // as null.
    if (!serial.empty())
        line += R"(,"serial":")" + serial + "\"";
    return line + R"(,"lot":")" + lot + R"(","station":"line-1","sequence":)" +
           std::to_string(sequence) + R"(,"mode":"station","expected_version":"2.00.0001"})";
}

// Each test gets a folder that is deleted with everything in it afterwards, so a test's files
// never add to another's counts.
class LotReportTest : public ::testing::Test {
protected:
    void SetUp() override { folder = TestFolder("vx7lotreport"); }
    void TearDown() override { fs::remove_all(folder); }
    void Write(const std::string& name, const std::vector<std::string>& lines) {
        // Binary mode keeps the line ends as a bare \n on Windows too. The stream closes when the
        // function returns, so the lines are on disk before a reader opens the file.
        std::ofstream out(folder / name, std::ios::binary);
        for (const auto& line : lines)
            out << line << '\n';
    }
    // The result points into the caller's vector and is valid only while that vector lives
    // unchanged. A lot that is absent gives nullptr, which the tests check before they use it.
    const LotFigures* Lot(const std::vector<LotFigures>& lots, const std::string& name) {
        for (const auto& lot : lots)
            if (lot.lot == name)
                return &lot;
        return nullptr;
    }
    fs::path folder;
};

TEST_F(LotReportTest, FiguresPerLotOverTwoStationsFiles) {
    const std::string kana = "ロットＡ,第1";
    // Lot kana is split over both files, and the serial S2 fails here but passes in the second
    // file, so its history only comes out right when the files are joined. The broken line stands
    // before lot B's record to show that reading goes on after it.
    Write("records-pc1.jsonl", {Record(kana, 1, "2026-12-18T01:00:00Z", "OK", "", 60, "S1"),
                                Record(kana, 2, "2026-12-18T01:01:00Z", "NG", "write", 30, "S2"),
                                "{\"tool\":\"VX7Update\",\"start\":\"2026-12-18T01:0", // cut short
                                Record("B", 1, "2026-12-17T09:00:00Z", "SKIP", "", 5)});
    Write("records-pc2.jsonl",
          {"not json at all", Record(kana, 1, "2026-12-18T01:02:00Z", "NG", "erase", 90, "S3"),
           Record(kana, 2, "2026-12-18T01:03:00Z", "OK", "", 70, "S2"),
           Record(kana, 3, "2026-12-18T02:00:00Z", "OK", "", 80, "", true),
           Record(kana, 4, "2026-12-18T02:00:00Z", "NG", "write", 100)});
    Write("other.jsonl", {Record("C", 1, "2026-12-18T01:00:00Z", "OK")}); // not a station file

    const ReportInput input = ReadReportRecords(folder.string(), {});
    // One bad line in each file: the record cut short and the text that is not JSON.
    EXPECT_EQ(input.unreadable, 2);
    EXPECT_EQ(input.files.size(), 2u);
    // Six records of kana and one of B. Lot C is in other.jsonl, which reading the folder passes
    // over, though its line is a good record.
    ASSERT_EQ(input.records.size(), 7u);
    const auto lots = LotReport(input.records);
    ASSERT_EQ(lots.size(), 2u);
    const LotFigures* a = Lot(lots, kana);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->counts.total, 6);
    EXPECT_EQ(a->counts.ok, 2); // the interrupted OK counts NG
    EXPECT_EQ(a->counts.ng, 4);
    EXPECT_EQ(a->counts.skipped, 0);
    // S1 OK at once, S2 NG then OK, S3 NG: one of three passed first time.
    ASSERT_TRUE(a->firstPassYield);
    // The two records without a serial cannot be tied to a unit and stay out of this figure, which
    // is why the divisor is 3 and not 6.
    EXPECT_NEAR(*a->firstPassYield, 1.0 / 3, 1e-9);
    // The highest count comes first, and equal counts go by name: "-" precedes "erase" although
    // the erase failure is read earlier. The "-" stands for the interrupted record, which counts
    // as NG but has no failure stage.
    const std::vector<std::pair<std::string, int>> stages = {{"write", 2}, {"-", 1}, {"erase", 1}};
    EXPECT_EQ(a->ngByStage, stages);
    // 30 60 70 80 90 100 s.
    EXPECT_DOUBLE_EQ(a->medianSeconds, 75);
    // The percentile is interpolated between neighbours: 0.9 of the way along six sorted values is
    // position 4.5 counted from 0, halfway between 90 and 100. The median is likewise the middle
    // of 70 and 80.
    EXPECT_DOUBLE_EQ(a->p90Seconds, 95);
    EXPECT_EQ(a->firstStart, "2026-12-18T01:00:00Z");
    EXPECT_EQ(a->lastEnd, "2026-12-18T02:00:00Z");
    // All six records count, failures included, over the hour from the first start to the last
    // end.
    EXPECT_DOUBLE_EQ(a->unitsPerHour, 6);
    const LotFigures* b = Lot(lots, "B");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->counts.skipped, 1);
    // B has a single skipped record without a serial, so there is no unit to judge and the yield
    // is empty rather than 0.
    EXPECT_FALSE(b->firstPassYield);

    const std::string text = LotReportText(lots);
    EXPECT_NE(
        text.find("ロット ロットＡ,第1\n  合計 6  OK 2  NG 4  済 0  歩留まり 33.3%  直行率 33.3%"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("  NG の工程: write 2 - 1 erase 1\n"), std::string::npos) << text;
}

// A serial number that two modules were recorded with (two stations that could not see each
// other's records) is named; one module worked again, anywhere, and a rework lot's units
// are not.
TEST_F(LotReportTest, ASerialNumberOfTwoModulesIsNamed) {
    const auto unit = [](int sequence, const std::string& serial, const std::string& module,
                         const std::string& extra = "") {
        std::string line =
            Record("L", sequence, "2027-01-04T10:0" + std::to_string(sequence) + ":00Z", "OK", "",
                   60, serial);
        line.pop_back();
        return line + R"(,"module_id":")" + module + "\"" + extra + "}";
    };
    Write("records-pc1.jsonl", {unit(1, "S1", "factory:1"), unit(2, "S2", "factory:2"),
                                unit(3, "S4", "factory:4", R"(,"repeat":true)")});
    Write("records-pc2.jsonl", {unit(4, "S1", "factory:9"), unit(5, "S2", "factory:2"),
                                unit(6, "S4", "factory:8", R"(,"repeat":true)"),
                                unit(7, "S3", "factory:3"), unit(8, "S1", "factory:1")});
    const auto lots = LotReport(ReadReportRecords(folder.string(), {}).records);
    ASSERT_EQ(lots.size(), 1u);
    EXPECT_EQ(lots[0].duplicateSerials, std::vector<std::string>{"S1"});
    EXPECT_NE(LotReportText(lots).find("\n  製造番号の重複 1: S1\n"), std::string::npos)
        << LotReportText(lots);
    const auto rows = LotFigureRows(lots[0]);
    EXPECT_EQ(rows.back(), (std::pair<std::string, std::string>{"製造番号の重複", "S1"}));
}

TEST_F(LotReportTest, TheFilterTakesALotAndDays) {
    // The first two starts lie one second apart on either side of midnight UTC, to pin down where
    // a day begins.
    Write("records.jsonl", {Record("A", 1, "2026-12-16T23:59:59Z", "OK"),
                            Record("A", 2, "2026-12-17T00:00:00Z", "OK"),
                            Record("A", 3, "2026-12-18T12:00:00Z", "NG", "write"),
                            Record("B", 1, "2026-12-17T10:00:00Z", "OK")});
    // Here the path names one file, where the test before gave a folder; the reader takes either.
    const std::string file = (folder / "records.jsonl").string();
    struct Case {
        std::optional<std::string> lot;
        std::string since;
        std::string until;
        size_t records;
    };
    // Both days are inclusive and an empty one sets no limit. From the 17th to the 17th keeps A's
    // record at 00:00:00 and B's at 10:00:00, so the last day counts to its end. No lot means all
    // lots.
    const Case cases[] = {
        {std::nullopt, "", "", 4},  {"A", "", "", 3},
        {"A", "2026-12-17", "", 2}, {std::nullopt, "2026-12-17", "2026-12-17", 2},
        {"B", "2026-12-18", "", 0}, {"C", "", "", 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.lot.value_or("*") + " " + test.since + ".." + test.until);
        EXPECT_EQ(ReadReportRecords(file, {test.lot, test.since, test.until}).records.size(),
                  test.records);
    }
    // A file that is not there: nothing read, no crash.
    EXPECT_TRUE(ReadReportRecords((folder / "none.jsonl").string(), {}).files.empty());
}

TEST_F(LotReportTest, TheCsvHasARowPerRecordAndKeepsTextAsText) {
#ifndef _WIN32
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
#endif
    Write("records.jsonl",
          {Record("ロット,\\\"甲\\\"", 1, "2026-12-18T01:00:00Z", "OK", "", 61.4, "=1+2"),
           Record("B", 2, "2026-12-18T02:00:00Z", "NG", "write", 30)});
    const auto input = ReadReportRecords((folder / "records.jsonl").string(), {});
    const std::string csv = RecordsCsv(input.records);
    const std::string header =
        "日時,ロット,製造番号,連番,ステーション,ポート,判定,失敗工程,書込前,書込後,"
        "期待バージョン,秒,通信速度,ツール\r\n";
    ASSERT_EQ(csv.substr(0, header.size()), header);
#ifndef _WIN32
    EXPECT_NE(
        csv.find(
            "\r\n2026-12-18 10:00:00,\"ロット,\"\"甲\"\"\",\"=\"\"=1+2\"\"\",1,line-1,COM3,OK,,"
            "1.00.0000,2.00.0001,2.00.0001,61.4,19200,VX7Update 1.0.0.0\r\n"),
        std::string::npos)
        << csv;
    ::unsetenv("TZ");
    ::tzset();
#endif
    EXPECT_NE(csv.find(",B,,2,line-1,COM3,NG,write,"), std::string::npos) << csv;
    // In CP932 every character of it is there.
    size_t replaced = 1;
    const std::string cp932 = Utf8ToCp932(csv, replaced);
    EXPECT_EQ(replaced, 0u);
    EXPECT_NE(cp932.find("\x93\xfa\x8e\x9e"), std::string::npos); // 日時
    Utf8ToCp932("a\xF0\x9F\x98\x80"
                "b",
                replaced); // an emoji has no place in it
    EXPECT_EQ(replaced, 1u);
}

// Serial numbers reach Excel as text, whatever they look like: each as a formula of its
// text (="00123"), read back by a CSV reader as that formula; a text too long for a
// formula stays as it is, guarded.
TEST_F(LotReportTest, SerialNumbersStayTextInExcel) {
    const std::string longest(255, '7');
    const std::string tooLong(256, '7');
    const std::pair<std::string, std::string> cases[] = {
        {"00123", R"("=""00123""")"},
        {"12345678901234567890", R"("=""12345678901234567890""")"},
        {"1-2", R"("=""1-2""")"},
        {"1E5", R"("=""1E5""")"},
        {"SN-0001", R"("=""SN-0001""")"},
        {"=1+2", R"("=""=1+2""")"},
        {R"(a"b,c)", R"("=""a""""b,c""")"},
        {longest, "\"=\"\"" + longest + "\"\"\""},
        {tooLong, tooLong},
        {"-" + tooLong, "'-" + tooLong},
        {"", ""},
    };
    for (const auto& [serial, field] : cases) {
        SCOPED_TRACE(serial);
        ReportRecord record;
        record.start = "2026-12-18T01:00:00Z";
        record.lot = "L";
        record.serial = serial;
        const std::string csv = RecordsCsv({record});
        const size_t row = csv.find("\r\n") + 2;
        const size_t at = csv.find(",L,", row);
        ASSERT_NE(at, std::string::npos) << csv;
        EXPECT_EQ(csv.substr(at + 3, field.size() + 1), field + ",") << csv;
    }
}

// Several stations, one folder: each computer its own file in it.
TEST_F(LotReportTest, AFolderHoldsAFilePerComputer) {
    const std::string dir = folder.string();
    struct Case {
        std::string given;
        std::string computer;
        std::string file;
    };
    const Case cases[] = {
        {dir, "LINE-PC1", dir + "/records-LINE-PC1.jsonl"},
        {dir + "/", "line pc/2", dir + "/records-line_pc_2.jsonl"},
        {dir + "/share/", "", dir + "/share/records-unknown.jsonl"}, // away for now
        {dir + "/records.jsonl", "LINE-PC1", dir + "/records.jsonl"},
        {"", "LINE-PC1", ""},
        // Names of other scripts keep their characters, so that each keeps its own file;
        // ASCII goes as it always has.
        {dir + "/", "検査１", dir + "/records-検査１.jsonl"},
        {dir + "/", "組立１", dir + "/records-組立１.jsonl"},
        {dir + "/", "検査 1:A*?", dir + "/records-検査_1_A__.jsonl"},
        {dir + "/", "Ｌｉｎｅ-PC.1", dir + "/records-Ｌｉｎｅ-PC.1.jsonl"},
        {dir + "/", "a\\b\"c<d>e|f\tg", dir + "/records-a_b_c_d_e_f_g.jsonl"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.given + " " + test.computer);
        EXPECT_EQ(RecordsFileFor(test.given, test.computer), test.file);
    }
    // What no file name may hold (bytes that are not UTF-8, an overlong '/', a surrogate, a
    // control character) becomes '_', with a hash of the name after it: names that differ
    // only there still get files of their own, which can be made.
    const std::string unkept[] = {"検査\xFF",         "検査\xFE",     "検査\xC0\xAF",
                                  "検査\xED\xA0\x80", "検査\xC2\x85", "検査\xE6\xA4"};
    std::set<std::string> names;
    for (const std::string& computer : unkept) {
        const std::string file = RecordsFileFor(dir + "/", computer);
        SCOPED_TRACE(file);
        const std::string name = file.substr(dir.size() + 1);
        EXPECT_EQ(name.rfind("records-検査_", 0), 0u);
        EXPECT_EQ(name.find_first_of("\x80\x85\xA0\xAF", std::string("records-検査").size()),
                  std::string::npos);
        EXPECT_TRUE(names.insert(name).second);
        std::ofstream(fs::path(file)) << "{}\n";
        EXPECT_TRUE(fs::exists(fs::path(file)));
    }
}

// The program's own records are read field by field, anything else parsed whole: both
// readings give the same records (here the same lines with blanks between their parts).
TEST_F(LotReportTest, ItsOwnRecordsReadQuicklyAsAFullParseReadsThem) {
    const std::vector<std::string> lines = {
        Record("L", 1, "2026-12-18T01:00:00Z", "OK", "", 61.5, "S1"),
        Record("L", 2, "2026-12-18T01:01:00Z", "OK", "restore", 30, "", true), // interrupted
        Record("第2", 3, "2026-12-18T01:02:00Z", "NG", "write", 0.25, "S,\\\"3"),
        // No steps: the time from start to end; no boot rate; text where a number goes.
        R"({"advice":[],"boot_rate":null,"end":"2026-12-18T02:00:09Z","interrupted":false,)"
        R"("lot":"M","model":"G715N8HX ","port":"COM4","sequence":"7",)"
        R"("start":"2026-12-18T02:00:00Z","station":7,"verdict":"SKIP"})",
    };
    Write("records-own.jsonl", lines);
    std::vector<std::string> spaced;
    for (std::string line : lines) {
        // Puts a blank after the colon of each key. The step of 3 passes the quote, the colon and
        // the new blank; the colons inside times have no quote before them and stay as they are.
        for (size_t at = 0; (at = line.find("\":", at)) != std::string::npos; at += 3)
            line.insert(at + 2, " ");
        spaced.push_back(line);
    }
    Write("records-spaced.jsonl", spaced);
    const auto own = ReadReportRecords((folder / "records-own.jsonl").string(), {});
    const auto parsed = ReadReportRecords((folder / "records-spaced.jsonl").string(), {});
    ASSERT_EQ(own.records.size(), lines.size());
    ASSERT_EQ(parsed.records.size(), lines.size());
    EXPECT_EQ(own.unreadable + parsed.unreadable, 0);
    // Joins the fields into one string, so that a single comparison covers them and a failure
    // shows both readings in full. A missing boot rate becomes "-", which differs from a rate of
    // 0.
    const auto fields = [](const ReportRecord& r) {
        return r.start + "|" + r.end + "|" + r.lot + "|" + r.serial + "|" +
               std::to_string(r.sequence) + "|" + r.station + "|" + r.port + "|" + r.verdict + "|" +
               r.failureStage + "|" + r.romBefore + "|" + r.romAfter + "|" + r.expectedVersion +
               "|" + std::to_string(r.seconds) + "|" +
               (r.bootRate ? std::to_string(*r.bootRate) : "-") + "|" + r.tool;
    };
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(fields(own.records[i]), fields(parsed.records[i])) << lines[i];
    // The line says OK, but it was interrupted, and the reader turns that into NG.
    EXPECT_EQ(own.records[1].verdict, "NG");
    EXPECT_EQ(own.records[0].seconds, 61.5);
    EXPECT_EQ(own.records[3].seconds, 9);
    // A value of the wrong type is not converted: the text "7" gives sequence 0 and the number 7
    // gives an empty station, yet the record itself is kept.
    EXPECT_EQ(own.records[3].sequence, 0);
    EXPECT_EQ(own.records[3].station, "");
    // A station's counts read the same lines the same two ways.
    const auto tallies = [](const std::map<std::string, LotTally>& all) {
        std::string text;
        for (const auto& [lot, tally] : all)
            text += lot + ":" + std::to_string(tally.counts.total) + "/" +
                    std::to_string(tally.counts.ok) + "/" + std::to_string(tally.counts.ng) + "/" +
                    std::to_string(tally.counts.skipped) + "#" +
                    std::to_string(tally.lastSequence) + " ";
        return text;
    };
    const std::string ownTallies = tallies(ReadLotTallies((folder / "records-own.jsonl").string()));
    // Each entry is total/ok/ng/skipped#last sequence. L has one OK and one interrupted record
    // counted as NG, with 2 as its last number. Lot M gets no entry here, although the report
    // reads its line as a record.
    EXPECT_EQ(ownTallies, "L:2/1/1/0#2 第2:1/0/1/0#3 ");
    EXPECT_EQ(ownTallies, tallies(ReadLotTallies((folder / "records-spaced.jsonl").string())));
}

} // namespace
