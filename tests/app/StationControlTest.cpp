// The equipment's control protocol without a socket: lines in, replies and events out.
#include "app/StationControl.h"
#include "app/ControlledStation.h"
#include "app/UpdateReport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A station that only remembers what it was told.
class FakeDriver : public StationDriver {
public:
    // The place in this list is the port number that the station's calls use: 0 is COM7 and 1 is
    // COM8, so an event given for port 1 is expected to name COM8.
    std::vector<std::string> ports{"COM7", "COM8"};
    // Runs parallel to ports and needs an entry for each of them, since at() throws for an index
    // past its end.
    std::vector<bool> running{false, false};
    // Empty until Select is called, which lets a test tell that a refused SELECT never got as far
    // as the driver.
    std::optional<LotSelection> selection;
    std::vector<std::string> offered;
    std::string refusal; // the next serial number's, when set

    const std::vector<std::string>& Ports() const override { return ports; }
    bool Running(size_t port) const override { return running.at(port); }
    std::optional<LotSelection> Selection() const override { return selection; }
    std::string Select(const LotSelection& chosen) override {
        selection = chosen;
        return {};
    }
    std::string Start(const std::vector<size_t>& which) override {
        for (size_t port : which)
            running.at(port) = true;
        return {};
    }
    void Stop(const std::vector<size_t>& which) override {
        for (size_t port : which)
            running.at(port) = false;
    }
    bool OfferSerial(size_t port, const std::string& number, std::string& why) override {
        // Using a refusal does not clear it: later numbers are turned away too until a test
        // empties it. A refused number is not added to offered, so that list holds accepted
        // numbers alone.
        if (!refusal.empty()) {
            why = refusal;
            return false;
        }
        offered.push_back(ports[port] + " " + number);
        return true;
    }
    // Fixed figures in the order total, ok, ng, skipped, whatever the test did before. COUNTS must
    // therefore answer total=5 ok=3 ng=1 skip=1.
    StationCounts Counts() const override { return {5, 3, 1, 1}; }
};

struct Session {
    FakeDriver driver;
    std::vector<std::string> log;
    // Declared after driver and log because it is built on the first and its log callback writes
    // to the second. Members are destroyed in reverse order, so both outlive it.
    StationControl control{driver, ""};
    Session() {
        // The callback keeps this Session's address, so a Session has to stay where it was
        // constructed.
        control.SetLog([this](const std::string& line) { log.push_back(line); });
    }
    // What the connection is told after it sent bytes.
    static std::string Said(StationControl& control, StationControl::Connection id,
                            const std::string& bytes) {
        // The length goes along with the bytes, so a zero byte inside a line arrives like any
        // other. The output taken afterwards holds everything queued for the connection, including
        // events from before these bytes; tests that want the bare reply empty it first.
        control.Receive(id, bytes.data(), bytes.size());
        return control.TakeOutput(id);
    }
};

