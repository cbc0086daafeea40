#include "app/RecordsForwarder.h"
#include "app/UpdateReport.h"
#include "link/VirtualClockPump.h"
#include "support/TestFolder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Record(int number) {
    UpdateReport report;
    report.id = NewRecordId();
    report.toolVersion = "VX7Update test";
    report.startedUtc = report.endedUtc = "2027-01-04T10:00:00Z";
    report.host = "pc1";
    report.port = "COM" + std::to_string(number);
    report.ok = true;
    return RecordLine(report);
}

std::string Text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void Journal(const RecordsRoute& route, const std::string& line) {
    std::string error;
    ASSERT_TRUE(AppendRecord(route.journal, line, error)) << error;
}

struct Share {
    fs::path root = TestFolder("vx7forward");
    FolderRemovedAtEnd removed{root};
    fs::path folder = root / "share";
    fs::path away = root / "share-away";
    RecordsRoute route;
    Share() {
        fs::create_directories(folder);
        route = RouteOfRecords(folder.string() + "/", "pc1", (root / "state").string());
    }
    fs::path PlaceFile() const { return fs::path(route.place); }
};

} // namespace

TEST(RecordsForwarder, RoutesAFolderThroughAJournalOfItsOwn) {
    Share share;
    EXPECT_EQ(fs::path(share.route.place).lexically_normal(),
              (share.folder / "records-pc1.jsonl").lexically_normal());
    EXPECT_EQ(fs::path(share.route.journal).parent_path(), share.root / "state" / "journals");
    // A file is written as it is; no setting is the default records file, the journal itself.
    const std::string file = (share.root / "one.jsonl").string();
    EXPECT_EQ(RouteOfRecords(file, "pc1").journal, file);
    EXPECT_FALSE(RouteOfRecords(file, "pc1").Forwarded());
    EXPECT_EQ(RouteOfRecords("", "pc1").journal, DefaultRecordsPath());
}

TEST(RecordsForwarder, ThePlaceAwayThenBackGetsEveryRecordOnceInOrder) {
    Share share;
    VirtualClockPump clock;
    std::vector<std::string> lines;
    std::vector<std::pair<size_t, std::string>> told;
    std::vector<bool> madeWhileAway;
    std::atomic<bool> stop{false};
    // Records come every 2 s; the share is away from 5 s to 21 s.
    for (int i = 0; i < 12; ++i) {
        lines.push_back(Record(i));
        clock.Schedule(2000 * i + 500, [&, i] { Journal(share.route, lines[i]); });
    }
    clock.Schedule(5000, [&] { fs::rename(share.folder, share.away); });
    for (uint32_t at = 6000; at < 21000; at += 3000)
        clock.Schedule(at, [&] { madeWhileAway.push_back(fs::exists(share.folder)); });
    clock.Schedule(21000, [&] { fs::rename(share.away, share.folder); });
    clock.Schedule(40000, [&] { stop = true; });
    RecordsForwarder forwarder(share.route);
    forwarder.Run(clock, stop, [&](size_t backlog, const std::string& away) {
        told.emplace_back(backlog, away);
    });

    std::string all;
    for (const auto& line : lines)
        all += line;
    EXPECT_EQ(Text(share.PlaceFile()), all);
    EXPECT_EQ(Text(share.route.journal), all);
    EXPECT_EQ(forwarder.Backlog(), 0u);
    EXPECT_EQ(ForwardBacklog(share.route), 0u);
    EXPECT_EQ(madeWhileAway, std::vector<bool>(5, false)) << "the share was made again here";
    // While it was away the backlog grew and why was said; at the end it is gone.
    size_t most = 0;
    for (const auto& [backlog, away] : told) {
        most = std::max(most, backlog);
        if (backlog > 0) {
            EXPECT_NE(away.find("記録の保存先がありません"), std::string::npos) << away;
        }
    }
    EXPECT_GE(most, 7u);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), (std::pair<size_t, std::string>{0, ""}));
}

