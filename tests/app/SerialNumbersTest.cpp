// The lot's serial numbers: what is refused, the order the units get them in, a list
// whose used numbers are never handed out again, and several stations (processes, computers)
// on one records place and one list that never take one number twice.
#include "app/SerialNumbers.h"
#include "app/StationStore.h"
#include "app/UpdateReport.h"
#include "support/TestFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

class RealClock : public ClockPump {
public:
    uint32_t GetTickCount() override { return 0; }
    void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    void ProcessMessages() override {}
};

TEST(SerialNumbers, ANumberIsCheckedBeforeItIsTaken) {
    struct Case {
        std::string number;
        std::string pattern;
        bool repeat;
        const char* refusal; // nullptr: taken
    };
    const Case cases[] = {
        {"SN-0001", "", false, nullptr},
        {"  SN-0002 ", "", false, nullptr}, // a scanner's blanks go
        {"SN 0003", "", false, SerialNumbers::kBadPattern},
        {std::string(33, 'A'), "", false, SerialNumbers::kBadPattern},
        {"番号", "", false, SerialNumbers::kBadPattern},
        {"REC-1", "", false, SerialNumbers::kDuplicate}, // recorded already
        {"REC-1", "", true, nullptr},                    // a rework lot
        {"AB12", "[A-Z]{2}[0-9]{2}", false, nullptr},
        {"AB123", "[A-Z]{2}[0-9]{2}", false, SerialNumbers::kBadPattern},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.number + " " + test.pattern);
        SerialNumbers numbers({test.pattern, test.repeat, "", ""}, {"REC-1"});
        std::string refusal;
        EXPECT_EQ(numbers.Offer(test.number, refusal), test.refusal == nullptr);
        EXPECT_EQ(refusal, test.refusal == nullptr ? "" : test.refusal);
    }
    // The same number scanned twice before a unit took it.
    SerialNumbers numbers({}, {});
    std::string refusal;
    ASSERT_TRUE(numbers.Offer("SN-1", refusal));
    EXPECT_FALSE(numbers.Offer("SN-1", refusal));
    EXPECT_EQ(refusal, SerialNumbers::kDuplicate);
    EXPECT_EQ(numbers.Held(), "SN-1");
    std::string reason;
    EXPECT_FALSE(SerialNumbers::PatternIsValid("[A-", reason));
    EXPECT_FALSE(SerialNumbers::PatternIsValid("(A)\\1", reason));
    EXPECT_TRUE(SerialNumbers::PatternIsValid("", reason));
}