TEST(StationControl, BadInputGetsItsErrorAndTheConnectionGoesOn) {
    const std::string longLine(257, 'A');
    // Columns in the replies count from 1 and name the first bad byte: "STATUS COM7 " is 12
    // characters, so the 0xE3 after it stands at column 13, and its two followers are not
    // reported. The limit of 256 leaves out the line ending, as the 256 B's plus a line feed show.
    // A percent sign in an echoed word comes back as %25.
    const struct {
        const char* what;
        std::string sent;
        std::string reply;
    } cases[] = {
        {"unknown", "FROB 1\r\n", "ERR unknown-command FROB"},
        {"over 256 bytes", longLine + "\r\n", "ERR too-long a line is at most 256 bytes"},
        {"256 bytes exactly", std::string(256, 'B') + "\n",
         "ERR unknown-command " + std::string(256, 'B')},
        {"not ASCII", "STATUS COM7 \xE3\x83\xAD\n",
         "ERR bad-byte byte 0xE3 at column 13 is not printable ASCII"},
        {"a control byte", std::string("PO\0RTS\r", 7),
         "ERR bad-byte byte 0x00 at column 3 is not printable ASCII"},
        {"DEL", "PORTS\x7F\n", "ERR bad-byte byte 0x7F at column 6 is not printable ASCII"},
        {"a port not the station's", "STATUS COM9\r\n",
         "ERR bad-port COM9 is not a port of this station"},
        {"a port not the station's, among others", "START COM7 COM10\r\n",
         "ERR bad-port COM10 is not a port of this station"},
        {"a port named oddly", "RESULT COM%\r\n",
         "ERR bad-port COM%25 is not a port of this station"},
        {"start before a lot", "START\r\n", "ERR wrong-state no lot selected; SELECT first"},
        {"stop when stopped", "STOP COM8\r\n", "ERR wrong-state COM8 is stopped"},
        {"stop all when stopped", "STOP\r\n", "ERR wrong-state no port runs"},
        {"a serial number before a lot", "SERIAL COM7 A1\r\n",
         "ERR wrong-state the lot takes no serial numbers"},
        {"select short", "SELECT LOT\r\n",
         "ERR bad-argument SELECT LOT VERSION [rewrite] [serial] [repeat]"},
        {"select with a stray word", "SELECT LOT 2.00.0001 fast\r\n",
         "ERR bad-argument fast: SELECT LOT VERSION [rewrite] [serial] [repeat]"},
        {"repeat without serial", "SELECT LOT 2.00.0001 repeat\r\n",
         "ERR bad-argument repeat needs serial"},
        {"status without a port", "STATUS\r\n", "ERR bad-argument STATUS PORT"},
        {"counts with words", "COUNTS COM7\r\n", "ERR bad-argument COUNTS takes nothing"},
    };
    for (const auto& c : cases) {
        // A fresh station for each case, so that no case depends on the state another one left.
        Session session;
        const auto id = session.control.Open("127.0.0.1:4000");
        // The whole output is compared, so a second reply to the same line would fail here too.
        EXPECT_EQ(Session::Said(session.control, id, c.sent), c.reply + "\r\n") << c.what;
        // The same connection is answered as before, and nothing changed.
        EXPECT_EQ(Session::Said(session.control, id, "PORTS\r\n"), "OK PORTS COM7 COM8\r\n")
            << c.what;
        EXPECT_FALSE(session.control.Closing(id)) << c.what;
        EXPECT_FALSE(session.driver.running[0] || session.driver.running[1]) << c.what;
    }
}

