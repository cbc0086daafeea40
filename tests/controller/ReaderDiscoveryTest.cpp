/*
 * Runs reader discovery against a simulated serial port and reader, from sorting port names to
 * finding the speed at which the reader answers. The base fixture sets up a silent COM1 and the
 * reader on COM3, and derived fixtures change the module's speed, model name or board before it is
 * built. Tests call discovery directly or through start-up, then compare the result with the
 * opens, write times, log lines and dialog requests that were recorded. Dialog answers and the
 * port name must be set before the call that uses them.
 */
#include "link/EnumCom.h"
#include "support/SimulatedReaderFixture.h"

#include <algorithm>
#include <tuple>

namespace {

using Lines = std::vector<std::string>;

// Matches a whole line exactly, so expected texts must keep their trailing spaces, as in "Find IFB
// ".
bool Contains(const Lines& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(PortList, EnumeratorSortAndListBoxOrder) {
    TEnumCom ports([] {
        return std::vector<COMPPORT_NMAE>{{"COM3", "a"},   {"COM12", "b"}, {"COM1", ""},
                                          {"COM100", "c"}, {"COM10", "d"}, {"COM11", "e"}};
    });
    EXPECT_EQ(ports.Enumerate(), 6);
    std::vector<std::string> order;
    for (size_t i = 0; i < ports.Count(); ++i)
        order.push_back(ports.Item(i).Name);
    // The order is that of the sort keys compared as text. COM3 becomes COM03 and so precedes
    // COM10, but COM100 falls between COM10 and COM11 because only single digits are padded.
    EXPECT_EQ(order,
              (std::vector<std::string>{"COM1", "COM3", "COM10", "COM100", "COM11", "COM12"}));
    EXPECT_EQ(TEnumCom::SortKey("COM7"), "COM07");

    std::vector<std::string> entries{"COM3(a)", "com12(b)", "COM1()"};
    SortEntriesLikeTheListBox(entries);
    // This order ignores case and pads nothing: "com12(b)" comes before "COM3(a)" since 1 sorts
    // before 3, and "COM1()" is first since the bracket sorts before 2.
    EXPECT_EQ(entries, (std::vector<std::string>{"COM1()", "com12(b)", "COM3(a)"}));
    // Built without a function to supply the ports, the enumerator counts none.
    EXPECT_EQ(TEnumCom().Enumerate(), 0);
}

TEST(PortList, EntryPortNumbers) {
    // The number ends at the bracket, and the COM prefix may be missing. A lone 0 gives port 1,
    // while "00" below is refused.
    const std::tuple<const char*, int> good[] = {
        {"COM3(USB Serial Port)", 3}, {"COM12", 12}, {"0", 1}, {"0(nothing)", 1}, {"COM7()", 7}};
    for (auto [entry, number] : good)
        EXPECT_EQ(EntryPortNumber(entry), number) << entry;
    for (const char* bad : {"abc(x)", "", "COMX(y)", "00"})
        EXPECT_THROW(EntryPortNumber(bad), EConvertError) << bad;
}

class Discovery : public SimulatedReaderFixture {
protected:
    explicit Discovery(vx7sim::ModuleConfig config = DemoModule())
        : SimulatedReaderFixture(std::move(config)) {
        port->AttachDevice("COM1", nullptr); // a port where nothing answers
        // The listed ports are separate from the attached devices: a test can empty this list and
        // still open COM3 by name.
        presentPorts = {{"COM1", "silent"}, {"COM3", "Simulated VX7"}};
        c->SetDebugDisplay(true);
    }
    int OpenCount() const { return port->openCount; }
};

class DiscoveryAtSpeed : public Discovery,
                         public ::testing::WithParamInterface<std::tuple<int, int>> {
protected:
    static vx7sim::ModuleConfig AtSpeed(int baud) {
        auto config = DemoModule();
        config.readerBaud = baud;
        return config;
    }
    // GetParam is static, so it can be read here before the parameter base is constructed. AtSpeed
    // is static for the same reason.
    DiscoveryAtSpeed() : Discovery(AtSpeed(std::get<0>(GetParam()))) {}
};

TEST_P(DiscoveryAtSpeed, FindReaderTriesItsOrderAndStopsAtTheReader) {
    // The second parameter is the speed's place in the order tried, 19200, 115200, 38400, 9600, so
    // a reader at 38400 takes three opens.
    auto [baud, attempts] = GetParam();
    EXPECT_EQ(c->FindReader("COM3(Simulated VX7)", true, true), 1);
    EXPECT_EQ(OpenCount(), attempts);
    EXPECT_EQ(c->LineRate(), baud);
    EXPECT_EQ(state->EnvSettings().BaudRate, baud);
    EXPECT_EQ(state->EnvSettings().Port, 3);
    EXPECT_EQ(state->EnvSettings(), c->EnvSettings());
    // Guards the subtractions below, which would wrap round or run before the start on a shorter
    // log.
    ASSERT_GE(memo.lines.size(), 4u);
    EXPECT_EQ(memo.lines[memo.lines.size() - 4], "ROM Version : 1.00.0000");
    EXPECT_EQ(Lines(memo.lines.end() - 3, memo.lines.end()),
              (Lines{"Find VX7 R/W ", "PORT   : 3", "Speed  : " + std::to_string(baud)}));
    // Every attempt waits 3000 ms after opening before its first probe frame.
    ASSERT_EQ(port->openTimes.size(), size_t(attempts));
    for (uint64_t opened : port->openTimes) {
        // Finds the first write at or after this open; the write times must be ascending. An
        // attempt that wrote nothing would pick up a later attempt's frame and miss the 3000 ms.
        auto first = std::lower_bound(port->writeTimes.begin(), port->writeTimes.end(), opened);
        ASSERT_NE(first, port->writeTimes.end());
        EXPECT_EQ(*first - opened, 3000u);
    }
    EXPECT_EQ(ui.progress.front(),
              "show しばらくお待ちください / ------- Check VX7 R/W ----------");
    EXPECT_EQ(ui.progress.back(), "close");
    EXPECT_EQ(ui.status.back(), "");
}

INSTANTIATE_TEST_SUITE_P(FourSpeeds, DiscoveryAtSpeed,
                         ::testing::Values(std::make_tuple(19200, 1), std::make_tuple(115200, 2),
                                           std::make_tuple(38400, 3), std::make_tuple(9600, 4)));

// The probe writes the operation mode back as read, with its first value 0, and never
// stores it: discovery must not change what the reader starts with.
TEST_F(Discovery, ProbeWritesTheModeBackUnstoredWithTheValuesRead) {
    auto& reader = module.Reader();
    // Nonzero, so that the 0 expected in the frame cannot be mistaken for this value copied back.
    reader.current.byte1 = 0x5A;
    reader.current.byte2 = 0x3C;
    reader.current.flags = static_cast<uint8_t>(reader.current.flags | 0x21);
    reader.current.word = 0x1234;
    // A copy, because reader refers to the live simulated state that the probe acts on.
    const auto storedBefore = reader.stored;
    ASSERT_EQ(c->FindReader("COM3(Simulated VX7)", true, true), 1);
    std::vector<std::vector<uint8_t>> modeWrites;
    // The size test comes first so that the bytes up to index 4 can be read.
    for (const auto& w : Writes())
        if (w.size() >= 5 && w[0] == 0x02 && w[2] == 'N' && (w[4] == 0x00 || w[4] == 0x10))
            modeWrites.push_back(w);
    ASSERT_EQ(modeWrites.size(), 1u);
    const std::vector<uint8_t>& frame = modeWrites[0];
    ASSERT_EQ(frame.size(), 14u);
    // Compares the eight bytes from index 3 to 10, leaving out three bytes at each end of the
    // 14-byte frame. The 0x3C and the flags must come back as set above.
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 3, frame.begin() + 11),
              (std::vector<uint8_t>{0x07, 0x00, 0x00, 0x3C, reader.current.flags, 0x01, 0x00,
                                    0x00})); // the word is the tool's own: no read returns it
    EXPECT_EQ(module.Records().storedModeWrites, 0);
    EXPECT_EQ(reader.stored, storedBefore);
}

