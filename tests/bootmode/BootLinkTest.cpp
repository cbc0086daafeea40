#include "bootmode/NumberFormat.h"
#include "support/ControllerFixture.h"

#include <algorithm>

namespace {

using Bytes = std::vector<uint8_t>;

class BootLinkTest : public ControllerFixture {
protected:
    BootLinkTest() {
        port->AttachDevice("COM4", &scripted);
        controller->SetDebugDisplay(true);
        controller->SetTxDisplay(false);
        controller->SetRxDisplay(false);
        EXPECT_TRUE(controller->OpenPort(4));
    }
    // The scripted peer goes before the controller: close the line while both exist.
    ~BootLinkTest() override { controller->ClosePort(); }
    // Replies with the same bytes to every write.
    void AnswerAlways(const Bytes& reply) {
        scripted.script = [reply](InProcessComPort& line, const Bytes&) { line.SendToHost(reply); };
    }
    Bytes LastWrite() const { return port->writes.back(); }

    ScriptedPeer scripted;
};

// The checksum is the value that brings the sum of the bytes to zero modulo 256. The device frame
// adds up to 0x10F, whose low byte 0x0F gives 0xF1; the end frame adds up to 0x44C, which gives
// 0xB4. No bytes give 0.
TEST(BootChecksum, Examples) {
    const Bytes device{0x10, 0x04, 0x38, 0x61, 0x30, 0x32};
    EXPECT_EQ(TBootSession::BootChecksum(device.data(), device.size()), 0xF1);
    const Bytes end{0x50, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(TBootSession::BootChecksum(end.data(), end.size()), 0xB4);
    EXPECT_EQ(TBootSession::BootChecksum(nullptr, 0), 0x00);
}

TEST(NumberFormat, TwoDecimalPatterns) {
    EXPECT_EQ(FormatGroupedTwoDecimals(13.56f), "13.56");
    EXPECT_EQ(FormatGroupedTwoDecimals(1234.5), "1,234.50");
    EXPECT_EQ(FormatGroupedTwoDecimals(0.5), "0.50");
    EXPECT_EQ(FormatGroupedTwoDecimals(1234567.0), "1,234,567.00");
    EXPECT_EQ(FormatPlainTwoDecimals(100.0f), "100.00");
    // The plain pattern drops the zero before the point, where the grouped one above keeps it.
    EXPECT_EQ(FormatPlainTwoDecimals(0.5f), ".50");
    EXPECT_EQ(FormatPlainTwoDecimals(static_cast<float>(1356) / 100.0f), "13.56");
}

TEST_F(BootLinkTest, BitRateMatchingOnTheThirdZero) {
    int zeros = 0;
    scripted.script = [&](InProcessComPort& line, const Bytes& bytes) {
        if (bytes == Bytes{0x00} && ++zeros == 3)
            line.SendToHost({0x00}, 2);
        if (bytes == Bytes{0x55})
            line.SendToHost({0xE6}, 2);
    };
    EXPECT_TRUE(controller->Boot().MatchBitRate());
    EXPECT_EQ(port->AllWritten(), (Bytes{0x00, 0x00, 0x00, 0x55}));
}

TEST_F(BootLinkTest, BitRateMatchingFailures) {
    // 0xFF to 0x55, and a line that answers anything but 0x00 (dropped: the zeros go on to
    // their limit, and no 0x55 follows).
    scripted.script = [](InProcessComPort& line, const Bytes& bytes) {
        line.SendToHost({static_cast<uint8_t>(bytes[0] == 0x55 ? 0xFF : 0x00)});
    };
    EXPECT_FALSE(controller->Boot().MatchBitRate());
    port->writes.clear();
    AnswerAlways({0x01});
    EXPECT_FALSE(controller->Boot().MatchBitRate());
    EXPECT_EQ(port->AllWritten(), Bytes(30, 0x00));
    port->writes.clear();
    scripted.script = nullptr;
    EXPECT_FALSE(controller->Boot().MatchBitRate());
    EXPECT_EQ(port->AllWritten(), Bytes(30, 0x00));
}

TEST_F(BootLinkTest, ErrorReplyLogsItsCode) {
    AnswerAlways({0xC8, 0x11});
    EXPECT_FALSE(controller->Boot().BlankCheckUserArea());
    EXPECT_EQ(memo.lines, (std::vector<std::string>{"エラーコード: 11"}));
}

TEST_F(BootLinkTest, FramedRepliesWaitForTheirSizeAndCheckTheSum) {
    Bytes reply{0x35, 200};
    for (int i = 0; i < 200; ++i)
        reply.push_back(static_cast<uint8_t>(i));
    reply.push_back(TBootSession::BootChecksum(reply.data(), reply.size()));
    port->maxChunk = 50;
    AnswerAlways(reply);
    TBootSession::BootReplyBuffer buffer{};
    int length = 0;
    ASSERT_TRUE(controller->Boot().QueryUserArea(buffer, length));
    EXPECT_EQ(length, 203);

    reply.back() ^= 1;
    AnswerAlways(reply);
    buffer.fill(0);
    length = 0;
    EXPECT_FALSE(controller->Boot().QueryUserArea(buffer, length));
    EXPECT_EQ(length, 203);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), buffer.begin()));

    AnswerAlways({0x30, 0x01, 0x00, 0xCF});
    ASSERT_TRUE(controller->Boot().QuerySupportedDevices(buffer, length));
    EXPECT_EQ(length, 4);
}

