/*
 * Tests the controller's serial link against a simulated port and a simulated clock, so that time
 * passes without real waiting. Bytes given to SendToHost, or a reply set on peer, reach the
 * receive ring once the clock pumps messages, and a test has to pump or wait before it counts or
 * reads them. The cases cover opening and closing, sending with and without a clear, the wrap of
 * the ring, timeouts across the wrap of the tick counter and the rules for writing log lines.
 */
#include "support/ControllerFixture.h"

#include <tuple>

namespace {

// Empties the ring but does not pump messages, so it returns just what has already arrived. Wait
// for the full reply first.
std::vector<uint8_t> Drain(TFlashWrRXCont& c) {
    std::vector<uint8_t> out;
    while (LinkOf(c).RxCount() > 0)
        out.push_back(LinkOf(c).RxGetByte());
    return out;
}

class LinkTest : public ControllerFixture {};

TEST_F(LinkTest, ConstructionAppliesSettingsAndTurnsPortZeroIntoOne) {
    TEnvSettings settings;
    settings.Port = 0;
    settings.BaudRate = 38400;
    settings.ParityBits = 2;
    settings.FlowCont = 2;
    auto owned = std::make_unique<InProcessComPort>(clock);
    // The controller takes ownership of the port, so this plain pointer is kept to inspect it. It
    // is valid as long as c lives.
    InProcessComPort* raw = owned.get();
    TFlashWrRXCont c(std::move(owned), clock, ui, &memo, settings);
    EXPECT_EQ(c.EnvSettings().Port, 1);
    EXPECT_EQ(raw->Port(), "COM1");
    EXPECT_EQ(raw->BaudRate(), 38400);
    EXPECT_EQ(raw->Parity(), TParityBits::Even);
    EXPECT_EQ(raw->FlowControl(), TFlowControl::Software);
    EXPECT_FALSE(raw->Connected());
    EXPECT_FALSE(c.ReaderReady());
    EXPECT_FALSE(c.RewriteMode());
    EXPECT_TRUE(c.TxDisplay());
    EXPECT_TRUE(c.RxDisplay());
    EXPECT_FALSE(c.DebugDisplay());
}

// A value other than 1 or 2 switches flow control off instead of failing. SetEnvSettings stores
// the value, and ApplyPortSettings is called to bring it to the port.
TEST_F(LinkTest, FlowControlSettingMapsOnlyOneAndTwo) {
    const std::tuple<int, TFlowControl> cases[] = {{0, TFlowControl::None},
                                                   {1, TFlowControl::Hardware},
                                                   {2, TFlowControl::Software},
                                                   {3, TFlowControl::None},
                                                   {-1, TFlowControl::None}};
    for (auto [setting, expected] : cases) {
        TEnvSettings env = controller->EnvSettings();
        env.FlowCont = setting;
        controller->SetEnvSettings(env);
        controller->ApplyPortSettings();
        EXPECT_EQ(LinkOf(*controller).CommX1->FlowControl(), expected) << setting;
    }
}

TEST_F(LinkTest, OpenPortRaisesModemLinesAndEmptiesTheRing) {
    ASSERT_TRUE(controller->OpenPort(3));
    EXPECT_EQ(LinkOf(*controller).RxCount(), 0);
    EXPECT_EQ(port->Port(), "COM3");
    EXPECT_TRUE(port->rts);
    EXPECT_TRUE(port->dtr);
    EXPECT_TRUE(ui.messages.empty());
    // Reopening closes first, opens again and forgets what the old line left unread.
    port->SendToHost({1, 2, 3, 4, 5});
    clock.ProcessMessages();
    // Proves that the five bytes are in the ring, so the 0 after reopening is the result of a
    // clear.
    ASSERT_EQ(LinkOf(*controller).RxCount(), 5);
    ASSERT_TRUE(controller->OpenPort(3));
    EXPECT_EQ(LinkOf(*controller).RxCount(), 0);
    EXPECT_EQ(port->openCount, 2);
}

TEST_F(LinkTest, OpenPortOnMissingPortShowsTheMessageAndFails) {
    EXPECT_FALSE(controller->OpenPort(9));
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0],
              "COM9がオープン出来ません!!\n\n  ポートを及びパラメータ設定を再確認してください。");
    EXPECT_FALSE(port->Connected());
    EXPECT_EQ(LinkOf(*controller).RxCount(), 0);
    // The system's reason goes to the log with the debug display only.
    EXPECT_TRUE(memo.lines.empty());
    // The same failure is repeated with the flag on; now the system's text is logged in addition
    // to the message.
    controller->SetDebugDisplay(true);
    EXPECT_FALSE(controller->OpenPort(9));
    EXPECT_EQ(memo.lines, std::vector<std::string>{"No such port COM9"});
}