TEST(RecordsForwarder, AnEmptyFolderWhereThePlaceWasIsNotWrittenTo) {
    // The mount point of a share that is away: a folder is there, but not the one the
    // records went to.
    Share share;
    Journal(share.route, Record(1));
    std::string why;
    ASSERT_TRUE(RecordsForwarder(share.route).Forward(why)) << why;
    fs::rename(share.folder, share.away);
    fs::create_directories(share.folder);
    Journal(share.route, Record(2));
    RecordsForwarder forwarder(share.route);
    EXPECT_FALSE(forwarder.Forward(why));
    EXPECT_NE(why.find("別のフォルダーです"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(share.PlaceFile()));
    EXPECT_EQ(forwarder.Backlog(), 1u);
    // The share back: the record that waited follows the first.
    fs::remove(share.folder);
    fs::rename(share.away, share.folder);
    EXPECT_TRUE(forwarder.Forward(why)) << why;
    EXPECT_EQ(Text(share.PlaceFile()), Text(share.route.journal));
}

TEST(RecordsForwarder, ACutLineOrARoundLostHalfwaySendsEachRecordOnce) {
    const struct {
        const char* name;
        // What happens to the place's file after the first record went there.
        void (*damage)(const fs::path& place, const std::string& next);
    } cases[] = {
        // The share went away in the middle of the next record.
        {"cut line",
         [](const fs::path& place, const std::string& next) {
             std::ofstream(place, std::ios::binary | std::ios::app) << next.substr(0, 40);
         }},
        // The next record went, but the round ended before it kept what it did.
        {"round lost",
         [](const fs::path& place, const std::string& next) {
             std::ofstream(place, std::ios::binary | std::ios::app) << next;
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Share share;
        const std::vector<std::string> lines = {Record(1), Record(2), Record(3)};
        Journal(share.route, lines[0]);
        std::string why;
        ASSERT_TRUE(RecordsForwarder(share.route).Forward(why)) << why;
        test.damage(share.PlaceFile(), lines[1]);
        Journal(share.route, lines[1]);
        Journal(share.route, lines[2]);
        RecordsForwarder forwarder(share.route);
        EXPECT_EQ(forwarder.Backlog(), 2u);
        ASSERT_TRUE(forwarder.Forward(why)) << why;
        EXPECT_EQ(Text(share.PlaceFile()), lines[0] + lines[1] + lines[2]);
    }
}

TEST(RecordsForwarder, APlaceFileFromBeforeJournalsIsTakenIn) {
    Share share;
    const std::string old = "{\"tool\":\"VX7Update 1.0\",\"lot\":\"L\",\"sequence\":7}\n";
    std::ofstream(share.PlaceFile(), std::ios::binary) << old << "{\"cut";
    AdoptPlaceRecords(share.route);
    EXPECT_EQ(Text(share.route.journal), old);
    EXPECT_EQ(ForwardBacklog(share.route), 0u);
    const std::string next = Record(1);
    Journal(share.route, next);
    std::string why;
    ASSERT_TRUE(RecordsForwarder(share.route).Forward(why)) << why;
    EXPECT_EQ(Text(share.PlaceFile()), old + next);
}

TEST(RecordsForwarder, TheLotReportSaysWhatHasNotReachedThePlace) {
    Share share;
    const std::string state = (share.root / "state").string();
    // However the folder is written, it is the same place with the same journal.
    EXPECT_EQ(RouteOfRecords(share.folder.string(), "pc1", state).journal, share.route.journal);
    EXPECT_EQ(RouteOfRecords(share.folder.string() + "/./", "pc1", state).journal,
              share.route.journal);
    Journal(share.route, Record(1));
    std::string why;
    ASSERT_TRUE(RecordsForwarder(share.route).Forward(why)) << why;
    EXPECT_EQ(NotYetForwardedNote(share.folder.string(), "pc1", state), "");
    fs::rename(share.folder, share.away);
    Journal(share.route, Record(2));
    Journal(share.route, Record(3));
    EXPECT_FALSE(RecordsForwarder(share.route).Forward(why));
    fs::rename(share.away, share.folder);
    EXPECT_EQ(NotYetForwardedNote(share.folder.string(), "pc1", state),
              "未転送 2: このコンピューターの記録がまだ保存先に届いていません "
              "(この集計に含まれていません)");
    // Another computer's place, or a file, has nothing of this journal's.
    EXPECT_EQ(NotYetForwardedNote(share.folder.string(), "pc2", state), "");
    EXPECT_EQ(NotYetForwardedNote(share.route.journal, "pc1", state), "");
}
