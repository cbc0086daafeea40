#include "support/SimulatedReaderFixture.h"

#include <algorithm>

namespace {

using Bytes = std::vector<uint8_t>;

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(ReaderFrame, BytesAndChecksum) {
    EXPECT_EQ(TReaderProtocol::BuildReaderFrame('N', {0x9D}),
              (Bytes{0x02, 0x00, 0x4E, 0x01, 0x9D, 0x03, 0xF1, 0x0D}));
    Bytes version = TReaderProtocol::BuildReaderFrame('O', {0x90, 0x00});
    EXPECT_EQ(version.size(), 9u);
    EXPECT_EQ(version[7], 0xE6);
    EXPECT_EQ(TReaderProtocol::ReaderChecksum(version.data()), 0xE6);
}

class ReaderCommandsTest : public SimulatedReaderFixture {
protected:
    void SetUp() override { OpenAt(19200); }
};

TEST_F(ReaderCommandsTest, RestartWritesItsFrameAndPauses) {
    uint64_t before = clock.Elapsed();
    EXPECT_TRUE(c->Reader().SendReaderRestart());
    EXPECT_EQ(Writes().back(), (Bytes{0x02, 0x00, 0x4E, 0x01, 0x9D, 0x03, 0xF1, 0x0D}));
    EXPECT_GE(clock.Elapsed() - before, 500u);
}

TEST_F(ReaderCommandsTest, TraceShowsLabelHexAndTxLinesOnlyWhenAsked) {
    ShowEverything();
    c->SetRxDisplay(false);
    ASSERT_TRUE(c->Reader().SetTxOnOff(1));
    ASSERT_GE(memo.lines.size(), 3u);
    EXPECT_EQ(memo.lines[0], "TXON_OFF_CMD: ");
    EXPECT_EQ(memo.lines[1], "02 00 4E 02 9E 01 03 F4 0D ");
    EXPECT_EQ(memo.lines[2], "TX: 02 00 4E 02 9E 01 03 F4 0D ");

    // The ROM-version frame's hex line is forced: it shows without the debug display.
    memo.Clear();
    c->SetDebugDisplay(false);
    ASSERT_TRUE(c->Reader().ReadRomVersion(false));
    EXPECT_EQ(memo.lines, (std::vector<std::string>{"02 00 4F 02 90 00 03 E6 0D "}));
}

TEST_F(ReaderCommandsTest, ReadsTakeTheirFieldsByPosition) {
    uint8_t b1 = 0, b2 = 0, flags = 0;
    ASSERT_TRUE(c->Reader().ReadOperationMode(b1, b2, flags));
    EXPECT_EQ(b1, module.Reader().current.byte1);
    EXPECT_EQ(flags, module.Reader().current.flags);
    EXPECT_TRUE(c->Reader().ReadModelName(true));
    EXPECT_EQ(c->Reader().ModelName, "G715N8HX ");
    EXPECT_TRUE(c->Reader().ReadRomVersion(true));
    EXPECT_EQ(c->Reader().RomVersionText, "1.00.0000");
    EXPECT_EQ(memo.lines,
              (std::vector<std::string>{"Module : G715N8HX ", "ROM Version : 1.00.0000"}));
}

TEST_F(ReaderCommandsTest, ReplyOneByteShortFailsAfterItsLimitAndStaysInTheRing) {
    AddFault("truncate=1@reader:O83");
    std::array<uint8_t, 256> out{};
    uint64_t before = clock.Elapsed();
    EXPECT_FALSE(c->Reader().ReadEeprom(0xFE, 1, 62, out.data()));
    EXPECT_GE(clock.Elapsed() - before, 1000u);
    EXPECT_EQ(LinkOf(*c).RxCount(), 133);
    EXPECT_EQ(Writes().back(), TReaderProtocol::BuildReaderFrame('O', {0x83, 0xFE, 0x01, 0x3E}));
}

TEST_F(ReaderCommandsTest, RomVersionTimeOutLogsOnlyWithDebug) {
    AddFault("silence@reader:O90");
    std::string before = c->Reader().RomVersionText;
    EXPECT_FALSE(c->Reader().ReadRomVersion(false));
    EXPECT_TRUE(memo.lines.empty());
    c->SetDebugDisplay(true);
    EXPECT_FALSE(c->Reader().ReadRomVersion(false));
    EXPECT_EQ(memo.lines, (std::vector<std::string>{"Time Over(10)"}));
    EXPECT_EQ(c->Reader().RomVersionText, before);
}

TEST_F(ReaderCommandsTest, RefusedCommandsAreFalse) {
    AddFault("error@reader:N9E");
    EXPECT_FALSE(c->Reader().SetTxOnOff(1));
    EXPECT_FALSE(module.Reader().txOn);
}

TEST_F(ReaderCommandsTest, PassThroughCopiesAfterTheStatus) {
    ASSERT_TRUE(c->Reader().SetTxOnOff(1));
    int replyLength = 15;
    Bytes out;
    ASSERT_TRUE(c->Reader().SendPassThrough('O', {0x84, 0x00}, replyLength, out));
    EXPECT_EQ(replyLength, 12);
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(out[0], 8); // the reply's LEN comes first
    EXPECT_EQ(out[1], 0x84);
    EXPECT_EQ(out[3] + 256 * out[4], 1234);
}

TEST_F(ReaderCommandsTest, BaudRateChangeWritesTwiceOrThriceThenRestarts) {
    struct Case {
        int rate;
        const char* fault;
        int writes;
        bool ok;
        uint8_t bits;
    };
    const Case cases[] = {
        {38400, "", 2, true, 0x80},
        {9600, "error@reader:N10#2", 3, true, 0x40},
        {115200, "error@reader:N10", 3, false, 0xC0},
        {57600, "", 2, true, 0x00},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rate);
        module.Faults().Clear();
        if (*k.fault != '\0')
            AddFault(k.fault);
        OpenAt(module.Reader().Speed());
        port->writes.clear();
        c->Reader().OpMode->OpModeFlags = 0x08;
        EXPECT_EQ(c->Reader().SetReaderBaudRate(k.rate), k.ok);
        EXPECT_EQ(CountFrames('N', 0x10), k.writes);
        EXPECT_EQ(CountFrames('N', 0x9D), k.ok ? 1 : 0);
        EXPECT_EQ(state->OpMode().OpModeFlags, 0x08 | k.bits);
        if (k.ok) {
            clock.Sleep(500);
            OpenAt(k.rate == 57600 ? 19200 : k.rate);
            EXPECT_TRUE(c->Reader().ReadModelName(false)); // the reader answers at the new speed
        }
    }
    module.Faults().Clear();
}