// A suite of its own over the same fixture, so it gets its own parameters. Their second value is
// unused here, since the scan order differs from FindReader's.
class AutoCheck : public DiscoveryAtSpeed {};

TEST_P(AutoCheck, ScansEveryPortInListOrderUntilTheFirstSuccess) {
    auto [baud, attemptsOnReader] = GetParam();
    ui.answerPortDialog = [](const PortDialogRequest& request) {
        return PortDialogAnswer{true, request.entries, request.selected, true, false};
    };
    // Starts as true so that the check below proves the call cleared it.
    bool cancelled = true;
    int found = c->OpenReaderPort(cancelled);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(found, 1);
    // COM1 at all four speeds, then COM3 up to its speed in the scan order.
    const std::vector<int> scan{9600, 19200, 38400, 115200};
    // Turns the place in the scan into a number of opens: 9600 gives 1 and five in all, 115200
    // gives 4 and eight in all.
    int onReader = static_cast<int>(std::find(scan.begin(), scan.end(), baud) - scan.begin()) + 1;
    EXPECT_EQ(OpenCount(), 4 + onReader);
    (void)attemptsOnReader;
    EXPECT_TRUE(Contains(ui.progress, "Check PORT:1 9600bps"));
    EXPECT_TRUE(Contains(ui.progress, "Check PORT:1 115.2kbps"));
    EXPECT_TRUE(Contains(memo.lines, "Check PORT:3"));
    EXPECT_EQ(c->PortName(), "COM3");
    EXPECT_TRUE(c->ReportDiscoveryResult(found));
    EXPECT_TRUE(c->ReaderReady());
    EXPECT_TRUE(ui.updateEnabled);
}

