// The lot's serial numbers: what is refused, the order the units get them in, and a list
// whose used numbers are never handed out again.
#include "app/SerialNumbers.h"
#include "support/TestFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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
        SerialNumbers numbers({test.pattern, test.repeat, ""}, {"REC-1"});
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

TEST(SerialNumbers, AListHandsEachNumberOutOnceOverARestart) {
    const fs::path folder = TestFolder("vx7serials");
    const std::string list = (folder / "list.txt").string();
    std::ofstream(list) << "SN-1\nSN-2\nbad one\nREC-1\nSN-3\n";
    std::ofstream(list + ".used") << "SN-1\n";
    RealClock clock;
    std::vector<std::string> warnings;
    {
        SerialNumbers numbers({"", false, list}, {"REC-1"}, &warnings);
        std::string refusal;
        std::string error;
        EXPECT_EQ(numbers.Take(clock, refusal), "SN-2");
        EXPECT_TRUE(numbers.Begin("SN-2", error)) << error;
    }
    EXPECT_EQ(warnings.size(), 2u); // the bad one and the recorded one
    SerialNumbers again({"", false, list}, {"REC-1", "SN-2"});
    std::string refusal;
    EXPECT_EQ(again.Take(clock, refusal), "SN-3");
    EXPECT_FALSE(again.Take(clock, refusal));
    EXPECT_EQ(refusal, SerialNumbers::kNoneLeft);
    fs::remove_all(folder);
}

} // namespace
