#pragma once

// A pseudo-terminal reached as COM5 through a ports folder, the way the simulator is, for
// the system's serial port under each real clock.
#include "platform/SystemComPort.h"
#include "support/ControllerFixture.h"
#include "support/TestFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// The system's port, served by the clock's message pump.
template <typename ClockType> struct ServedSystemPort {
    using Clock = ClockType;
    static std::unique_ptr<TComPort> MakePort(const std::string& portsDir, Clock& clock) {
        auto port = std::make_unique<SystemComPort>(portsDir);
        clock.Serve(port.get());
        return port;
    }
};

template <typename Line> class PtyLine : public ::testing::Test {
protected:
    void SetUp() override {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        portsDir = TestFolder("vx7pty");
        std::filesystem::create_symlink(::ptsname(master), portsDir / "com5");
        controller = std::make_unique<TFlashWrRXCont>(Line::MakePort(portsDir.string(), clock),
                                                      clock, ui, &memo, TEnvSettings{});
    }
    void TearDown() override {
        controller.reset();
        ::close(master);
        std::filesystem::remove_all(portsDir);
    }

    std::vector<uint8_t> ReadMaster(size_t count) {
        std::vector<uint8_t> got;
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
    std::filesystem::path portsDir;
    typename Line::Clock clock;
    RecordingUi ui;
    MemoryLogSink memo;
    std::unique_ptr<TFlashWrRXCont> controller;
};

TYPED_TEST_SUITE_P(PtyLine);

TYPED_TEST_P(PtyLine, BytesGoOutBeforeSendReturnsAndRepliesArriveWhilePumping) {
    ::fcntl(this->master, F_SETFL, ::fcntl(this->master, F_GETFL) | O_NONBLOCK);
    ASSERT_TRUE(this->controller->OpenPort(5))
        << (this->ui.messages.empty() ? "" : this->ui.messages[0]);
    EXPECT_TRUE(this->ui.messages.empty()); // modem lines a pty lacks are no failure
    const uint8_t command[] = {0x02, 0x00, 0x4E, 0x01, 0x9D, 0x03, 0xF1, 0x0D};
    EXPECT_EQ(LinkOf(*this->controller).SendBytes(command, sizeof command, true), 8);
    EXPECT_EQ(this->ReadMaster(8), std::vector<uint8_t>(command, command + 8));

    const uint8_t reply[] = {0x02, 0x00, 0x30, 0x00, 0x03, 0x35, 0x0D};
    ASSERT_EQ(::write(this->master, reply, sizeof reply), 7);
    ASSERT_TRUE(LinkOf(*this->controller).WaitForRx(7, 2000));
    std::vector<uint8_t> got;
    while (LinkOf(*this->controller).RxCount() > 0)
        got.push_back(LinkOf(*this->controller).RxGetByte());
    EXPECT_EQ(got, std::vector<uint8_t>(reply, reply + 7));

    // Outside a reply wait, bytes arrive when messages are pumped (bit-rate matching
    // sleeps, pumps and looks at the ring).
    ASSERT_EQ(::write(this->master, reply, 1), 1);
    for (int i = 0; i < 200 && LinkOf(*this->controller).RxCount() == 0; ++i) {
        this->clock.Sleep(5);
        this->clock.ProcessMessages();
    }
    EXPECT_EQ(LinkOf(*this->controller).RxCount(), 1);
}

TYPED_TEST_P(PtyLine, UnknownPortShowsTheOpenMessage) {
    EXPECT_FALSE(this->controller->OpenPort(250));
    ASSERT_EQ(this->ui.messages.size(), 1u);
    EXPECT_EQ(this->ui.messages[0].rfind("COM250がオープン出来ません!!", 0), 0u);
}

TYPED_TEST_P(PtyLine, HangUpClosesThePortAndTheWaitTimesOut) {
    ASSERT_TRUE(this->controller->OpenPort(5));
    ::close(this->master);
    this->master = ::open("/dev/null", O_RDONLY); // keep TearDown's close harmless
    EXPECT_FALSE(LinkOf(*this->controller).WaitForRx(1, 300));
    EXPECT_FALSE(this->controller->PortOpen());
}

REGISTER_TYPED_TEST_SUITE_P(PtyLine, BytesGoOutBeforeSendReturnsAndRepliesArriveWhilePumping,
                            UnknownPortShowsTheOpenMessage, HangUpClosesThePortAndTheWaitTimesOut);