INSTANTIATE_TEST_SUITE_P(FourSpeeds, AutoCheck,
                         ::testing::Values(std::make_tuple(9600, 0), std::make_tuple(115200, 0)));

TEST_F(Discovery, PortDialogOffersThePresentPortsWithTheCurrentOneSelected) {
    c->SetPortName("COM3");
    bool cancelled = false;
    c->OpenReaderPort(cancelled);
    ASSERT_EQ(ui.portRequests.size(), 1u);
    EXPECT_EQ(ui.portRequests[0].caption, "シリアルポートのオープン");
    EXPECT_EQ(ui.portRequests[0].entries, (Lines{"COM1(silent)", "COM3(Simulated VX7)"}));
    // The index counts from 0, so 1 is the second entry, COM3.
    EXPECT_EQ(ui.portRequests[0].selected, 1);
}

TEST_F(Discovery, NotFoundDisablesTheUpdateAndSaysSo) {
    EXPECT_EQ(c->FindReader("COM1(silent)", true, false), 0);
    EXPECT_EQ(c->EnvSettings().BaudRate, 9600); // the last attempted
    // Drops the lines logged by the search, so that the comparison below sees only the report.
    memo.Clear();
    EXPECT_FALSE(c->ReportDiscoveryResult(0));
    EXPECT_FALSE(c->ReaderReady());
    EXPECT_FALSE(ui.updateEnabled);
    EXPECT_EQ(memo.lines, (Lines{"R/Wモジュールが見つかりませんでした。",
                                 "R/Wの接続を確認してください。", ""}));
    EXPECT_EQ(c->LastMessage(), "R/Wモジュールが見つかりませんでした。");
}

TEST_F(Discovery, NoPortAtAllAndBadEntriesAreNotFound) {
    presentPorts.clear();
    bool cancelled = false;
    EXPECT_EQ(c->OpenReaderPort(cancelled), 0);
    // Having no port to offer counts as not found, not as a cancelled dialog.
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(OpenCount(), 0);
    EXPECT_EQ(c->FindReader("XYZ(bad)", true, true), 0);
    EXPECT_EQ(ui.progress.back(), "close");
    // An entry without a port number ends the whole scan: COM3 would answer, yet it is never
    // opened.
    EXPECT_EQ(c->FindReaderWithProgress({"COMX(bad)", "COM3(Simulated VX7)"}), 0);
    EXPECT_EQ(OpenCount(), 0);
}