TEST_F(BootLinkTest, WrongReplyCodeFailsAsSoonAsTwoBytesArrive) {
    AnswerAlways({0x31, 0x01, 0x00, 0xCE});
    TBootSession::BootReplyBuffer buffer{};
    int length = 0;
    uint64_t before = clock.Elapsed();
    EXPECT_FALSE(controller->Boot().QueryUserArea(buffer, length));
    EXPECT_LT(clock.Elapsed() - before, 100u);
    EXPECT_TRUE(memo.lines.empty());
}

TEST_F(BootLinkTest, MemoryReadFramesAndReplies) {
    Bytes reply{0x52, 0x00, 0x00, 0x01, 0x00};
    for (int i = 0; i < 256; ++i)
        reply.push_back(static_cast<uint8_t>(255 - i));
    reply.push_back(TBootSession::BootChecksum(reply.data(), reply.size()));
    AnswerAlways(reply);
    int length = 0;
    ASSERT_TRUE(controller->Boot().ReadMemory(1, 0xFFFC0000u, false, length, 256));
    EXPECT_EQ(LastWrite(),
              (Bytes{0x52, 0x09, 0x01, 0xFF, 0xFC, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0xA8}));
    EXPECT_EQ(length, 262);
    EXPECT_EQ(controller->Boot().ReplyArea[5], 255);
    ASSERT_TRUE(controller->Boot().ReadMemory(1, 0xFFFC0000u, true, length, 256));
    EXPECT_EQ(LastWrite().front(), 0xFF);
    EXPECT_EQ(LastWrite().back(), 0xFB);

    // An announced size that would not fit the reply area is refused and never taken.
    Bytes oversized{0x52, 0x00, 0x00, 0x10, 0x00};
    oversized.resize(oversized.size() + 0x1001, 0xAA);
    AnswerAlways(oversized);
    EXPECT_FALSE(controller->Boot().ReadMemory(1, 0xFFFC0000u, false, length, 256));
    EXPECT_EQ(LinkOf(*controller).RxCount(), static_cast<int>(oversized.size()));
}

TEST_F(BootLinkTest, LockBitStatusAndItsErrorForm) {
    AnswerAlways({0x40});
    uint8_t status = 0;
    ASSERT_TRUE(controller->Boot().ReadLockBitStatus(0xFFFEFFFFu, status));
    EXPECT_EQ(status, 0x40);
    EXPECT_EQ(LastWrite(), (Bytes{0x71, 0x04, 0x01, 0xFE, 0xFF, 0xFF, 0x8E}));
    AnswerAlways({0xF1, 0x2A});
    EXPECT_FALSE(controller->Boot().ReadLockBitStatus(0xFFFEFFFFu, status));
    EXPECT_EQ(status, 0x2A);
    EXPECT_EQ(memo.lines, (std::vector<std::string>{"エラーコード: 2A"}));
}