// One session runs through the whole test and each reply depends on the state left by the lines
// before it, so the steps can't be reordered or dropped singly.
TEST(StationControl, CommandsInTheWrongStateAreRefused) {
    Session session;
    StationControl& control = session.control;
    const auto id = control.Open("127.0.0.1:4000");
    auto said = [&](const std::string& line) { return Session::Said(control, id, line + "\n"); };
    // Commands and port names are taken in lower case as well, while the reply gives them in
    // capitals. The lot is selected with serial so that the SERIAL lines below get past the check
    // that the lot takes numbers.
    EXPECT_EQ(said("select LOT-1 2.00.0001 serial"),
              "OK SELECT lot=LOT-1 version=2.00.0001 rewrite=0 serial=1 repeat=0\r\n");
    EXPECT_EQ(said("START com8"), "OK START COM8\r\n");
    EXPECT_EQ(said("START COM8"), "ERR wrong-state COM8 runs already\r\n");
    EXPECT_EQ(said("SELECT LOT-2 2.00.0001"),
              "ERR wrong-state SELECT while COM8 runs; STOP first\r\n");
    // A port that waits for nothing takes no number; one that waits does.
    EXPECT_EQ(said("SERIAL COM8 N-1"), "ERR wrong-state COM8 waits for no serial number\r\n");
    StationTile tile;
    tile.step = StationStep::SerialWanted;
    control.TileChanged(1, tile);
    // Throws away what the tile change queued. Left there, it would stand before the reply to the
    // next line and break the exact comparison.
    control.TakeOutput(id);
    EXPECT_EQ(said("SERIAL COM8 N-1"), "OK SERIAL COM8 N-1\r\n");
    // Waiting on a port that is stopped is no wait.
    control.TileChanged(0, tile);
    control.TakeOutput(id);
    EXPECT_EQ(said("SERIAL COM7 N-2"), "ERR wrong-state COM7 waits for no serial number\r\n");
    // The driver's reason is Japanese text, but the reply is expected to carry the plain ASCII
    // word duplicate in its place.
    session.driver.refusal = "製造番号が重複しています";
    EXPECT_EQ(said("SERIAL COM8 N-1"), "ERR serial-refused COM8 N-1 duplicate\r\n");
    // N-2 is missing although refusal was still empty when it was sent: the driver would have
    // accepted it, so the control turned it away before asking the driver.
    EXPECT_EQ(session.driver.offered, std::vector<std::string>{"COM8 N-1"});
    // START with no port named starts the rest, and then there is none left.
    EXPECT_EQ(said("START"), "OK START COM7\r\n");
    EXPECT_EQ(said("START"), "ERR wrong-state every port runs already\r\n");
    EXPECT_EQ(said("STOP COM7"), "OK STOP COM7\r\n");
    // COM7 was stopped one line earlier, so STOP without a port acts on COM8 alone and names just
    // that one.
    EXPECT_EQ(said("STOP"), "OK STOP COM8\r\n");
    EXPECT_EQ(said("COUNTS"), "OK COUNTS lot=LOT-1 total=5 ok=3 ng=1 skip=1\r\n");
    control.EndCommands();
    // Both ports are stopped and a lot is selected, so START would succeed here but for
    // EndCommands. COUNTS, which changes nothing, is still answered.
    EXPECT_EQ(said("START"), "ERR wrong-state START: the station is ending\r\n");
    EXPECT_EQ(said("COUNTS"), "OK COUNTS lot=LOT-1 total=5 ok=3 ng=1 skip=1\r\n");
}

TEST(StationControl, OneConnectionControlsTheOthersWatch) {
    Session session;
    StationControl& control = session.control;
    const auto first = control.Open("127.0.0.1:4000");
    const auto second = control.Open("127.0.0.1:4001");
    EXPECT_EQ(control.Controller(), "127.0.0.1:4000");
    // The role is checked before the station's state: STOP COM7 on a stopped port gets read-only,
    // not wrong-state. For START, which has no space, find gives npos and substr keeps the whole
    // word.
    for (const char* changes : {"SELECT L 1", "START", "STOP COM7", "SERIAL COM7 A"})
        EXPECT_EQ(Session::Said(control, second, std::string(changes) + "\r\n"),
                  "ERR read-only " +
                      std::string(changes).substr(0, std::string(changes).find(' ')) +
                      ": this connection only watches (controlled by 127.0.0.1:4000)\r\n")
            << changes;
    EXPECT_FALSE(session.driver.selection);
    EXPECT_EQ(Session::Said(control, second, "STATUS COM7\r\n"),
              "OK STATUS COM7 state=stopped step=- percent=0 seq=0 serial=-\r\n");
    // Both hear every event.
    control.ModuleFound(0, "1.00.0000");
    EXPECT_EQ(control.TakeOutput(first), "EVENT FOUND COM7 rom=1.00.0000\r\n");
    EXPECT_EQ(control.TakeOutput(second), "EVENT FOUND COM7 rom=1.00.0000\r\n");
    // Once the controller has gone, the next to come controls; one that watched still does.
    control.Close(first);
    // Control is not handed on to the second connection, although it is still open; the place
    // stays empty until another one opens.
    EXPECT_EQ(control.Controller(), "");
    const auto third = control.Open("127.0.0.1:4002");
    EXPECT_EQ(control.Controller(), "127.0.0.1:4002");
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the reply open.
    EXPECT_EQ(Session::Said(control, second, "START\r\n").rfind("ERR read-only", 0), 0u);
    EXPECT_EQ(Session::Said(control, third, "SELECT L 1\r\n"),
              "OK SELECT lot=L version=1 rewrite=0 serial=0 repeat=0\r\n");
    // The exact list also shows that refused commands and the module event leave no line in this
    // log.
    EXPECT_EQ(session.log, (std::vector<std::string>{
                               "外部制御: 127.0.0.1:4000 が接続しました (操作)",
                               "外部制御: 127.0.0.1:4001 が接続しました (監視のみ)",
                               "外部制御: 127.0.0.1:4000 が切断しました",
                               "外部制御: 127.0.0.1:4002 が接続しました (操作)",
                           }));
}

