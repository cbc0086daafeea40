/*
 * Checks the simulated port and the virtual clock that the link tests rely on. A write reaches the
 * attached peer at once, while bytes for the host wait for their due time and are handed over
 * through OnRxChar when the clock pumps. Sleeping moves the time without delivering anything, so
 * both steps are needed, in that order.
 */
#include "support/ControllerFixture.h"

namespace {

// Records what the host wrote and the speed in force at the last write. It sends no answer; the
// tests queue the bytes for the host themselves.
class LinePeer : public SerialPeer {
public:
    void OnHostBytes(InProcessComPort&, const uint8_t* data, size_t count,
                     const LineSettings& settings) override {
        received.insert(received.end(), data, data + count);
        lastBaud = settings.baudRate;
    }
    std::vector<uint8_t> received;
    int lastBaud = 0;
};

struct Receiver {
    explicit Receiver(InProcessComPort& port) {
        // The handler keeps the addresses of this object and of the port, so a Receiver must not
        // be copied or destroyed while the port may still raise the event.
        port.OnRxChar = [this, &port](int count) {
            std::vector<uint8_t> chunk(static_cast<size_t>(count));
            // Cut to the number of bytes really read, so a short read leaves no zeros at the end
            // of the chunk.
            chunk.resize(static_cast<size_t>(port.Read(chunk.data(), count)));
            chunks.push_back(chunk);
        };
    }
    std::vector<std::vector<uint8_t>> chunks;
};

TEST(InProcessComPort, BytesBecomeReadableWhenDueAndInOrder) {
    VirtualClockPump clock;
    InProcessComPort port(clock);
    LinePeer peer;
    port.AttachDevice("COM2", &peer);
    port.SetPort("COM2");
    port.SetBaudRate(115200);
    port.Open();
    Receiver receiver(port);

    const uint8_t hello[] = {'h', 'i'};
    EXPECT_EQ(port.Write(hello, 2), 2);
    EXPECT_EQ(peer.received, (std::vector<uint8_t>{'h', 'i'}));
    EXPECT_EQ(peer.lastBaud, 115200);

    port.SendToHost({1, 2}, 50);
    port.SendToHost({3}, 10); // queued behind the earlier bytes, never ahead of them
    // The byte 3 would be due after 10 ms but waits behind 1 and 2, which are due at 50. At 40 ms
    // nothing may arrive; at 50 all three come as one chunk.
    clock.Sleep(40);
    clock.ProcessMessages();
    EXPECT_TRUE(receiver.chunks.empty());
    clock.Sleep(10);
    clock.ProcessMessages();
    EXPECT_EQ(receiver.chunks, (std::vector<std::vector<uint8_t>>{{1, 2, 3}}));
}

TEST(InProcessComPort, TestControlsForFailures) {
    VirtualClockPump clock;
    InProcessComPort port(clock);
    port.AttachDevice("COM2", nullptr);
    port.SetPort("COM5");
    EXPECT_THROW(port.Open(), EComPort);
    port.SetPort("COM2");
    // Applies to the next attempt only, so the open after the failing one succeeds although
    // nothing is reset.
    port.failOpenCount = 1;
    EXPECT_THROW(port.Open(), EComPort);
    port.Open();
    EXPECT_TRUE(port.Connected());
    port.failWriteNumber = 2;
    const uint8_t byte = 0;
    EXPECT_EQ(port.Write(&byte, 1), 1);
    EXPECT_THROW(port.Write(&byte, 1), EComPort);
    port.Close();
    EXPECT_THROW(port.Write(&byte, 1), EComPort);
}

TEST(InProcessComPort, ADetachedDeviceStopsAnsweringAndCannotBeOpened) {
    VirtualClockPump clock;
    InProcessComPort port(clock);
    LinePeer peer;
    port.AttachDevice("COM2", &peer);
    port.SetPort("COM2");
    port.Open();
    Receiver receiver(port);
    port.SendToHost({9}, 100);
    // Detaching also discards the byte that is still on its way. The open port is not closed by
    // it, hence the explicit Close before the new attempt.
    port.DetachDevice("COM2");
    clock.Sleep(200);
    clock.ProcessMessages();
    EXPECT_TRUE(receiver.chunks.empty());
    port.Close();
    EXPECT_THROW(port.Open(), EComPort);
}

TEST(InProcessComPort, BytesAreHeardOnlyAtTheSpeedTheyWereSentAtAsTheyArrive) {
    VirtualClockPump clock;
    InProcessComPort port(clock);
    LinePeer peer;
    port.AttachDevice("COM2", &peer);
    port.SetPort("COM2");
    port.SetBaudRate(19200);
    port.Open();
    Receiver receiver(port);
    auto pump = [&](uint32_t ms) {
        clock.Sleep(ms);
        clock.ProcessMessages();
    };

    port.SendToHost({1}, 10, 19200);
    port.SendToHost({2}, 10, 115200);
    port.SendToHost({3}, 10); // a peer that names no speed is heard at any
    pump(10);
    // The byte 2 was sent at 115200 while the port listens at 19200, so it is dropped and counted
    // as unheard; its neighbours still arrive.
    EXPECT_EQ(receiver.chunks, (std::vector<std::vector<uint8_t>>{{1, 3}}));
    EXPECT_EQ(port.unheardBytes, 1u);

    // Arrived at 19200 before the switch: kept, although nobody pumped in between.
    port.SendToHost({4}, 10, 19200);
    clock.Sleep(10);
    // The sleep has already made byte 4 due, so it is judged by the old speed. Byte 5 becomes due
    // after the switch and is judged by the new one.
    port.SetBaudRate(115200);
    // Still on its way at the switch: lost.
    port.SendToHost({5}, 10, 19200);
    pump(10);
    EXPECT_EQ(receiver.chunks.back(), std::vector<uint8_t>{4});
    EXPECT_EQ(port.unheardBytes, 2u);
    port.SendToHost({6}, 10, 115200);
    pump(10);
    EXPECT_EQ(receiver.chunks.back(), std::vector<uint8_t>{6});
    EXPECT_EQ(port.unheardBytes, 2u);
}

TEST(VirtualClockPump, ScheduledTasksRunAtTheFirstPumpWhenDue) {
    // Starts 16 ms before the counter wraps: 15 ms later it stands at 0xFFFFFFFF, and 5 ms after
    // that at 4. The tasks are scheduled in reverse so that due time, not registration, has to
    // decide the order.
    VirtualClockPump clock(0xFFFFFFF0u);
    std::vector<int> ran;
    clock.Schedule(20, [&] { ran.push_back(2); });
    clock.Schedule(10, [&] { ran.push_back(1); });
    clock.Sleep(15);
    EXPECT_TRUE(ran.empty()); // sleeping alone runs nothing
    clock.ProcessMessages();
    EXPECT_EQ(ran, (std::vector<int>{1}));
    clock.Sleep(5);
    clock.ProcessMessages();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(clock.GetTickCount(), 0x4u); // wrapped
    EXPECT_EQ(clock.Elapsed(), 20u);
}

} // namespace
