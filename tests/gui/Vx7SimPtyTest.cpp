#include "controller/FlashWrRXCont.h"
#include "gui/QtClockPump.h"
#include "platform/SystemComPort.h"
#include "sim/SimHarness.h"
#include "support/ControllerFixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// vx7sim as its own process on a pty, driven through the Qt serial backend in real time.
class Vx7SimProcess : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vx7sim-test-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        transcript = (dir / "transcript.txt").string();
        std::vector<std::string> args = {VX7SIM_PATH,
                                         "--port",
                                         "COM7",
                                         "--ports-dir",
                                         dir.string(),
                                         "--config",
                                         std::string(VX7_SOURCE_DIR) + "/config/vx7update-demo.ini",
                                         "--speed",
                                         "38400",
                                         "--transcript",
                                         transcript};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&child, VX7SIM_PATH, nullptr, nullptr, argv.data(), environ), 0);
        for (int i = 0; i < 200 && !fs::is_symlink(dir / "com7"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::is_symlink(dir / "com7"));
        auto port = std::make_unique<SystemComPort>(dir.string());
        clock.Serve(port.get());
        controller =
            std::make_unique<TFlashWrRXCont>(std::move(port), clock, ui, &memo, TEnvSettings{});
    }

    void TearDown() override {
        controller.reset();
        if (child > 0) {
            ::kill(child, SIGTERM);
            int status = 0;
            ::waitpid(child, &status, 0);
        }
        fs::remove_all(dir);
    }

    Bytes Exchange(const Bytes& bytes, int count, uint32_t limit = 1000) {
        LinkOf(*controller).SendBytes(bytes.data(), static_cast<int>(bytes.size()), true);
        LinkOf(*controller).WaitForRx(count, limit);
        Bytes got;
        while (LinkOf(*controller).RxCount() > 0)
            got.push_back(LinkOf(*controller).RxGetByte());
        return got;
    }

    bool Reopen(int baud) {
        controller->SetLineRate(baud);
        return controller->OpenPort(7);
    }

    fs::path dir;
    std::string transcript;
    pid_t child = 0;
    QtClockPump clock;
    RecordingUi ui;
    MemoryLogSink memo;
    std::unique_ptr<TFlashWrRXCont> controller;
};

TEST_F(Vx7SimProcess, SpeedChangeProgramModeAndABootSessionOverAPty) {
    ASSERT_TRUE(Reopen(38400));
    Bytes mode = Exchange(SimHarness::ReaderFrame('O', {0x00}), 16);
    ASSERT_EQ(mode.size(), 16u);
    Bytes write = SimHarness::ReaderFrame('N', {0x10, mode[5], mode[6], 0x08, 0x01, 0x00, 0x00});
    ASSERT_EQ(Exchange(write, 7).size(), 7u);
    Bytes restart = SimHarness::ReaderFrame('N', {0x9D});
    LinkOf(*controller).SendBytes(restart.data(), static_cast<int>(restart.size()), true);
    clock.Sleep(500);
    ASSERT_TRUE(Reopen(19200));
    Bytes model = Exchange(SimHarness::ReaderFrame('O', {0x93}), 17);
    ASSERT_EQ(model.size(), 17u);
    EXPECT_EQ(std::string(model.begin() + 5, model.begin() + 14), "G715N8HX ");

    Bytes ack = Exchange(
        SimHarness::ReaderFrame('N', SimHarness::Concat({0x9B}, SimHarness::Bytes("271828182"))),
        6);
    ASSERT_EQ(ack.size(), 6u);
    EXPECT_EQ(ack[2], '0');
    clock.Sleep(300);
    controller->ClearInput();
    Bytes zero{0x00};
    for (int i = 0; i < 30 && LinkOf(*controller).RxCount() == 0; ++i) {
        LinkOf(*controller).SendBytes(zero.data(), 1, false);
        clock.Sleep(50);
        clock.ProcessMessages();
    }
    ASSERT_GT(LinkOf(*controller).RxCount(), 0);
    EXPECT_EQ(LinkOf(*controller).RxGetByte(), 0x00);
    EXPECT_EQ(Exchange({0x55}, 1), Bytes{0xE6});
    EXPECT_EQ(Exchange(SimHarness::WithSum({0x10, 0x04, '8', 'a', '0', '2'}), 1), Bytes{0x46});
    EXPECT_EQ(Exchange({0x3F, 0x07, 0x00, 0xC0, 0x00, 0x00, 0x02, 0x02, 0x01, 0xF5}, 1),
              Bytes{0x06});
    clock.Sleep(100);
    EXPECT_EQ(Exchange({0x06}, 1), Bytes{0x06});
    EXPECT_EQ(Exchange({0x40}, 1), Bytes{0x06});
    EXPECT_EQ(Exchange({0x48}, 1), Bytes{0x06});
    EXPECT_EQ(Exchange(SimHarness::WithSum({0x59, 0x04, 0xFF, 0xFC, 0x00, 0x00}), 1), Bytes{0x06});
    EXPECT_EQ(Exchange(SimHarness::WithSum({0x59, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}), 1), Bytes{0x06});
    EXPECT_EQ(Exchange({0x43}, 1), Bytes{0x06});
    Bytes page = SimHarness::Concat(SimHarness::Concat({0x50}, SimHarness::Address(0xFFFC0000u)),
                                    Bytes(256, 0x11));
    EXPECT_EQ(Exchange(SimHarness::WithSum(page), 1), Bytes{0x06});
    EXPECT_EQ(Exchange({0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0xB4}, 1), Bytes{0x06});
    Bytes crc = Exchange({0x9F}, 3);
    ASSERT_EQ(crc.size(), 3u);
    EXPECT_EQ(crc[0], 0x9F);
    EXPECT_EQ(Exchange({0x9D}, 1), Bytes{0x9D});
    controller->ClosePort();
    // Staying closed while the tool's power-cycle prompt would be up is the power cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));

    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    child = 0;
    std::ifstream in(transcript);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* milestone :
         {"operation mode stored", "model name G715N8HX", "program mode", "bit rate matched",
          "device 8a02 selected", "end of programming", "leaving boot mode", "power cycle"})
        EXPECT_NE(text.find(milestone), std::string::npos) << milestone << "\n" << text;
    EXPECT_EQ(text.find("VIOLATION"), std::string::npos) << text;
}

} // namespace