TEST(StationControl, ATokenIsTheFirstLineAndNeverSaid) {
    FakeDriver driver;
    std::vector<std::string> log;
    StationControl control(driver, "open sesame");
    control.SetLog([&](const std::string& line) { log.push_back(line); });
    const struct {
        std::string first;
        bool taken;
    } cases[] = {
        {"open sesame\r\n", true},
        {"open sesame\n", true},
        {"open sesamE\r\n", false},
        {"open sesame!\r\n", false},
        {"PORTS\r\n", false},
        {std::string(300, 'o') + "\n", false},
        {"\r\n", false},
        {"open sesame\xff\n", false},
    };
    // All cases share one StationControl, so each connection must be closed before the next opens.
    for (const auto& c : cases) {
        const auto id = control.Open("192.0.2.7:5000");
        // Nothing reaches it before its token: no event either.
        control.ModuleRemoved(0);
        EXPECT_EQ(control.TakeOutput(id), "");
        const std::string said = Session::Said(control, id, c.first);
        if (c.taken) {
            EXPECT_EQ(said, "OK TOKEN control\r\n");
            EXPECT_FALSE(control.Closing(id));
            EXPECT_EQ(Session::Said(control, id, "PORTS\r\n"), "OK PORTS COM7 COM8\r\n");
        } else {
            // Compares the first reply line with its CR LF. Without any CR LF, npos + 2 wraps
            // round to 1, and the one character left fails the comparison. The overlong line and
            // the one with a byte outside ASCII get this same answer, not too-long or bad-byte.
            EXPECT_EQ(said.substr(0, said.find("\r\n") + 2), "ERR token refused\r\n") << c.first;
            EXPECT_TRUE(control.Closing(id)) << c.first;
            // After a refused token, further lines get no answer at all, not even an error.
            EXPECT_EQ(Session::Said(control, id, "PORTS\r\n"), "");
        }
        // Without this, an accepted connection would keep control, and the next right token could
        // not be answered with "control".
        control.Close(id);
    }
    for (const auto& line : log)
        EXPECT_EQ(line.find("sesame"), std::string::npos) << line;
}

TEST(StationControl, LinesEndAtCrOrLfAndMayComeInPieces) {
    // Mixes CR, LF and CR LF endings with empty lines and one of blanks only. Just the four lines
    // with a command are answered.
    const std::string script = "PORTS\rSTATUS com8\n\r\n\nCOUNTS\r\n  \r\nRESULT COM7\r\n";
    const std::string wanted = "OK PORTS COM7 COM8\r\n"
                               "OK STATUS COM8 state=stopped step=- percent=0 seq=0 serial=-\r\n"
                               "ERR wrong-state no lot selected\r\n"
                               "OK RESULT COM7 none\r\n";
    // Both ends are included, so either piece may be empty. At split 28 the cut falls between the
    // CR and the LF after COUNTS: the LF arriving alone must not count as another line.
    for (size_t split = 0; split <= script.size(); ++split) {
        Session session;
        const auto id = session.control.Open("COM5");
        std::string said = Session::Said(session.control, id, script.substr(0, split));
        said += Session::Said(session.control, id, script.substr(split));
        EXPECT_EQ(said, wanted) << "split at " << split;
    }
    Session session;
    const auto id = session.control.Open("COM5");
    std::string said;
    for (char ch : script)
        said += Session::Said(session.control, id, std::string(1, ch));
    EXPECT_EQ(said, wanted);
}