// The modules get the numbers in the order they were found, whenever the scans come.
TEST(SerialNumbers, FirstFoundFirstServed) {
    SerialNumbers numbers({}, {});
    RealClock clock;
    std::string first;
    std::string second;
    std::thread a([&] {
        std::string refusal;
        first = numbers.Take(clock, refusal).value_or("");
    });
    // a's module was found first.
    while (numbers.UnitsWaiting() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread b([&] {
        std::string refusal;
        second = numbers.Take(clock, refusal).value_or("");
    });
    while (numbers.UnitsWaiting() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string refusal;
    ASSERT_TRUE(numbers.Offer("SN-A", refusal));
    ASSERT_TRUE(numbers.Offer("SN-B", refusal));
    a.join();
    b.join();
    EXPECT_EQ(first, "SN-A");
    EXPECT_EQ(second, "SN-B");
}

// Between its taking and its unit's beginning a number is the unit's: scanned again it is
// refused; a unit that does not begin after all (no record) leaves it to the next.
TEST(SerialNumbers, ANumberTakenIsTheUnitsUntilItBeginsOrIsGivenBack) {
    SerialNumbers numbers({}, {});
    RealClock clock;
    std::string refusal;
    ASSERT_TRUE(numbers.Offer("SN-1", refusal));
    ASSERT_EQ(numbers.Take(clock, refusal), "SN-1");
    EXPECT_FALSE(numbers.Offer("SN-1", refusal));
    EXPECT_EQ(refusal, SerialNumbers::kDuplicate);
    numbers.GiveBack("SN-1");
    EXPECT_EQ(numbers.Held(), "SN-1");
    ASSERT_EQ(numbers.Take(clock, refusal), "SN-1");
    std::string error;
    ASSERT_TRUE(numbers.Begin("SN-1", error));
    numbers.GiveBack("SN-1"); // begun: nothing to give back
    EXPECT_FALSE(numbers.Held());
    EXPECT_FALSE(numbers.Offer("SN-1", refusal));
}

// A new computer: the records file's folder (the user's state folder) is not there yet.
TEST(SerialNumbers, ARecordsFileWhoseFolderIsNotThereYetTakesNumbers) {
    const fs::path folder = TestFolder("vx7serials-new");
    const FolderRemovedAtEnd removed{folder};
    const std::string records = (folder / "state" / "vx7update" / "records.jsonl").string();
    SerialNumbers numbers({"", false, "", records}, {});
    RealClock clock;
    std::string refusal;
    std::string error;
    ASSERT_TRUE(numbers.Offer("SN-1", refusal)) << refusal;
    ASSERT_EQ(numbers.Take(clock, refusal), "SN-1") << refusal;
    EXPECT_TRUE(numbers.Begin("SN-1", error)) << error;
}

TEST(SerialNumbers, AListHandsEachNumberOutOnceOverARestart) {
    const fs::path folder = TestFolder("vx7serials");
    const std::string list = (folder / "list.txt").string();
    std::ofstream(list) << "SN-1\nSN-2\nbad one\nREC-1\nSN-3\n";
    std::ofstream(list + ".used") << "SN-1\n";
    RealClock clock;
    std::vector<std::string> warnings;
    {
        SerialNumbers numbers({"", false, list, ""}, {"REC-1"}, &warnings);
        std::string refusal;
        std::string error;
        EXPECT_EQ(numbers.Take(clock, refusal), "SN-2");
        EXPECT_TRUE(numbers.Begin("SN-2", error)) << error;
    }
    EXPECT_EQ(warnings.size(), 2u); // the bad one and the recorded one
    SerialNumbers again({"", false, list, ""}, {"REC-1", "SN-2"});
    std::string refusal;
    EXPECT_EQ(again.Take(clock, refusal), "SN-3");
    EXPECT_FALSE(again.Take(clock, refusal));
    EXPECT_EQ(refusal, SerialNumbers::kNoneLeft);
    fs::remove_all(folder);
}

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> TextLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void Append(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::app | std::ios::binary) << text;
}

// A station's record of a unit with its number, as a station writes it.
std::string StationRecord(const std::string& serial) {
    UpdateReport report;
    report.startedUtc = report.endedUtc = UtcNow();
    report.ok = true;
    report.station.lot = "L1";
    report.station.station = "pc";
    report.station.sequence = 1;
    report.station.mode = "station";
    report.station.expectedVersion = "2.00.0001";
    report.station.serial = serial;
    return RecordLine(report);
}

// Takes a list's numbers until none is left.
std::vector<std::string> TakeAll(SerialNumbers& numbers) {
    RealClock clock;
    std::vector<std::string> taken;
    for (std::string refusal, error; auto number = numbers.Take(clock, refusal);) {
        EXPECT_TRUE(numbers.Begin(*number, error)) << error;
        taken.push_back(*number);
    }
    return taken;
}

// CR, LF and CRLF all end a list's lines (a list saved on an old Mac is one long line for a
// reader of LF only); a line too long to be a number is refused before it is matched, and
// said short.
TEST(SerialNumbers, AListsLinesEndAtCrOrLfAndLongOnesAreRefused) {
    const fs::path folder = TestFolder("vx7serials");
    struct Case {
        std::string text;
        std::vector<std::string> taken;
        size_t refused;
    };
    const std::string longest(SerialPattern::kLongestText, 'C');
    const Case cases[] = {
        {"SN-1\rSN-2\rSN-3\r", {"SN-1", "SN-2", "SN-3"}, 0},
        {"SN-1\r\nSN-2\r\n", {"SN-1", "SN-2"}, 0},
        {"SN-1\nSN-2\rSN-3\r\n\r\n\nSN-4", {"SN-1", "SN-2", "SN-3", "SN-4"}, 0},
        {std::string(60000, 'A') + "\nSN-1\n", {"SN-1"}, 1},
        {"SN-1\r" + std::string(60000, 'B') + "\rSN-2", {"SN-1", "SN-2"}, 1},
        {longest + "\n" + longest + "D\n", {longest}, 1},
    };
    int n = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(n);
        const std::string list = (folder / ("list" + std::to_string(n++) + ".txt")).string();
        std::ofstream(list, std::ios::binary) << test.text;
        std::vector<std::string> warnings;
        SerialNumbers numbers({"[A-Z0-9-]+", false, list, ""}, {}, &warnings);
        EXPECT_EQ(TakeAll(numbers), test.taken);
        ASSERT_EQ(warnings.size(), test.refused);
        for (const auto& warning : warnings) {
            EXPECT_EQ(warning.rfind(SerialNumbers::kBadPattern, 0), 0u) << warning;
            EXPECT_LT(warning.size(), 100u);
        }
        EXPECT_EQ(TextLines(FileText(list + ".used")), test.taken);
    }
    fs::remove_all(folder);
}