TEST_F(ReaderCommandsTest, BaudRateChangeNeedsAnOpenPort) {
    c->ClosePort();
    EXPECT_FALSE(c->Reader().SetReaderBaudRate(19200));
}

TEST_F(ReaderCommandsTest, ProgramModeTellsAckRefusalAndTimeOutApart) {
    c->SetDebugDisplay(true);
    EXPECT_TRUE(c->EnterProgramMode());
    EXPECT_TRUE(Contains(memo.lines, "ACK Recieve"));
    module.PowerCycle();
    clock.Sleep(500);

    AddFault("refuse-program-mode#1");
    EXPECT_FALSE(c->EnterProgramMode());
    EXPECT_TRUE(Contains(memo.lines, "Error"));

    AddFault("silence@reader:N9B#1");
    uint64_t before = clock.Elapsed();
    EXPECT_FALSE(c->EnterProgramMode());
    EXPECT_TRUE(Contains(memo.lines, "Time Over(10)"));
    EXPECT_GE(clock.Elapsed() - before, 1500u);
}

TEST_F(ReaderCommandsTest, ProgramModeNeverShowsTheAccessCode) {
    ShowEverything();
    ASSERT_TRUE(c->EnterProgramMode());
    const std::string digits = "271828182";
    const std::string hex = "32 37 31 38 32 38 31 38 32";
    for (const auto& line : memo.lines) {
        EXPECT_EQ(line.find(digits), std::string::npos) << line;
        EXPECT_EQ(line.find(hex), std::string::npos) << line;
    }
    EXPECT_TRUE(Contains(memo.lines, "ST_PROG_MODE: "));
    EXPECT_TRUE(c->TxDisplay()); // restored after the write
}

class ReaderWithoutAccessCode : public SimulatedReaderFixture {
protected:
    ReaderWithoutAccessCode()
        : SimulatedReaderFixture(DemoModule(), "/nonexistent/vx7update.ini") {}
};

TEST_F(ReaderWithoutAccessCode, ProgramModeSendsNothingAndSaysWhy) {
    OpenAt(19200);
    int writes = port->writeCount;
    EXPECT_FALSE(c->EnterProgramMode());
    EXPECT_EQ(port->writeCount, writes);
    ASSERT_FALSE(memo.lines.empty());
    EXPECT_EQ(memo.lines.back().rfind("NG: ", 0), 0u);
}

class InterfaceBoardTest : public SimulatedReaderFixture {
protected:
    static vx7sim::ModuleConfig WithBoard() {
        auto config = DemoModule();
        config.ifbPresent = true;
        return config;
    }
    InterfaceBoardTest() : SimulatedReaderFixture(WithBoard()) {}
};

TEST_F(InterfaceBoardTest, BoardCommands) {
    OpenAt(19200);
    EXPECT_TRUE(c->Reader().SetEsp32Uart(2, 0, 2));
    EXPECT_EQ(Writes().back(), TReaderProtocol::BuildReaderFrame('E', {0x04, 0x01, 0x02, 0x02}));
    EXPECT_TRUE(c->Reader().SetEsp32Uart(0, 0, 2));
    EXPECT_EQ(Writes().back(), TReaderProtocol::BuildReaderFrame('E', {0x04, 0x01, 0x00, 0x02}));
    EXPECT_TRUE(c->Reader().SetEsp32SystemMode());
    EXPECT_TRUE(c->Reader().ReadIfbRomVersion(false));
    EXPECT_EQ(c->Reader().RomVersionText, "IFB-1.020");
    EXPECT_TRUE(c->Reader().SendIfbRestart());
}

} // namespace
