// vx7update-cli collect and report --database against a real PostgreSQL server of the
// tests' own, as a collector at a factory runs: the programs started as processes, the
// password in a password file, the files written as stations write them.
#include "support/PostgresServer.h"
#include "support/TestFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string Stamp(std::time_t seconds) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// A unit's record as a station writes it, one line; with its id unless it is an old one.
std::string RecordLine(int unit, const std::string& lot = "第1ロット", bool withId = true) {
    const std::time_t start = 1797580800 + unit * 7; // 2026-12-18
    nlohmann::json record;
    if (withId) {
        char id[40];
        std::snprintf(id, sizeof id, "2f1c7a90-5b3e-4d21-9c4a-%012x", unit);
        record["id"] = id;
    }
    const char* verdicts[] = {"OK", "OK", "OK", "NG", "SKIP"};
    const std::string verdict = verdicts[unit % 5];
    record["tool"] = "VX7Update 1.0.0.0";
    record["start"] = Stamp(start);
    record["end"] = Stamp(start + 6 + unit % 3);
    record["host"] = "line-3";
    record["port"] = "COM" + std::to_string(3 + unit % 4);
    record["rom_before"] = "1.00.0000";
    record["rom_after"] = verdict == "NG" ? "1.00.0000" : "2.00.0001";
    record["boot_rate"] = 115200;
    record["steps"] = {{{"step", "link"}, {"ok", true}, {"ms", 1000 + unit % 900}},
                       {{"step", "write"}, {"ok", verdict != "NG"}, {"ms", 4000 + unit % 300}}};
    record["verdict"] = verdict;
    record["failure_stage"] =
        verdict == "NG" ? nlohmann::json(unit % 2 ? "write" : "verify") : nlohmann::json(nullptr);
    record["interrupted"] = false;
    if (!lot.empty()) {
        record["lot"] = lot;
        record["station"] = "line-3";
        record["sequence"] = unit + 1;
        record["serial"] = "0" + std::to_string(10000 + unit / 2);
        record["expected_version"] = "2.00.0001";
    }
    return record.dump() + "\n";
}

void Append(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

std::string Lines(int from, int count, const std::string& lot = "第1ロット") {
    std::string text;
    for (int unit = from; unit < from + count; ++unit)
        text += RecordLine(unit, lot);
    return text;
}

class RecordDatabase : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!PostgresServer::Programs())
            return;
        server_ = new PostgresServer("/tmp/vx7pg-" + std::to_string(::getpid()));
        if (!server_->Start(*startError_))
            *startError_ = "the test server: " + *startError_;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        if (!PostgresServer::Programs())
            GTEST_SKIP() << "PostgreSQL's server programs (initdb, pg_ctl) are not installed";
        ASSERT_TRUE(startError_->empty()) << *startError_;
        database_ = "records" + std::to_string(++databases_);
        std::string error;
        ASSERT_TRUE(server_->CreateDatabase(database_, error)) << error;
        folder_ = TestFolder("vx7db");
        records_ = folder_ / "place";
        fs::create_directories(records_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::string Url() const { return server_->Url(database_); }

    // vx7update-cli with these arguments; its exit code, its output and its errors kept.
    int Cli(std::vector<std::string> args) {
        args.insert(args.begin(), CLI_PATH);
        const int code = RunProcess(args, (folder_ / "out").string(), (folder_ / "err").string());
        out_ = FileText(folder_ / "out");
        err_ = FileText(folder_ / "err");
        EXPECT_EQ(out_.find(PostgresServer::kPassword), std::string::npos);
        EXPECT_EQ(err_.find(PostgresServer::kPassword), std::string::npos);
        return code;
    }
    int Collect(const fs::path& place) {
        return Cli({"collect", "--records", place.string(), "--database", Url()});
    }
    pid_t StartCollect(const std::string& name, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {CLI_PATH,          "collect",    "--records",
                                         records_.string(), "--database", Url()};
        args.insert(args.end(), more.begin(), more.end());
        return StartProcess(args, (folder_ / (name + ".out")).string(),
                            (folder_ / (name + ".err")).string());
    }

    std::string Value(const std::string& sql) const { return server_->Value(database_, sql); }
    long Count() const {
        const std::string count = Value("SELECT count(*) FROM vx7_records");
        return count.empty() ? -1 : std::stol(count);
    }
    // Waits for the database to hold that many records (a few seconds at most).
    bool CountBecomes(long wanted) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (Count() == wanted)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Every file's place is its end, and every unreadable line was counted once.
    void ExpectEveryFileDone(int unreadable) const {
        long bytes = 0;
        for (const auto& entry : fs::directory_iterator(records_))
            bytes += static_cast<long>(fs::file_size(entry.path()));
        EXPECT_EQ(Value("SELECT sum(byte_offset) || '|' || sum(unreadable_lines) "
                        "FROM vx7_record_files"),
                  std::to_string(bytes) + "|" + std::to_string(unreadable));
    }

    static inline PostgresServer* server_ = nullptr;
    static inline std::string* startError_ = new std::string;
    static inline int databases_ = 0;
    std::string database_;
    fs::path folder_, records_;
    std::string out_, err_;
};

