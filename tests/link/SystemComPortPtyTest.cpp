#include "link/SystemClockPump.h"
#include "support/PtyLine.h"

#include <termios.h>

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
        controller->CommX1->SetBaudRate(c.rate);
        termios line{};
        ASSERT_EQ(::tcgetattr(master, &line), 0);
        EXPECT_EQ(::cfgetospeed(&line), c.speed) << c.rate;
        EXPECT_EQ(::cfgetispeed(&line), c.speed) << c.rate;
        EXPECT_EQ(line.c_cflag & CSIZE, tcflag_t(CS8));
    }
    EXPECT_TRUE(controller->CommX1->Connected());
    const uint8_t byte = 0x55;
    EXPECT_EQ(controller->SendBytes(&byte, 1, true), 1);
    EXPECT_EQ(ReadMaster(1), std::vector<uint8_t>{0x55});

    EXPECT_THROW(controller->CommX1->SetBaudRate(12345), EComPort);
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
