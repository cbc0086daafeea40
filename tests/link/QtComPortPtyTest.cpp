/*
 * Runs the controller with the Qt port and clock over a real pseudo-terminal. The test holds the
 * master side and plays the device, while the controller opens the other side as COM5 through a
 * link in a temporary folder. Time is real here, so waits have limits and the checks on duration
 * are lower bounds.
 */
#include "link/QtClockPump.h"
#include "link/QtComPort.h"
#include "support/ControllerFixture.h"

#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// A pseudo-terminal reached as COM5 through a ports folder, the way the simulator is.
class PtyLine : public ::testing::Test {
protected:
    void SetUp() override {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        // Access has to be granted and the other side unlocked before anything can open the path
        // that ptsname returns.
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        portsDir = fs::temp_directory_path() / ("vx7pty-" + std::to_string(::getpid()));
        fs::remove_all(portsDir);
        fs::create_directories(portsDir);
        fs::create_symlink(::ptsname(master), portsDir / "com5");
        auto port = std::make_unique<QtComPort>(portsDir.string());
        controller =
            std::make_unique<TFlashWrRXCont>(std::move(port), clock, ui, &memo, TEnvSettings{});
    }
    void TearDown() override {
        // The controller, and with it the port, goes while the master is still open, so the port
        // does not meet a hang-up on its way out.
        controller.reset();
        ::close(master);
        fs::remove_all(portsDir);
    }

    std::vector<uint8_t> ReadMaster(size_t count) {
        std::vector<uint8_t> got;
        // Tries up to 200 times with 5 ms between empty reads, about one second in all, and may
        // return fewer bytes than asked. The master must be non-blocking, or a read without data
        // would never come back.
        for (int tries = 0; tries < 200 && got.size() < count; ++tries) {
            uint8_t buffer[64];
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0)
                got.insert(got.end(), buffer, buffer + n);
            else
                ::usleep(5000);
        }
        return got;
    }

    int master = -1;
    fs::path portsDir;
    QtClockPump clock;
    RecordingUi ui;
    MemoryLogSink memo;
    std::unique_ptr<TFlashWrRXCont> controller;
};

TEST_F(PtyLine, BytesGoOutBeforeSendReturnsAndRepliesArriveWhilePumping) {
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ASSERT_TRUE(controller->OpenPort(5)) << (ui.messages.empty() ? "" : ui.messages[0]);
    EXPECT_TRUE(ui.messages.empty()); // modem lines a pty lacks are no failure
    const uint8_t command[] = {0x02, 0x00, 0x4E, 0x01, 0x9D, 0x03, 0xF1, 0x0D};
    EXPECT_EQ(controller->SendBytes(command, sizeof command, true), 8);
    EXPECT_EQ(ReadMaster(8), std::vector<uint8_t>(command, command + 8));

    const uint8_t reply[] = {0x02, 0x00, 0x30, 0x00, 0x03, 0x35, 0x0D};
    ASSERT_EQ(::write(master, reply, sizeof reply), 7);
    // The reply is already written, but it enters the ring only while this wait pumps events.
    ASSERT_TRUE(controller->WaitForRx(7, 2000));
    std::vector<uint8_t> got;
    while (controller->RxCount() > 0)
        got.push_back(controller->RxGetByte());
    EXPECT_EQ(got, std::vector<uint8_t>(reply, reply + 7));
}

// A fixed pause keeps windows alive: timers and paint events run, for the whole pause.
TEST_F(PtyLine, SleepKeepsWindowsPainting) {
    QWidget window;
    window.resize(100, 100);
    window.show();
    QCoreApplication::processEvents();
    int timersRan = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++timersRan;
        window.update();
    });
    ticker.start(20);
    // The tick values are unsigned, so their difference stays right even if the counter wraps
    // during the pause.
    uint32_t start = clock.GetTickCount();
    clock.Sleep(300);
    EXPECT_GE(clock.GetTickCount() - start, 300u);
    // A 20 ms timer could fire about 15 times in 300 ms. Asking for 5 leaves room for a slow
    // machine and still fails if the pause blocks the event loop.
    EXPECT_GE(timersRan, 5);
}

TEST_F(PtyLine, UnknownPortShowsTheOpenMessage) {
    // The folder holds only com5 and the fixed numbering ends at 96, so 250 leads to no device.
    EXPECT_FALSE(controller->OpenPort(250));
    ASSERT_EQ(ui.messages.size(), 1u);
    // Finding the text at position 0 makes this a prefix check, which leaves whatever follows in
    // the message open.
    EXPECT_EQ(ui.messages[0].rfind("COM250がオープン出来ません!!", 0), 0u);
}

TEST_F(PtyLine, HangUpClosesThePortAndTheWaitTimesOut) {
    ASSERT_TRUE(controller->OpenPort(5));
    ::close(master);
    master = ::open("/dev/null", O_RDONLY); // keep TearDown's close harmless
    // Closing the master hangs up the line. The port notices this during the wait and closes
    // itself, while the wait ends with false instead of an exception.
    EXPECT_FALSE(controller->WaitForRx(1, 300));
    EXPECT_FALSE(controller->CommX1->Connected());
}

} // namespace
