#include "platform/SystemClockPump.h"
#include "sim/PtyLineSpeed.h"
#include "support/PtyLine.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <thread>

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(System, PtyLine, ServedSystemPort<SystemClockPump>);

using SystemPtyLine = PtyLine<ServedSystemPort<SystemClockPump>>;

// The speed is switched on the open port, as after the reader's or the boot program's
// acknowledgement of a new rate: the line takes it at once and stays open.
TEST_F(SystemPtyLine, SpeedSetOnTheOpenPortReachesTheLine) {
    ASSERT_TRUE(controller->OpenPort(5));
    const struct {
        int rate;
        speed_t speed;
    } cases[] = {{9600, B9600}, {38400, B38400}, {115200, B115200}, {19200, B19200}};
    for (const auto& c : cases) {
        controller->SetLineRate(c.rate);
        termios line{};
        ASSERT_EQ(::tcgetattr(master, &line), 0);
        EXPECT_EQ(::cfgetospeed(&line), c.speed) << c.rate;
        EXPECT_EQ(::cfgetispeed(&line), c.speed) << c.rate;
        EXPECT_EQ(line.c_cflag & CSIZE, tcflag_t(CS8));
    }
    EXPECT_TRUE(controller->PortOpen());
    const uint8_t byte = 0x55;
    EXPECT_EQ(LinkOf(*controller).SendBytes(&byte, 1, true), 1);
    EXPECT_EQ(ReadMaster(1), std::vector<uint8_t>{0x55});

    // A rate between the B-constants reaches the line as a number; no rate at all is refused.
    controller->SetLineRate(250000);
    EXPECT_EQ(vx7sim::PtyLineSpeed(master), 250000);
    EXPECT_THROW(controller->SetLineRate(0), EComPort);
}

// Another program that holds the port keeps it: the second open is refused as in use.
TEST_F(SystemPtyLine, PortHeldByAnotherOpenIsInUse) {
    ASSERT_TRUE(controller->OpenPort(5));
    SystemComPort second(portsDir.string());
    second.SetPort("COM5");
    try {
        second.Open();
        ADD_FAILURE() << "the held port opened a second time";
    } catch (const EComPort& error) {
        EXPECT_EQ(error.cause, EComPort::Cause::InUse) << error.what();
    }
    controller->ClosePort();
    EXPECT_NO_THROW(second.Open()); // released on close
}

// The exclusive mode keeps other programs out while the port is ours, and goes with our
// close: a pty outlives that close while its far end is open, and with the mode left on
// only root could open it again (a second run, the window after the console tool).
TEST_F(SystemPtyLine, ExclusiveModeLastsOnlyWhileThePortIsOpen) {
    // A normal user's open is refused while the mode is on; root's goes through and asks.
    auto exclusive = [this] {
        int fd = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            EXPECT_EQ(errno, EBUSY);
            return 1;
        }
        int on = -1;
        EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &on), 0);
        ::close(fd);
        return on;
    };
    ASSERT_TRUE(controller->OpenPort(5));
    EXPECT_EQ(exclusive(), 1);
    controller->ClosePort();
    EXPECT_EQ(exclusive(), 0);
}

// With VMIN and VTIME at 0 an empty read means "nothing yet", not a hang-up: here another
// reader of the same tty takes the bytes between our poll and our read, again and again.
TEST_F(SystemPtyLine, AnEmptyReadKeepsThePortOpen) {
    // Opened first: once the port is ours, in exclusive mode, only root could open it.
    int other = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(controller->OpenPort(5));
    std::atomic<bool> done{false};
    std::thread thief([&] {
        uint8_t taken[64];
        while (!done)
            (void)::read(other, taken, sizeof taken);
    });
    const uint8_t byte = 0x5A;
    for (int i = 0; i < 30000 && controller->PortOpen(); ++i) {
        ASSERT_EQ(::write(master, &byte, 1), 1);
        clock.ProcessMessages();
    }
    done = true;
    thief.join();
    ::close(other);
    EXPECT_TRUE(controller->PortOpen());
}

} // namespace

// The window's controller, and with it the port, goes before the clock does: pumping then
// must not reach the port that is gone (ASan would see it).
TEST(SystemClockPump, APortThatGoesAwayEndsItsService) {
    SystemClockPump clock;
    auto port = std::make_unique<SystemComPort>("/nonexistent");
    clock.Serve(port.get());
    port.reset();
    clock.ProcessMessages();
    SystemComPort outlives("/nonexistent");
    {
        SystemClockPump shortLived;
        shortLived.Serve(&outlives);
    }
    SystemClockPump next;
    next.Serve(&outlives); // the first clock's end left no stale link behind
    next.ProcessMessages();
}