TEST_F(RecordDatabase, CollectTwiceLoadsEachRecordOnce) {
    Append(records_ / "records-pc1.jsonl", Lines(0, 300) + "{cut short\n" + Lines(300, 200));
    Append(records_ / "records-pc2.jsonl", Lines(1000, 100));
    ASSERT_EQ(Collect(records_), 0) << err_;
    EXPECT_NE(out_.find("2 files into postgresql://vx7@"), std::string::npos) << out_;
    EXPECT_NE(out_.find(": 600 added, 0 held already, 1 unreadable"), std::string::npos) << out_;
    ASSERT_EQ(Collect(records_), 0) << err_;
    EXPECT_NE(out_.find(": 0 added, 0 held already, 0 unreadable"), std::string::npos) << out_;
    EXPECT_EQ(Count(), 600);
    ExpectEveryFileDone(1);
    // The same records in another computer's file are held already.
    Append(records_ / "records-pc3.jsonl", Lines(1000, 100));
    ASSERT_EQ(Collect(records_), 0) << err_;
    EXPECT_NE(out_.find("records-pc3.jsonl: 0 added, 100 held already"), std::string::npos) << out_;
    EXPECT_EQ(Count(), 600);
    EXPECT_EQ(Value("SELECT version FROM vx7_schema"), "1");
}

TEST_F(RecordDatabase, OldRecordsWithoutIdsGetTheSameIdsEveryTime) {
    std::string text;
    for (int unit = 0; unit < 4; ++unit) {
        std::string line = RecordLine(unit, "旧ロット", false);
        text += line;
    }
    std::string withId = RecordLine(9);
    const std::string id = nlohmann::json::parse(withId)["id"];
    std::string upper = id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    withId.replace(withId.find(id), id.size(), upper);
    Append(records_ / "records-old.jsonl", text + withId);
    ASSERT_EQ(Collect(records_), 0) << err_;
    const std::string ids =
        "SELECT string_agg(id::text, ',' ORDER BY source_offset) FROM vx7_records";
    const std::string first = Value(ids);
    // Another database, another run: the same ids, made from the lines alone.
    const std::string other = database_;
    database_ += "b";
    std::string error;
    ASSERT_TRUE(server_->CreateDatabase(database_, error)) << error;
    ASSERT_EQ(Collect(records_), 0) << err_;
    EXPECT_EQ(Value(ids), first);
    const std::regex named(
        "([0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12},){4}" + id);
    EXPECT_TRUE(std::regex_match(first, named)) << first;
    database_ = other;
    ASSERT_EQ(Collect(records_), 0) << err_;
    EXPECT_EQ(Count(), 5);
}

TEST_F(RecordDatabase, ACutLastLineWaitsUntilItIsWhole) {
    const fs::path file = records_ / "records-pc1.jsonl";
    const std::string last = RecordLine(2);
    Append(file, Lines(0, 2) + last.substr(0, 100));
    ASSERT_EQ(Collect(records_), 0) << err_;
    EXPECT_NE(out_.find("2 added, 0 held already, 0 unreadable (its last line waits for its end)"),
              std::string::npos)
        << out_;
    EXPECT_EQ(Count(), 2);
    Append(file, last.substr(100));
    ASSERT_EQ(Collect(records_), 0) << err_;
    EXPECT_EQ(Count(), 3);
    ExpectEveryFileDone(0);
    EXPECT_EQ(Value("SELECT id FROM vx7_records ORDER BY source_offset DESC LIMIT 1"),
              nlohmann::json::parse(last)["id"].get<std::string>());
}