TEST_F(Discovery, CancelledPortDialogEndsStartUp) {
    ui.answerPortDialog = [](const PortDialogRequest&) { return PortDialogAnswer{}; };
    EXPECT_FALSE(state->StartupDiscovery());
}

TEST_F(Discovery, StartupFindsTheSelectedPortAndEnablesTheUpdate) {
    c->SetPortName("COM3");
    EXPECT_TRUE(state->StartupDiscovery());
    EXPECT_TRUE(c->ReaderReady());
    EXPECT_TRUE(c->PortOpen());
    // The name is shown with all nine of its characters, hence the trailing space.
    EXPECT_TRUE(Contains(memo.lines, "Module : G715N8HX "));
}

// A unit started from data never asks the port dialog: the start names the port (listed
// or not), or leaves it to the settings' port and the list, or scans the list.
TEST_F(Discovery, StartFromDataFindsTheReaderWithoutTheDialog) {
    struct Case {
        const char* what;
        std::string port;
        bool autoCheck;
        std::vector<COMPPORT_NMAE> present;
        std::string settingsPort;
        int found;
        // One open means COM3 answered at FindReader's first speed, 19200. Four means silent COM1
        // failed at each speed. Six is those four plus two on COM3, as 19200 is second in the scan
        // order.
        int opens;
    };
    const std::vector<COMPPORT_NMAE> both{{"COM1", "silent"}, {"COM3", "Simulated VX7"}};
    const Case cases[] = {
        {"named and listed", "COM3", false, both, "COM1", 1, 1},
        {"named, the list lacks it", "COM3", false, {}, "COM1", 1, 1},
        {"none named: the settings' port", "", false, both, "COM3", 1, 1},
        {"none named, the settings' port unlisted: the first", "", false, both, "COM9", 0, 4},
        {"none named and no port at all", "", false, {}, "COM3", 0, 0},
        {"scan, the named port last when unlisted",
         "COM3",
         true,
         {{"COM1", "silent"}},
         "COM1",
         1,
         6},
        {"scan the list", "", true, both, "COM1", 1, 6},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        presentPorts = test.present;
        // The cases share one fixture, so the port, its name and the open count are reset for
        // each; otherwise the opens would add up.
        c->ClosePort();
        c->SetPortName(test.settingsPort);
        port->openCount = 0;
        UnitStart start;
        start.port = test.port;
        start.autoCheck = test.autoCheck;
        EXPECT_EQ(c->FindReaderFrom(start), test.found);
        EXPECT_EQ(OpenCount(), test.opens);
        EXPECT_TRUE(ui.portRequests.empty());
    }
    // The application's start reports as the window's does.
    UnitStart start;
    start.port = "COM3";
    state->StartUnit(start);
    EXPECT_TRUE(c->ReaderReady());
    EXPECT_TRUE(ui.portRequests.empty());
}

class UnsupportedModel : public Discovery {
protected:
    static vx7sim::ModuleConfig WithModel(const std::string& name) {
        auto config = DemoModule();
        config.modelName = name;
        return config;
    }
    UnsupportedModel() : Discovery(WithModel("G715N8HY ")) {}
};

TEST_F(UnsupportedModel, IsReportedAndBlocksTheUpdate) {
    c->SetPortName("COM3");
    // True only says that start-up was not cancelled; whether the reader can be used is told by
    // ReaderReady.
    EXPECT_TRUE(state->StartupDiscovery());
    EXPECT_FALSE(c->ReaderReady());
    EXPECT_EQ(ui.errors,
              (Lines{"対応外のR/Wモジュールです。お使いのRW対応のツールをお使いください。"}));
    EXPECT_TRUE(ui.updateEnabled); // the command stays, and shows the message again
}