TEST_F(BootLinkTest, CommandFramesByteForByte) {
    AnswerAlways({0x06});
    EXPECT_TRUE(controller->Boot().Program256(0xFFFFFFFFu, nullptr));
    EXPECT_EQ(LastWrite(), (Bytes{0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0xB4}));
    Bytes zeros(256, 0x00);
    EXPECT_TRUE(controller->Boot().Program256(0xFFFC0000u, zeros.data()));
    ASSERT_EQ(LastWrite().size(), 262u);
    EXPECT_EQ(LastWrite().back(), 0xB5);
    EXPECT_TRUE(controller->Boot().EraseBlock(0xFF));
    EXPECT_EQ(LastWrite(), (Bytes{0x58, 0x01, 0xFF, 0xA8}));
    EXPECT_TRUE(controller->Boot().SelectClockMode(0));
    EXPECT_EQ(LastWrite(), (Bytes{0x11, 0x01, 0x00, 0xEE}));
    controller->SetDeviceProfile(kCpuRX630, 11);
    EXPECT_TRUE(controller->Boot().SelectDevice({'8', 'a', '0', '2'}));
    EXPECT_EQ(LastWrite(), (Bytes{0x10, 0x04, 0x38, 0x61, 0x30, 0x32, 0xF1}));
    AnswerAlways({0x46});
    EXPECT_FALSE(controller->Boot().SelectDevice({'8', 'a', '0', '2'}));
    controller->SetDeviceProfile(kCpuRX231, 11);
    EXPECT_TRUE(controller->Boot().SelectDevice({'8', 'a', '0', '2'}));
}

TEST_F(BootLinkTest, NewBitRateWithoutItsAcknowledgementSendsNoConfirmation) {
    uint64_t before = clock.Elapsed();
    EXPECT_FALSE(controller->Boot().SelectNewBitRate(192, 1356, 4, 2));
    EXPECT_GE(clock.Elapsed() - before, 1100u);
    EXPECT_EQ(port->writes.size(), 1u);
    EXPECT_EQ(LastWrite(), (Bytes{0x3F, 0x07, 0x00, 0xC0, 0x05, 0x4C, 0x02, 0x04, 0x02, 0xA1}));
    AnswerAlways({0x06});
    EXPECT_TRUE(controller->Boot().SelectNewBitRate(192, 0, 2, 1));
    EXPECT_EQ(port->writes[1], (Bytes{0x3F, 0x07, 0x00, 0xC0, 0x00, 0x00, 0x02, 0x02, 0x01, 0xF5}));
    EXPECT_EQ(LastWrite(), Bytes{0x06});
}

TEST_F(BootLinkTest, ProgramEraseStateDependsOnTheCpu) {
    uint8_t status = 0;
    AnswerAlways({0x26});
    EXPECT_FALSE(controller->Boot().EnterProgramEraseState(status)); // RX231 wants 0x06
    EXPECT_EQ(status, 0x26);
    AnswerAlways({0x16});
    EXPECT_TRUE(controller->Boot().EnterProgramEraseState(status));
    controller->SetDeviceProfile(kCpuRX63T, 11);
    EXPECT_TRUE(controller->Boot().EnterProgramEraseState(status));
    AnswerAlways({0x26});
    EXPECT_TRUE(controller->Boot().EnterProgramEraseState(status));
    AnswerAlways({0x06});
    EXPECT_FALSE(controller->Boot().EnterProgramEraseState(status));
}

TEST_F(BootLinkTest, DeviceCrcIsComparedWithTheImage) {
    AnswerAlways({0x9F, 0x12, 0x34});
    EXPECT_EQ(controller->Boot().CompareDeviceCrc(),
              controller->Image().ComputeImageCrc() == 0x1234);
    EXPECT_EQ(memo.lines, (std::vector<std::string>{"CRC Data: 0x1234"}));
    uint16_t crc = controller->Image().ComputeImageCrc();
    AnswerAlways({0x9F, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
    EXPECT_TRUE(controller->Boot().CompareDeviceCrc());
    AnswerAlways({0x9E, 0x12, 0x34});
    EXPECT_FALSE(controller->Boot().CompareDeviceCrc());
}

} // namespace