// A port that exists but may not be opened by this user, or that another program holds:
// the usual message, then one line with the cause and its remedy.
TEST_F(LinkTest, OpenFailureNamesAKnownCauseAndItsRemedy) {
    const std::string usual =
        "COM3がオープン出来ません!!\n\n  ポートを及びパラメータ設定を再確認してください。";
    struct Case {
        EComPort::Cause cause;
        std::string message;
    } cases[] = {
        {EComPort::Cause::Other, usual},
        {EComPort::Cause::AccessDenied,
         usual + "\nCOM3 (/dev/sim-COM3) を開く権限がありません。グループ dialout に参加し（sudo "
                 "usermod -aG dialout ユーザー名）、ログインし直してください。"},
        {EComPort::Cause::InUse,
         usual + "\nCOM3 (/dev/sim-COM3) は他のプログラムが使用中です。そのプログラムを終了して"
                 "から、もう一度実行してください。"},
    };
    // The advice is joined to the usual text after a line break, so the user still gets one
    // message and not two.
    for (const auto& c : cases) {
        ui.messages.clear();
        port->failOpenCount = 1;
        port->failOpenCause = c.cause;
        EXPECT_FALSE(controller->OpenPort(3));
        ASSERT_EQ(ui.messages.size(), 1u);
        EXPECT_EQ(ui.messages[0], c.message);
    }
    // This error carries no group name, so the advice falls back to the group that owns the device
    // and leaves out the command.
    EComPort noGroup("denied", EComPort::Cause::AccessDenied, "/dev/ttyUSB0");
    EXPECT_EQ(OpenFailureAdvice("COM33", noGroup),
              "COM33 (/dev/ttyUSB0) を開く権限がありません。デバイスを所有するグループに参加し、"
              "ログインし直してください。");
}

// True does not mean that the port was opened again here: the name changes to COM4, but openCount
// stays at 1 because the old connection could not be closed.
TEST_F(LinkTest, OpenPortWhenTheOldPortWillNotCloseOnlyRenamesIt) {
    ASSERT_TRUE(controller->OpenPort(3));
    port->failClose = true;
    EXPECT_TRUE(controller->OpenPort(4));
    EXPECT_EQ(port->Port(), "COM4");
    EXPECT_EQ(port->openCount, 1);
    port->failClose = false;
}

// The error of the first close does not reach the caller, and the port can still be closed by a
// later call.
TEST_F(LinkTest, ClosePortIgnoresErrors) {
    ASSERT_TRUE(controller->OpenPort(3));
    port->failClose = true;
    controller->ClosePort();
    port->failClose = false;
    controller->ClosePort();
    EXPECT_FALSE(port->Connected());
}