TEST_F(RecordDatabase, ACollectKilledMidBatchLosesAndDoublesNothing) {
    constexpr int kUnits = 50000;
    std::string text;
    for (int unit = 0; unit < kUnits; ++unit) {
        text += RecordLine(unit);
        if (unit % 10000 == 5000)
            text += "not a record\n";
    }
    Append(records_ / "records-pc1.jsonl", text);
    const pid_t collect = StartCollect("killed");
    long seen = 0;
    while ((seen = Count()) <= 0 && ::waitpid(collect, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(collect, SIGKILL);
    EXPECT_EQ(WaitForProcess(collect), 128 + SIGKILL);
    const long kept = Count();
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, kUnits) << "the collect ended before it was killed";
    ASSERT_EQ(Collect(records_), 0) << err_;
    EXPECT_NE(out_.find(std::to_string(kUnits - kept) + " added, 0 held already"),
              std::string::npos)
        << out_;
    EXPECT_EQ(Count(), kUnits);
    ExpectEveryFileDone(5);
}

TEST_F(RecordDatabase, TwoCollectorsAtOnceLoadEachRecordOnce) {
    for (int file = 0; file < 4; ++file)
        Append(records_ / ("records-pc" + std::to_string(file) + ".jsonl"),
               Lines(file * 10000, 4000) + "{\n" + Lines(file * 10000 + 4000, 6000));
    const pid_t a = StartCollect("a"), b = StartCollect("b");
    EXPECT_EQ(WaitForProcess(a), 0) << FileText(folder_ / "a.err");
    EXPECT_EQ(WaitForProcess(b), 0) << FileText(folder_ / "b.err");
    EXPECT_EQ(Count(), 40000);
    ExpectEveryFileDone(4);
    // What each says it added makes every record once, each unreadable line once.
    const std::regex total("4 files into .*: ([0-9]+) added, [0-9]+ held already, ([0-9]+) "
                           "unreadable");
    long added = 0, unreadable = 0;
    for (const char* name : {"a.out", "b.out"}) {
        const std::string out = FileText(folder_ / name);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(out, match, total)) << out;
        added += std::stol(match[1]);
        unreadable += std::stol(match[2]);
    }
    EXPECT_EQ(added, 40000);
    EXPECT_EQ(unreadable, 4);
}