TEST(StationControl, EventsSayWhatHappensOnEachPort) {
    Session session;
    StationControl& control = session.control;
    const auto id = control.Open("127.0.0.1:4000");
    StationTile tile;
    tile.step = StationStep::Waiting;
    control.TileChanged(1, tile);
    control.ModuleFound(1, "1.00.0000");
    tile.step = StationStep::Writing;
    tile.sequence = 12;
    // Chosen for the characters that would upset a line of name=value fields: the blank goes out
    // as %20, the equals sign as %3D and the percent sign as %25, giving SN%207%3D%25.
    tile.serial = "SN 7=%";
    tile.romBefore = "1.00.0000";
    control.UnitStarted(1, tile);
    control.TileChanged(1, tile);
    control.StepStarted(1, "erase");
    // The percent is asked for, not told.
    tile.percent = 40;
    // The step is still Writing, so no event is expected for this change. The new 40 shows up only
    // in the STATUS reply, where step=erase comes from StepStarted, as the tile was never given
    // that name.
    control.TileChanged(1, tile);
    EXPECT_EQ(Session::Said(control, id, "STATUS COM8\r\n"),
              "EVENT STATE COM8 waiting\r\n"
              "EVENT FOUND COM8 rom=1.00.0000\r\n"
              "EVENT START COM8 seq=12 serial=SN%207%3D%25\r\n"
              "EVENT STATE COM8 writing\r\n"
              "EVENT STEP COM8 erase\r\n"
              "OK STATUS COM8 state=writing step=erase percent=40 seq=12 serial=SN%207%3D%25\r\n");
    UpdateReport report;
    report.interrupted = true;
    report.failureStage = "write";
    report.romBefore = "1.00.0000";
    // Seconds are told with one decimal: 12.34 becomes 12.3, and the 3 used further down becomes
    // 3.0.
    tile.seconds = 12.34;
    control.UnitEnded(1, tile, report, {});
    tile.step = StationStep::Stopped;
    control.TileChanged(1, tile);
    // Shared by both expectations below, because RESULT must repeat the fields of the port's last
    // END event word for word.
    const std::string end = "seq=12 verdict=NG serial=SN%207%3D%25 rom=1.00.0000 after=- "
                            "stage=write interrupted=1 seconds=12.3";
    EXPECT_EQ(Session::Said(control, id, "RESULT COM8\r\n"),
              "EVENT END COM8 " + end + "\r\nEVENT STATE COM8 stopped\r\nOK RESULT COM8 " + end +
                  "\r\n");
    // Resetting the report also empties its romBefore, so the rom=1.00.0000 expected below has to
    // come from the tile.
    report = {};
    report.skipped = true;
    // With no version after the unit, a skipped one reports the version it was found with:
    // after=1.00.0000. The interrupted unit above, also without one, reported after=- instead.
    tile.romAfter.clear();
    tile.seconds = 3;
    control.UnitEnded(0, tile, report, {});
    control.ModuleRemoved(0);
    EXPECT_EQ(control.TakeOutput(id),
              "EVENT END COM7 seq=12 verdict=SKIP serial=SN%207%3D%25 rom=1.00.0000 "
              "after=1.00.0000 stage=- interrupted=0 seconds=3.0\r\nEVENT REMOVED COM7\r\n");
}