// The pattern that takes a backtracking matcher seconds at 24 characters, doubling with each
// more, against a number of 200 that does not match; and scans far too long to be numbers.
TEST(SerialNumbers, ScansAreMatchedWhateverThePatternAndLength) {
    SerialNumbers numbers({"([A-Z0-9]+-?)+", false, "", ""}, {});
    std::string refusal;
    EXPECT_FALSE(numbers.Offer(std::string(199, 'A') + "!", refusal));
    EXPECT_EQ(refusal, SerialNumbers::kBadPattern);
    EXPECT_FALSE(numbers.Offer(std::string(60000, 'A'), refusal));
    EXPECT_EQ(refusal, SerialNumbers::kBadPattern);
    EXPECT_FALSE(numbers.Offer(std::string(SerialPattern::kLongestText + 1, 'A'), refusal));
    EXPECT_EQ(refusal, SerialNumbers::kBadPattern);
    EXPECT_TRUE(numbers.Offer(std::string(SerialPattern::kLongestText, 'A'), refusal));
    EXPECT_TRUE(numbers.Offer("AB-12-CD", refusal));
}

// Two stations (here two objects, as two processes or two computers would be) on one list
// and one records folder, each with two units taking numbers at once: every number is
// handed out once, and the used file has it once. A rework lot takes recorded numbers again,
// but never one line of the list twice.
TEST(SerialNumbers, TwoStationsOnOneListNeverTakeOneNumber) {
    for (const bool repeat : {false, true}) {
        SCOPED_TRACE(repeat ? "rework" : "first");
        const fs::path folder = TestFolder("vx7serials");
        const FolderRemovedAtEnd removed{folder};
        const std::string list = (folder / "list.txt").string();
        std::vector<std::string> all;
        {
            std::ofstream out(list, std::ios::binary);
            for (int i = 0; i < 40; ++i) {
                all.push_back("SN-" + std::to_string(1000 + i));
                out << all.back() << "\r\n";
            }
        }
        const std::string place = folder.string() + "/";
        SerialNumbers a({"", repeat, list, place}, {});
        SerialNumbers b({"", repeat, list, place}, {});
        // Both read the list before either took a number, as two stations started together.
        RealClock clock;
        std::string refusal;
        std::string error;
        std::vector<std::string> taken[4];
        for (auto [numbers, unit] : {std::pair(&a, 0), std::pair(&b, 1)}) {
            const auto number = numbers->Take(clock, refusal);
            ASSERT_TRUE(number);
            ASSERT_TRUE(numbers->Begin(*number, error)) << error;
            taken[unit].push_back(*number);
        }
        EXPECT_EQ(taken[1], std::vector<std::string>{"SN-1001"});
        std::vector<std::thread> units;
        for (int i = 0; i < 4; ++i)
            units.emplace_back([&, i] {
                for (const auto& number : TakeAll(i % 2 == 0 ? a : b))
                    taken[i].push_back(number);
            });
        for (auto& unit : units)
            unit.join();
        std::vector<std::string> every;
        for (const auto& some : taken)
            every.insert(every.end(), some.begin(), some.end());
        std::sort(every.begin(), every.end());
        EXPECT_EQ(every, all);
        std::vector<std::string> used = TextLines(FileText(list + ".used"));
        std::sort(used.begin(), used.end());
        EXPECT_EQ(used, all);
        SerialNumbers later({"", repeat, list, place}, {});
        EXPECT_TRUE(TakeAll(later).empty());
    }
}