TEST_F(Discovery, ModelNameMustBeExactlyTheSupportedOne) {
    OpenAt(19200);
    // The ninth character may be a space or a NUL, but not a letter, and shorter names fail. The
    // explicit length 9 keeps the NUL, which a plain literal would lose.
    const std::tuple<std::string, int> names[] = {
        {"G715N8HX ", 1}, {std::string("G715N8HX\0", 9), 1},
        {"G715N8HXY", 0}, {std::string("\0", 1), 0},
        {"G715", 0},      {"G715N8H", 0}};
    for (const auto& [name, expected] : names) {
        module.Reader().modelName = name;
        EXPECT_EQ(c->CheckModelName(false), expected) << name;
    }
}

class RewriteModeDiscovery : public Discovery {
protected:
    static vx7sim::ModuleConfig Board(bool present) {
        auto config = DemoModule();
        config.ifbPresent = present;
        return config;
    }
    // The answer differs from the automatic scan's in its last two flags: there the fourth is set,
    // here the fifth, which selects rewrite mode.
    explicit RewriteModeDiscovery(bool board = true) : Discovery(Board(board)) {
        c->SetPortName("COM3");
        ui.answerPortDialog = [](const PortDialogRequest& request) {
            return PortDialogAnswer{true, request.entries, request.selected, false, true};
        };
    }
};

class RewriteModeWithoutBoard : public RewriteModeDiscovery {
protected:
    RewriteModeWithoutBoard() : RewriteModeDiscovery(false) {}
};

TEST_F(RewriteModeDiscovery, LooksForTheBoardAndAllowsTheUpdate) {
    // 57600 is none of the four speeds tried when looking for the reader.
    ChangeControllerSettings([&](TEnvSettings& env) { env.BaudRate = 57600; });
    EXPECT_TRUE(state->StartupDiscovery());
    EXPECT_TRUE(c->RewriteMode());
    EXPECT_TRUE(state->IfbFound());
    EXPECT_TRUE(c->ReaderReady());
    EXPECT_EQ(memo.lines.front(), "再書き込みモードで、ファームのアップデートを実行します。");
    EXPECT_TRUE(Contains(memo.lines, "Find IFB "));
    EXPECT_EQ(CountFrames('O', 0x00), 0); // the reader is not probed
}

TEST_F(RewriteModeWithoutBoard, StillAllowsTheUpdate) {
    EXPECT_TRUE(state->StartupDiscovery());
    // A missing board is recorded but does not block the update, and leaves no message.
    EXPECT_FALSE(state->IfbFound());
    EXPECT_TRUE(c->ReaderReady());
    EXPECT_EQ(c->LastMessage(), "");
}

TEST_F(Discovery, PortSettingCommand) {
    state->ChangeSettings(
        [&](TEnvSettings&, TMainSettings& settings) { settings.fDispDebugInfo = true; });
    OpenAt(19200);
    // COM5 can be opened though nothing answers there, so the OK below reports the open alone.
    // COM9 is never attached, so its open fails.
    port->AttachDevice("COM5", nullptr);
    presentPorts.push_back({"COM5", "other"});
    ui.portSetChoice = "COM3"; // the same port: nothing happens
    // Counted after OpenAt, so that only opens made by the command would show.
    int opens = OpenCount();
    state->MnSetCOMPortClick();
    EXPECT_EQ(OpenCount(), opens);
    EXPECT_TRUE(memo.lines.empty());
    EXPECT_EQ(ui.portSetNames, (Lines{"COM1", "COM3", "COM5"}));

    ui.portSetChoice = "COM5";
    state->MnSetCOMPortClick();
    EXPECT_EQ(memo.lines.back(), "Open COM5 : OK");
    EXPECT_EQ(state->EnvSettings().Port, 5);
    // Both copies of the settings, the state's and the controller's, must follow a successful
    // change.
    EXPECT_EQ(c->EnvSettings().Port, 5);

    ui.portSetChoice = "COM9";
    state->MnSetCOMPortClick();
    EXPECT_EQ(memo.lines.back(), "Open COM9 : NG");
    // A failed open keeps the last port that worked, 5, in the settings.
    EXPECT_EQ(state->EnvSettings().Port, 5);
}

} // namespace