TEST(StationControl, AConnectionThatReadsNothingIsLetGo) {
    Session session;
    const auto id = session.control.Open("127.0.0.1:4000");
    const auto reader = session.control.Open("127.0.0.1:4001");
    // "EVENT REMOVED COM7" with its CR LF is 20 bytes, hence the step. Because the limit itself is
    // included, the events queued for the silent connection add up to more than
    // kControlOutputLimit.
    for (size_t sent = 0; sent <= kControlOutputLimit; sent += 20) {
        session.control.ModuleRemoved(0);
        // The reader gets the same events but is emptied after each one, so its waiting output
        // never grows past a single event.
        session.control.TakeOutput(reader);
    }
    EXPECT_TRUE(session.control.Closing(id));
    EXPECT_FALSE(session.control.Closing(reader));
}

TEST(StationControl, SecretsCompareWhole) {
    EXPECT_TRUE(SecretsEqual("", ""));
    EXPECT_TRUE(SecretsEqual("abc", "abc"));
    EXPECT_FALSE(SecretsEqual("abc", "abd"));
    // A shorter secret that matches as far as it goes is not equal, and the next line checks the
    // same with the sides exchanged.
    EXPECT_FALSE(SecretsEqual("abc", "ab"));
    EXPECT_FALSE(SecretsEqual("ab", "abc"));
    // The length of 2 keeps the zero byte in the string. A comparison that stopped at the first
    // zero would call the two equal.
    EXPECT_FALSE(SecretsEqual(std::string("a\0", 2), "a"));
    EXPECT_FALSE(SecretsEqual("", "a"));
}

// Each view a station is told through hears every event: one that is not passed on is
// lost to the console, the equipment or the lights without a word.
TEST(StationViews, EveryEventReachesEveryView) {
    // Writes each call down as text with its own word and its arguments, so an event passed on to
    // the wrong method, or with another port, shows as a wrong entry and not just as a wrong
    // count.
    struct Heard : StationView {
        std::vector<std::string> events;
        void TileChanged(size_t port, const StationTile&) override {
            events.push_back("tile " + std::to_string(port));
        }
        void UnitEnded(size_t port, const StationTile&, const UpdateReport&,
                       const StationCounts&) override {
            events.push_back("ended " + std::to_string(port));
        }
        void PlaySound(const std::string& name) override { events.push_back("sound " + name); }
        void ModuleFound(size_t port, const std::string& rom) override {
            events.push_back("found " + std::to_string(port) + " " + rom);
        }
        void UnitStarted(size_t port, const StationTile&) override {
            events.push_back("started " + std::to_string(port));
        }
        void StepStarted(size_t port, const std::string& step) override {
            events.push_back("step " + std::to_string(port) + " " + step);
        }
        void ModuleRemoved(size_t port) override {
            events.push_back("removed " + std::to_string(port));
        }
        void RecordsForwarded(size_t backlog, const std::string& away) override {
            events.push_back("backlog " + std::to_string(backlog) + " " + away);
        }
    };
    Heard a, b;
    // One view is given at construction and the other through Add, so both ways of joining are
    // covered. Only their addresses are handed over, so a and b must live as long as the calls
    // made through views.
    StationViews views({&a});
    views.Add(&b);
    const StationTile tile;
    views.TileChanged(1, tile);
    views.UnitEnded(1, tile, UpdateReport{}, StationCounts{});
    views.PlaySound("Sound_ring5");
    views.ModuleFound(0, "1.00.0000");
    views.UnitStarted(0, tile);
    views.StepStarted(0, "erase");
    views.ModuleRemoved(0);
    views.RecordsForwarded(3, "away");
    // One entry for each call above, in the same order. A new event in StationView needs its
    // override in Heard, its call and its entry here, or this test will not notice when it is not
    // passed on.
    const std::vector<std::string> all{
        "tile 1",    "ended 1",      "sound Sound_ring5", "found 0 1.00.0000",
        "started 0", "step 0 erase", "removed 0",         "backlog 3 away"};
    EXPECT_EQ(a.events, all);
    EXPECT_EQ(b.events, all);
}

} // namespace
