#include "sim/PtyHost.h"
#include "sim/SimHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

// The simulator served on a pseudo-terminal in real time, as vx7sim serves it, with the
// test as the host on the pty's other end, speaking raw bytes at the speeds it sets.
class PtyHostLine : public ::testing::Test {
protected:
    static constexpr uint32_t kAnswerMs = 300;

    static vx7sim::ModuleConfig BrokenModule() {
        vx7sim::ModuleConfig config = SimHarness::DefaultConfig();
        config.startInBootMode = true; // the loader answers at once, no reader in between
        config.matchAfterZeros = 1;
        // Slow enough answers that the host can move to another speed while one is on
        // its way, after the module has heard the command at the speed it was sent at.
        config.timing.command = kAnswerMs;
        return config;
    }

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(host.Open(error)) << error;
        server = std::thread([this] { host.Run(stop); });
        line = ::open(host.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(line, 0);
        termios settings{};
        ASSERT_EQ(::tcgetattr(line, &settings), 0);
        ::cfmakeraw(&settings);
        ::tcsetattr(line, TCSANOW, &settings);
        SetSpeed(B19200);
    }

    void TearDown() override {
        if (line >= 0)
            ::close(line);
        stop = true;
        if (server.joinable())
            server.join();
    }

    void SetSpeed(speed_t speed) {
        termios settings{};
        ASSERT_EQ(::tcgetattr(line, &settings), 0);
        ::cfsetispeed(&settings, speed);
        ::cfsetospeed(&settings, speed);
        ASSERT_EQ(::tcsetattr(line, TCSANOW, &settings), 0);
    }

    void Write(const Bytes& bytes) {
        ASSERT_EQ(::write(line, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What arrives within the limit, up to count bytes.
    Bytes Read(size_t count, int limitMs = 1000) {
        Bytes got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd fd{line, POLLIN, 0};
            if (::poll(&fd, 1, 10) > 0) {
                uint8_t buffer[64];
                ssize_t n = ::read(line, buffer, sizeof buffer);
                if (n > 0)
                    got.insert(got.end(), buffer, buffer + n);
            }
        }
        return got;
    }

    Bytes Exchange(const Bytes& bytes, size_t count) {
        Write(bytes);
        return Read(count);
    }

    // Writes the bytes and moves the port to another speed while the answer is on its way.
    Bytes SwitchBeforeTheAnswer(const Bytes& bytes, speed_t speed) {
        Write(bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerMs / 3));
        SetSpeed(speed);
        return Read(1);
    }

    // Bit-rate matching and the RX231's device selection at 19200.
    void MatchAndSelectDevice() {
        ASSERT_EQ(Exchange({0x00}, 1), Bytes{0x00});
        ASSERT_EQ(Exchange({0x55}, 1), Bytes{0xE6});
        ASSERT_EQ(Exchange(SimHarness::WithSum({0x10, 0x04, '8', 'a', '0', '2'}), 1), Bytes{0x46});
    }

    // 115200 bit/s for an RX231 (rate 1152, no input frequency, ratios 2 and 1).
    static Bytes NewRateFrame() {
        return SimHarness::WithSum({0x3F, 0x07, 0x04, 0x80, 0x00, 0x00, 0x02, 0x02, 0x01});
    }

    // The new rate acknowledged at 19200, the port moved on, the rate confirmed at 115200.
    void StartSessionAt115200() {
        MatchAndSelectDevice();
        ASSERT_EQ(Exchange(NewRateFrame(), 1), Bytes{0x06});
        SetSpeed(B115200);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(Exchange({0x06}, 1), Bytes{0x06});
    }

    vx7sim::SimulatedModule module{BrokenModule()};
    vx7sim::PtyHost host{module, false};
    volatile bool stop = false;
    std::thread server;
    int line = -1;
};

TEST_F(PtyHostLine, TheSessionSpeedWorksWhenEachSwitchWaitsForItsReply) {
    StartSessionAt115200();
    EXPECT_EQ(Exchange({0x40}, 1), Bytes{0x06});
    EXPECT_EQ(Exchange({0x9D}, 1), Bytes{0x9D});
}

TEST_F(PtyHostLine, ASwitchBeforeTheAcknowledgementHearsNothing) {
    MatchAndSelectDevice();
    EXPECT_TRUE(SwitchBeforeTheAnswer(NewRateFrame(), B115200).empty());
}

TEST_F(PtyHostLine, AConfirmationAtTheOldSpeedIsNotHeard) {
    MatchAndSelectDevice();
    ASSERT_EQ(Exchange(NewRateFrame(), 1), Bytes{0x06});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Exchange({0x06}, 1).empty()); // the port stayed at 19200
}

TEST_F(PtyHostLine, GoingBackBeforeTheReplyToLeaveHearsNothing) {
    StartSessionAt115200();
    EXPECT_TRUE(SwitchBeforeTheAnswer({0x9D}, B19200).empty());
}

} // namespace