// Scanned numbers at two stations sharing a records folder, each with its own records file
// and store: a number is checked against every computer's records whenever it is scanned
// and again when its unit takes it, and while a unit runs with it no other station takes
// it. A rework lot takes it again once its record is there.
TEST(SerialNumbers, StationsOnOneRecordsFolderNeverTakeOneScannedNumber) {
    const fs::path folder = TestFolder("vx7serials");
    const FolderRemovedAtEnd removed{folder};
    const std::string place = folder.string() + "/";
    StationStore storeA((folder / "records-a.jsonl").string(), "L1");
    SerialNumbers a({"", false, "", place}, {});
    SerialNumbers b({"", false, "", place}, {});
    std::vector<std::pair<std::string, std::string>> refusedAtB;
    b.SetRefusalListener([&](const std::string& number, const std::string& refusal) {
        refusedAtB.emplace_back(number, refusal);
    });
    RealClock clock;
    std::string refusal;
    std::string error;

    ASSERT_TRUE(a.Offer("SN-1", refusal));
    ASSERT_EQ(a.Take(clock, refusal), "SN-1");
    auto unit = storeA.Begin(UpdateReport{}, error);
    ASSERT_TRUE(unit) << error;
    ASSERT_TRUE(a.Begin("SN-1", error)) << error;
    // A's unit runs with SN-1; B hears of it when its own unit comes to take it.
    ASSERT_TRUE(b.Offer("SN-1", refusal));
    ASSERT_TRUE(b.Offer("SN-2", refusal));
    EXPECT_EQ(b.Take(clock, refusal), "SN-2");
    ASSERT_EQ(refusedAtB.size(), 1u);
    EXPECT_EQ(refusedAtB[0],
              std::make_pair(std::string("SN-1"), std::string(SerialNumbers::kDuplicate)));

    // Recorded in A's file: refused at B's scan.
    ASSERT_TRUE(storeA.End(*unit, StationRecord("SN-1"), error)) << error;
    EXPECT_FALSE(b.Offer("SN-1", refusal));
    EXPECT_EQ(refusal, SerialNumbers::kDuplicate);
    // Recorded by a third computer between B's scan and its unit's take.
    ASSERT_TRUE(b.Offer("SN-3", refusal));
    Append(folder / "records-c.jsonl", StationRecord("SN-3"));
    ASSERT_TRUE(b.Offer("SN-4", refusal));
    EXPECT_EQ(b.Take(clock, refusal), "SN-4");
    ASSERT_EQ(refusedAtB.size(), 2u);
    EXPECT_EQ(refusedAtB[1].first, "SN-3");

    // A rework lot: SN-1 is taken again, though A has not looked at its claim since.
    SerialNumbers rework({"", true, "", place}, {});
    ASSERT_TRUE(rework.Offer("SN-1", refusal)) << refusal;
    ASSERT_EQ(rework.Take(clock, refusal), "SN-1");
    ASSERT_TRUE(rework.Begin("SN-1", error));
    // While that unit runs, SN-1 is its own, at its station and at any other.
    EXPECT_FALSE(rework.Offer("SN-1", refusal));
    SerialNumbers otherRework({"", true, "", place}, {});
    ASSERT_TRUE(otherRework.Offer("SN-1", refusal));
    ASSERT_TRUE(otherRework.Offer("SN-5", refusal));
    EXPECT_EQ(otherRework.Take(clock, refusal), "SN-5");
    // Its record is there: free again.
    Append(folder / "records-d.jsonl", StationRecord("SN-1"));
    EXPECT_TRUE(rework.Offer("SN-1", refusal)) << refusal;
}

// A number given back (its unit did not begin) is free for any station at once.
TEST(SerialNumbers, ANumberGivenBackIsFreeForEveryStation) {
    const fs::path folder = TestFolder("vx7serials");
    const FolderRemovedAtEnd removed{folder};
    const std::string place = (folder / "records.jsonl").string();
    SerialNumbers a({"", false, "", place}, {});
    SerialNumbers b({"", false, "", place}, {});
    std::vector<std::string> refusedAtA;
    a.SetRefusalListener(
        [&](const std::string& number, const std::string&) { refusedAtA.push_back(number); });
    RealClock clock;
    std::string refusal;
    ASSERT_TRUE(a.Offer("SN-5", refusal));
    ASSERT_EQ(a.Take(clock, refusal), "SN-5");
    a.GiveBack("SN-5");
    EXPECT_EQ(a.Held(), "SN-5");
    ASSERT_TRUE(b.Offer("SN-5", refusal));
    ASSERT_EQ(b.Take(clock, refusal), "SN-5");
    // A's next unit finds it taken by B's and takes the next scan.
    ASSERT_TRUE(a.Offer("SN-6", refusal));
    EXPECT_EQ(a.Take(clock, refusal), "SN-6");
    EXPECT_EQ(refusedAtA, std::vector<std::string>{"SN-5"});
}