TEST_F(RecordDatabase, FollowGoesOnThroughTheDatabaseGoingAwayAndComingBack) {
    const fs::path first = records_ / "records-pc1.jsonl";
    Append(first, Lines(0, 100));
    const pid_t follow = StartCollect("follow", {"--follow", "--poll-ms", "100"});
    ASSERT_TRUE(CountBecomes(100));
    server_->Stop();
    Append(first, Lines(100, 50) + "{\n");
    Append(records_ / "records-pc2.jsonl", Lines(500, 50));
    // Away for a while: the collector tries and tries again.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::string error;
    ASSERT_TRUE(server_->StartAgain(error)) << error;
    EXPECT_TRUE(CountBecomes(200));
    Append(first, RecordLine(150).substr(0, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Append(first, RecordLine(150).substr(30));
    EXPECT_TRUE(CountBecomes(201));
    ::kill(follow, SIGTERM);
    EXPECT_EQ(WaitForProcess(follow), 0);
    ExpectEveryFileDone(1);
    const std::string out = FileText(folder_ / "follow.out");
    const std::string err = FileText(folder_ / "follow.err");
    EXPECT_NE(err.find("collect: the database is away ("), std::string::npos) << err;
    EXPECT_NE(out.find("collect: the database is back"), std::string::npos) << out;
    EXPECT_NE(out.find("collect: stopped"), std::string::npos) << out;
    EXPECT_EQ(err.find(PostgresServer::kPassword), std::string::npos);
}

// The same records, from their files and from the database: the same report and CSV, byte
// for byte, whichever lot, days and encoding are asked.
TEST_F(RecordDatabase, ReportFromTheDatabaseIsTheReportFromTheFiles) {
    Append(records_ / "records-pc1.jsonl", Lines(0, 40, "第1ロット,試作") + "{broken\n" +
                                               Lines(40, 10, "") + "{\"note\":\"no record\"}\n" +
                                               Lines(50, 5, "=SUM(A1)"));
    std::string crlf = RecordLine(60, "第1ロット,試作");
    crlf.insert(crlf.size() - 1, "\r");
    // A stop makes an OK record the unit's NG.
    auto stopped = nlohmann::json::parse(RecordLine(61, "第2ロット"));
    stopped["interrupted"] = true;
    Append(records_ / "records-pc2.jsonl",
           Lines(100, 30, "第2ロット") + crlf + stopped.dump() + "\n" + RecordLine(70, "", false));
    ASSERT_EQ(Collect(records_), 0) << err_;
    const std::vector<std::vector<std::string>> asked = {
        {},
        {"--lot", "第1ロット,試作"},
        {"--lot", ""},
        {"--since", "2026-12-18", "--until", "2026-12-18"},
        {"--encoding", "cp932"},
    };
    for (const auto& options : asked) {
        std::string fromFiles, fromDatabase;
        for (const bool database : {false, true}) {
            std::vector<std::string> args = {"report"};
            args.insert(args.end(), {database ? "--database" : "--records",
                                     database ? Url() : records_.string()});
            args.insert(args.end(), options.begin(), options.end());
            args.insert(args.end(), {"--csv", (folder_ / "lot.csv").string()});
            ASSERT_EQ(Cli(args), 0) << err_;
            const std::string csv = FileText(folder_ / "lot.csv");
            (database ? fromDatabase : fromFiles) = out_ + "\n" + csv;
        }
        SCOPED_TRACE(options.empty() ? "all" : options[0]);
        EXPECT_NE(fromFiles.find("読めない行 2"), std::string::npos) << fromFiles;
        if (options.empty()) {
            EXPECT_NE(fromFiles.find("ロット 第2ロット\n  合計 31  OK 18  NG 7  済 6"),
                      std::string::npos)
                << fromFiles;
        }
        EXPECT_EQ(fromDatabase, fromFiles);
    }
    // The view's figures are the report's.
    ASSERT_EQ(Cli({"report", "--database", Url(), "--lot", "第1ロット,試作"}), 0);
    const std::string figures =
        Value("SELECT format('合計 %s  OK %s  NG %s  済 %s  歩留まり %s%%  直行率 %s%%', total, "
              "ok, ng, skipped, yield_percent, first_pass_yield_percent) "
              "FROM vx7_lot_figures WHERE lot = '第1ロット,試作'");
    EXPECT_NE(out_.find(figures), std::string::npos) << figures << "\n" << out_;
    const std::string median = Value("SELECT format('中央値 %s 秒  90%% %s 秒', "
                                     "round(median_seconds::numeric, 1), "
                                     "round(p90_seconds::numeric, 1)) FROM vx7_lot_figures "
                                     "WHERE lot = '第1ロット,試作'");
    EXPECT_NE(out_.find(median), std::string::npos) << median << "\n" << out_;
}

TEST_F(RecordDatabase, APasswordInTheUrlIsRefusedAndNeverShown) {
    Append(records_ / "records-pc1.jsonl", Lines(0, 1));
    for (const std::string url :
         {"postgresql://vx7:s3cret@localhost/records",
          "host=localhost user=vx7 password=s3cret dbname=records",
          "postgresql://vx7@localhost/records?password=s3cret&sslmode=require"}) {
        for (const std::string command : {"collect", "report"}) {
            SCOPED_TRACE(command + " " + url);
            std::vector<std::string> args = {command, "--database", url};
            if (command == "collect")
                args.insert(args.end(), {"--records", records_.string()});
            EXPECT_EQ(Cli(args), 2);
            EXPECT_NE(err_.find("PGPASSFILE"), std::string::npos) << err_;
            EXPECT_EQ((out_ + err_).find("s3cret"), std::string::npos) << out_ << err_;
        }
    }
    // Connection options pass through to libpq, in either form.
    EXPECT_EQ(
        Cli({"collect", "--records", records_.string(), "--database", Url() + " sslmode=bogus"}),
        1);
    EXPECT_NE(err_.find("sslmode"), std::string::npos) << err_;
    EXPECT_EQ(Count(), -1);
    const std::string uri = "postgresql:///" + database_ + "?host=" + server_->Folder() +
                            "&user=vx7&sslmode=disable&application_name=vx7-test";
    ASSERT_EQ(Cli({"collect", "--records", records_.string(), "--database", uri}), 0) << err_;
    EXPECT_EQ(Count(), 1);
}

} // namespace