TEST_F(LinkTest, SendBytesTraceReachesTheMemoOnlyWithBothFlags) {
    const uint8_t bytes[] = {0x02, 0x00, 0xAB};
    // tx flag, debug flag -> lines expected
    const std::tuple<bool, bool, bool> cases[] = {
        {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    ASSERT_TRUE(controller->OpenPort(3));
    for (auto [tx, debug, shown] : cases) {
        memo.Clear();
        controller->SetTxDisplay(tx);
        controller->SetDebugDisplay(debug);
        EXPECT_EQ(LinkOf(*controller).SendBytes(bytes, 3, false), 3);
        if (shown) {
            ASSERT_EQ(memo.lines.size(), 1u);
            EXPECT_EQ(memo.lines[0], "TX: 02 00 AB ");
        } else {
            EXPECT_TRUE(memo.lines.empty()) << tx << debug;
        }
    }
    // Four rounds of three bytes: the flags decide about the trace and have no influence on what
    // is sent.
    EXPECT_EQ(port->AllWritten().size(), 12u);
}

// Closing leaves the seven unread bytes in the ring. SendBytes with its last argument true clears
// them even though it then finds the port closed and returns 0.
TEST_F(LinkTest, SendBytesOnClosedPortWritesAndTracesNothing) {
    ASSERT_TRUE(controller->OpenPort(3));
    port->SendToHost({1, 2, 3, 4, 5, 6, 7});
    clock.ProcessMessages();
    controller->ClosePort();
    ASSERT_EQ(LinkOf(*controller).RxCount(), 7);
    ShowEverything();
    const uint8_t byte = 0x55;
    EXPECT_EQ(LinkOf(*controller).SendBytes(&byte, 1, true), 0);
    EXPECT_EQ(LinkOf(*controller).RxCount(), 0); // the clear still happens
    EXPECT_TRUE(memo.lines.empty());
    EXPECT_EQ(port->writeCount, 0);
}

// The trace depends on a successful write, so the log does not show bytes that were not sent.
TEST_F(LinkTest, FailedWriteCountsAsNothingWritten) {
    ShowEverything();
    ASSERT_TRUE(controller->OpenPort(3));
    port->failWriteNumber = 1;
    const uint8_t byte = 0x55;
    EXPECT_EQ(LinkOf(*controller).SendBytes(&byte, 1, true), 0);
    EXPECT_TRUE(memo.lines.empty());
}

TEST_F(LinkTest, ReceivedBytesAreTracedAndKeptInOrder) {
    ShowEverything();
    peer.reply = {0x06, 0x10, 0xFF};
    ASSERT_TRUE(controller->OpenPort(3));
    const uint8_t cmd = 0x55;
    LinkOf(*controller).SendBytes(&cmd, 1, true);
    // The wait pumps messages until three bytes are in the ring. They arrive in one piece and so
    // give a single RX line.
    ASSERT_TRUE(LinkOf(*controller).WaitForRx(3, 1000));
    EXPECT_EQ(Drain(*controller), peer.reply);
    EXPECT_EQ(memo.lines, (std::vector<std::string>{"TX: 55 ", "RX: 06 10 FF "}));
}

TEST_F(LinkTest, RingIsEmptyAfterClearAndAfterSendWithClear) {
    ASSERT_TRUE(controller->OpenPort(3));
    port->SendToHost({1, 2, 3});
    clock.ProcessMessages();
    ASSERT_EQ(LinkOf(*controller).RxCount(), 3);
    controller->ClearInput();
    EXPECT_EQ(LinkOf(*controller).RxCount(), 0);

    port->SendToHost({4, 5});
    clock.ProcessMessages();
    const uint8_t cmd = 0x55;
    LinkOf(*controller).SendBytes(&cmd, 1, true);
    EXPECT_EQ(LinkOf(*controller).RxCount(), 0);
}

// The clear must come before the write. In the other order an immediate answer, as here with no
// delay, could be thrown away as old input.
TEST_F(LinkTest, BytesArrivingAfterTheClearBelongToTheReply) {
    ASSERT_TRUE(controller->OpenPort(3));
    peer.reply = {0x06};
    peer.delayMs = 0;
    const uint8_t cmd = 0x55;
    LinkOf(*controller).SendBytes(&cmd, 1, true);
    // The reply is already due before the wait starts pumping.
    ASSERT_TRUE(LinkOf(*controller).WaitForRx(1, 100));
    EXPECT_EQ(LinkOf(*controller).RxGetByte(), 0x06);
}

TEST_F(LinkTest, ReplyStraddlingTheRingEndIsReadInOrder) {
    ASSERT_TRUE(controller->OpenPort(3));
    // Three slots before the end of the ring, then a reply of seven bytes.
    port->SendToHost(std::vector<uint8_t>(TSerialLink::kRxBufferSize - 3, 0x5A));
    clock.ProcessMessages();
    // Skipping moves the read position up to the write position, three slots before the end. Of
    // the seven bytes 10, 11 and 12 fill those slots and 13 to 16 continue at slot 0, so RxPeek(3)
    // has to wrap to find 13.
    LinkOf(*controller).SkipRx(TSerialLink::kRxBufferSize - 3);
    ASSERT_EQ(LinkOf(*controller).RxCount(), 0);
    std::vector<uint8_t> reply{10, 11, 12, 13, 14, 15, 16};
    port->SendToHost(reply);
    clock.ProcessMessages();
    EXPECT_EQ(LinkOf(*controller).RxCount(), 7);
    EXPECT_EQ(LinkOf(*controller).RxPeek(3), 13);
    EXPECT_EQ(Drain(*controller), reply);
    EXPECT_EQ(LinkOf(*controller).RxCount(), 0);
}

TEST_F(LinkTest, ReadingTheLastSlotWrapsTheReadIndexToZero) {
    ASSERT_TRUE(controller->OpenPort(3));
    std::vector<uint8_t> run(TSerialLink::kRxBufferSize - 1, 0x5A);
    run.back() = 0xA5;
    port->SendToHost(run);
    clock.ProcessMessages();
    EXPECT_EQ(LinkOf(*controller).RxCount(), TSerialLink::kRxBufferSize - 1);
    // Leaves 0xA5 unread in the last slot but one. The next two bytes then go to the last slot and
    // to slot 0, so the three reads cross the end one step at a time.
    LinkOf(*controller).SkipRx(TSerialLink::kRxBufferSize - 2);
    EXPECT_EQ(LinkOf(*controller).RxCount(), 1);
    port->SendToHost({0x77, 0x78});
    clock.ProcessMessages();
    EXPECT_EQ(LinkOf(*controller).RxGetByte(), 0xA5);
    EXPECT_EQ(LinkOf(*controller).RxGetByte(), 0x77); // the ring's last slot
    EXPECT_EQ(LinkOf(*controller).RxGetByte(), 0x78); // and its first again
    EXPECT_EQ(LinkOf(*controller).RxCount(), 0);
}

TEST_F(LinkTest, ReplyDeliveredAByteAtATimeIsCollectedWhole) {
    ASSERT_TRUE(controller->OpenPort(3));
    // One byte per delivery means that the wait must go on until the full count is there and not
    // return at the first arrival.
    port->maxChunk = 1;
    std::vector<uint8_t> reply{0x81, 0x03, 0x01, 0x02, 0x03, 0x76};
    peer.reply = reply;
    const uint8_t cmd = 0x20;
    LinkOf(*controller).SendBytes(&cmd, 1, true);
    ASSERT_TRUE(LinkOf(*controller).WaitForRx(static_cast<int>(reply.size()), 1000));
    EXPECT_EQ(Drain(*controller), reply);
}

TEST_F(LinkTest, LineErrorsAreLoggedOnlyWithDebugDisplay) {
    ASSERT_TRUE(controller->OpenPort(3));
    port->RaiseLineError(ceFrame | ceOverrun);
    clock.ProcessMessages();
    EXPECT_TRUE(memo.lines.empty());
    controller->SetDebugDisplay(true);
    port->RaiseLineError(ceFrame | ceOverrun);
    clock.ProcessMessages();
    // Errors raised together are joined into one line, separated by a comma.
    EXPECT_EQ(memo.lines, (std::vector<std::string>{"Frame error, Overrun error"}));
}

// Letter case and leading zeros do not matter. Text after the digits is an error, so "COM1A" is
// not read as port 1.
TEST_F(LinkTest, PortNamesAndNumbers) {
    EXPECT_EQ(TSerialLink::PortNameOfNumber(1), "COM1");
    EXPECT_EQ(TSerialLink::PortNameOfNumber(12), "COM12");
    EXPECT_EQ(TSerialLink::PortNameOfNumber(255), "COM255");
    const std::tuple<const char*, int> good[] = {
        {"COM7", 7}, {"COM12", 12}, {"com3", 3}, {"COM007", 7}};
    for (auto [name, number] : good)
        EXPECT_EQ(TSerialLink::PortNumberOfName(name), number) << name;
    for (const char* bad : {"COMX", "COM", "", "COM1A", "COM 1"})
        EXPECT_THROW(TSerialLink::PortNumberOfName(bad), EConvertError) << bad;
}

class TimeoutTest : public ControllerFixture, public ::testing::WithParamInterface<uint32_t> {
protected:
    // The parameter is the tick count at which the clock starts. GetParam is static in googletest,
    // so it can be used here before the parameter base class is constructed.
    TimeoutTest() : ControllerFixture(GetParam()) {}
};

// Elapsed time is an unsigned 32-bit difference, which stays right across the wrap: from
// 0xFFFFFF00, 1000 ms later the counter shows 0x2E8, and 0x2E8 - 0xFFFFFF00 is 1000 again. The
// limit itself already counts as timed out.
TEST_P(TimeoutTest, TimedOutCountsModuloTheTickCounter) {
    LinkOf(*controller).StartTimeout();
    clock.Sleep(999);
    EXPECT_FALSE(LinkOf(*controller).TimedOut(1000));
    clock.Sleep(1);
    EXPECT_TRUE(LinkOf(*controller).TimedOut(1000));
}

TEST_P(TimeoutTest, SilentLineEndsTheWaitAtItsLimit) {
    ASSERT_TRUE(controller->OpenPort(3));
    uint64_t before = clock.Elapsed();
    EXPECT_FALSE(LinkOf(*controller).WaitForRx(1, 1000));
    // The wait ends exactly at the limit and not one step later. Elapsed is a 64-bit count, so the
    // wrap does not disturb this measurement.
    EXPECT_EQ(clock.Elapsed() - before, 1000u);
    EXPECT_FALSE(controller->IsWaiting());
}

// 256 ms before the counter wraps, right at the wrap, and far from it.
INSTANTIATE_TEST_SUITE_P(AcrossTheWrap, TimeoutTest,
                         ::testing::Values(0xFFFFFF00u, 0xFFFFFFFFu, 0u, 123456u));

// The last argument, false, keeps the timeout that the first wait started. The byte comes after
// 300 ms, so the second wait has 700 ms left and both together take 1000.
TEST_F(LinkTest, WaitsShareOneTimeoutAcrossPhases) {
    ASSERT_TRUE(controller->OpenPort(3));
    port->SendToHost({1}, 300);
    uint64_t before = clock.Elapsed();
    ASSERT_TRUE(LinkOf(*controller).WaitForRx(1, 1000));
    EXPECT_FALSE(LinkOf(*controller)
                     .WaitUntil([&] { return LinkOf(*controller).RxCount() >= 2; }, 1000, false));
    EXPECT_EQ(clock.Elapsed() - before, 1000u);
}

// A line is written if the debug flag, the second argument, or the force flag, the last one, is
// set. Without a sink the call does nothing, even when forced.
TEST(LogRule, ForcedAndDebugLines) {
    MemoryLogSink memo;
    WriteLogLine(&memo, false, "quiet", false);
    WriteLogLine(&memo, false, "forced", true);
    WriteLogLine(&memo, true, "debug", false);
    WriteLogLine(nullptr, true, "nowhere", true);
    EXPECT_EQ(memo.lines, (std::vector<std::string>{"forced", "debug"}));
}

TEST(LogRule, TheThousandAndFirstLineEmptiesTheMemoFirst) {
    MemoryLogSink memo;
    for (int i = 0; i < kLogLineLimit; ++i)
        WriteLogLine(&memo, false, "line " + std::to_string(i), true);
    EXPECT_EQ(memo.LineCount(), 1000);
    EXPECT_EQ(memo.lines.back(), "line 999");
    WriteLogLine(&memo, false, "line 1000", true);
    EXPECT_EQ(memo.lines, (std::vector<std::string>{"line 1000"}));
}

} // namespace