// A station whose records folder is away goes on taking numbers: each is checked against
// its own journal and the folder as last read and claimed beside the journal, nothing is
// made where the folder was, and a number another station used meanwhile is said once the
// folder is back.
TEST(SerialNumbers, NumbersAreTakenWhileTheRecordsFolderIsAway) {
    const fs::path root = TestFolder("vx7serials");
    const FolderRemovedAtEnd removed{root};
    const fs::path share = root / "share";
    fs::create_directories(share);
    Append(share / "records-pc2.jsonl", StationRecord("SN-1"));
    const std::string journal = (root / "state" / "journal.jsonl").string();
    bool away = false;
    const auto options = [&] {
        SerialNumbers::Options o{"", false, "", share.string() + "/"};
        o.journal = journal;
        o.ownPlaceFile = (share / "records-pc1.jsonl").string();
        o.placeAway = [&away] { return away ? std::string("away") : std::string(); };
        return o;
    };
    SerialNumbers numbers(options(), {});
    SerialNumbers sameComputer(options(), {});
    std::vector<std::pair<std::string, std::string>> said;
    numbers.SetRefusalListener([&](const std::string& number, const std::string& refusal) {
        said.emplace_back(number, refusal);
    });
    RealClock clock;
    std::string refusal;
    std::string error;

    away = true;
    fs::rename(share, root / "share-away");
    // As last read: pc2's number is still known.
    EXPECT_FALSE(numbers.Offer("SN-1", refusal));
    EXPECT_EQ(refusal, SerialNumbers::kDuplicate);
    ASSERT_TRUE(numbers.Offer("SN-2", refusal)) << refusal;
    ASSERT_EQ(numbers.Take(clock, refusal), "SN-2") << refusal;
    ASSERT_TRUE(numbers.Begin("SN-2", error)) << error;
    // Claimed beside the journal: another process of this computer does not take it.
    ASSERT_TRUE(sameComputer.Offer("SN-2", refusal));
    ASSERT_TRUE(sameComputer.Offer("SN-3", refusal));
    EXPECT_EQ(sameComputer.Take(clock, refusal), "SN-3");
    // Its record in the journal: refused at the scan.
    Append(journal, StationRecord("SN-2"));
    EXPECT_FALSE(sameComputer.Offer("SN-2", refusal));
    EXPECT_FALSE(fs::exists(share)) << "the records folder was made again here";
    EXPECT_TRUE(numbers.CheckTakenWhileAway().empty());

    // Another station used SN-2 as well while this one could not see it.
    Append(root / "share-away" / "records-pc2.jsonl", StationRecord("SN-2"));
    fs::rename(root / "share-away", share);
    away = false;
    Append(share / "records-pc1.jsonl", StationRecord("SN-2")); // forwarded
    EXPECT_EQ(numbers.CheckTakenWhileAway(), std::vector<std::string>{"SN-2"});
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0],
              std::make_pair(std::string("SN-2"), std::string(SerialNumbers::kUsedWhileAway)));
    // Said once.
    EXPECT_TRUE(numbers.CheckTakenWhileAway().empty());
}

// The records place is read whole once, then only what was appended: a line still being
// written counts once it is whole, a file replaced by a shorter one is read again, a new
// computer's file is found, and every record the lot report reads counts, hand-made ones
// too.
TEST(RecordedSerials, FollowsWhatIsAppended) {
    const fs::path folder = TestFolder("vx7serials");
    const fs::path a = folder / "records-a.jsonl";
    Append(a, StationRecord("SN-1"));
    Append(folder / "other.jsonl", StationRecord("SN-9")); // no records file of a station
    RecordedSerials records(folder.string());
    EXPECT_EQ(records.Count("SN-1"), 1);
    EXPECT_EQ(records.Count("SN-9"), 0);
    const std::string line = StationRecord("SN-2");
    Append(a, line.substr(0, 40));
    EXPECT_EQ(records.RefreshedCount("SN-2"), 0);
    Append(a, line.substr(40));
    EXPECT_EQ(records.RefreshedCount("SN-2"), 1);
    Append(folder / "records-b.jsonl",
           "{ \"verdict\": \"NG\", \"start\": \"2026-12-18T10:00:00Z\", \"serial\": \"SN-1\" }\r\n"
           "{\"start\":\"2026-12-18T10:00:00Z\",\"serial\":\"SN-3\"}\n"
           "{\"verdict\":\"OK\",\"start\":\"2026-12-18T10:00:00Z\",\"serial\":\"SN-\\u0034\"}\n");
    records.Refresh();
    EXPECT_EQ(records.Count("SN-1"), 2);
    EXPECT_EQ(records.Count("SN-3"), 0); // no verdict: not a record
    EXPECT_EQ(records.Count("SN-4"), 1);
    std::ofstream(a, std::ios::binary | std::ios::trunc) << StationRecord("SN-7");
    records.Refresh();
    EXPECT_EQ(records.Count("SN-2"), 0);
    EXPECT_EQ(records.Count("SN-7"), 1);
    EXPECT_EQ(records.Count("SN-1"), 1);
    fs::remove(folder / "records-b.jsonl");
    EXPECT_EQ(records.RefreshedCount("SN-1"), 0);
    fs::remove_all(folder);
}

} // namespace
