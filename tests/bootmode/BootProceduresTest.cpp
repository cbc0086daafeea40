#include "support/SimulatedReaderFixture.h"

#include <algorithm>
#include <cstdio>

namespace {

using Bytes = std::vector<uint8_t>;
using vx7sim::Cpu;

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

vx7sim::ModuleConfig ModuleFor(Cpu cpu) {
    auto config = SimulatedReaderFixture::DemoModule();
    config.cpu = cpu;
    return config;
}

// The text may have at most 16 bytes, as the copy has no bound of its own; a shorter one is filled
// up with zeros.
std::array<uint8_t, 16> Code(const std::string& text) {
    std::array<uint8_t, 16> code{};
    std::copy(text.begin(), text.end(), code.begin());
    return code;
}

class BootProcedures : public SimulatedReaderFixture {
protected:
    explicit BootProcedures(vx7sim::ModuleConfig config = DemoModule())
        : SimulatedReaderFixture(std::move(config)) {}

    // Program mode and the wait before the first boot-mode byte, as the update does.
    void EnterBoot() {
        OpenAt(19200);
        ASSERT_TRUE(c->EnterProgramMode());
        clock.Sleep(1000);
        c->ClearInput();
        clock.Sleep(400);
        c->ClearInput();
    }
    void ConnectAndUnlock() {
        EnterBoot();
        ASSERT_TRUE(c->Boot().ConnectBootMode());
        ASSERT_TRUE(c->PassIdCodeCheck(true));
    }
    // The module's flash from the user area's start up to the top 16 KB.
    Bytes FlashBelowLoader() {
        const auto& flash = module.Loader().Flash();
        size_t from = c->Profile().UserAreaStart - module.Loader().FlashStart();
        return Bytes(flash.begin() + static_cast<long>(from),
                     flash.begin() + static_cast<long>(from + 0x3C000));
    }
    bool Sent(const Bytes& frame) const {
        return std::find(port->writes.begin(), port->writes.end(), frame) != port->writes.end();
    }
};

class FullRun : public BootProcedures, public ::testing::WithParamInterface<Cpu> {
protected:
    FullRun() : BootProcedures(ModuleFor(GetParam())) {
        int32_t cpu = GetParam() == Cpu::RX231   ? kCpuRX231
                      : GetParam() == Cpu::RX630 ? kCpuRX630
                                                 : kCpuRX63T;
        c->SetDeviceProfile(cpu, 11);
        ChangeControllerSettings([&](TEnvSettings& env) { env.fCPUType = cpu; });
    }
};

TEST_P(FullRun, ConnectUnlockEraseWriteCrcLeave) {
    ConnectAndUnlock();
    ASSERT_TRUE(c->Boot().EraseUserArea(true));
    ASSERT_TRUE(c->Boot().WriteImage(true, true));
    ASSERT_TRUE(c->Boot().CompareDeviceCrc());
    EXPECT_TRUE(c->Boot().LeaveBootMode());
    EXPECT_EQ(FlashBelowLoader(),
              Bytes(c->Image().ImageBuffer.begin(), c->Image().ImageBuffer.begin() + 0x3C000));
    EXPECT_EQ(module.Records().pagesProgrammed, 327);
    EXPECT_EQ(ui.gauge.back(), 100);
    EXPECT_EQ(ui.addresses.front(), "FFFC0000");
    EXPECT_EQ(ui.addresses.back(), "FFFFBF00");
    EXPECT_EQ(ui.addresses.size(), 960u);
    EXPECT_TRUE(Sent({0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0xB4}));
    if (GetParam() == Cpu::RX231) {
        EXPECT_EQ(module.Records().blocksErased, 120);
        EXPECT_TRUE(Sent({0x59, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xA7}));
        EXPECT_TRUE(Sent({0x3F, 0x07, 0x00, 0xC0, 0x00, 0x00, 0x02, 0x02, 0x01, 0xF5}));
        EXPECT_EQ(c->EnvSettings().teibai1, 2);
        EXPECT_EQ(c->EnvSettings().teibai2, 1);
    } else {
        EXPECT_EQ(module.Records().blocksErased, 26);
        EXPECT_TRUE(Sent({0x58, 0x01, 0xFF, 0xA8}));
        EXPECT_TRUE(Sent({0x3F, 0x07, 0x00, 0xC0, 0x05, 0x4C, 0x02, 0x04, 0x02, 0xA1}));
        ASSERT_GE(ui.gauge.size(), 2u);
        EXPECT_EQ(ui.gauge[1], 3); // after the first of 26 blocks
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCpu, FullRun, ::testing::Values(Cpu::RX231, Cpu::RX630, Cpu::RX63T));

TEST_F(BootProcedures, ConnectLogsItsParameters) {
    state->ChangeSettings(
        [&](TEnvSettings&, TMainSettings& settings) { settings.fDispDebugInfo = true; });
    ChangeControllerSettings([&](TEnvSettings& env) { env.BPSspeed = 19250; });
    EnterBoot();
    ASSERT_TRUE(c->Boot().ConnectBootMode());
    const std::vector<std::string> expected{"SPEED :19200", "FREQ :13.56MHz", "逓倍比１ :2",
                                            "逓倍比２ :1"};
    EXPECT_TRUE(std::search(memo.lines.begin(), memo.lines.end(), expected.begin(),
                            expected.end()) != memo.lines.end());
    // RX231: no clock-mode command.
    EXPECT_FALSE(std::any_of(port->writes.begin(), port->writes.end(),
                             [](const Bytes& w) { return w[0] == 0x21 || w[0] == 0x11; }));
}

// A host whose port changes speed on its own as soon as a frame is written, before the
// target has answered it: to the new rate with the 0x3F frame, or back with 0x9D.
struct SpeedSwitchOrder {
    const char* name;
    int earlyOn; // the command byte that moves the port early; -1: the tool's own order
    bool connects;
    // Looked at only when the connection is expected to succeed.
    bool leaves;
};

// The test library finds this by the type's namespace and prints the name instead of the raw
// bytes.
void PrintTo(const SpeedSwitchOrder& order, std::ostream* out) {
    *out << order.name;
}

class BootSpeedSwitch : public BootProcedures,
                        public ::testing::WithParamInterface<SpeedSwitchOrder> {};

TEST_P(BootSpeedSwitch, OnlyASwitchThatWaitsForTheReplyIsHeard) {
    constexpr int kSessionSpeed = 115200;
    ChangeControllerSettings([&](TEnvSettings& env) { env.BPSspeed = kSessionSpeed; });
    EnterBoot();
    port->afterWrite = [this](const Bytes& written) {
        if (written[0] == GetParam().earlyOn && (written.size() == 10 || written.size() == 1))
            port->SetBaudRate(written[0] == 0x3F ? kSessionSpeed : 19200);
    };
    ASSERT_EQ(c->Boot().ConnectBootMode(), GetParam().connects);
    if (GetParam().connects) {
        ASSERT_TRUE(c->PassIdCodeCheck(true));
        EXPECT_EQ(c->Boot().LeaveBootMode(), GetParam().leaves);
    }
    // The one reply sent while the two ends ran at different speeds.
    EXPECT_EQ(port->unheardBytes, GetParam().connects && GetParam().leaves ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, BootSpeedSwitch,
    ::testing::Values(SpeedSwitchOrder{"InTurn", -1, true, true},
                      SpeedSwitchOrder{"NewRateBeforeTheAcknowledgement", 0x3F, false, false},
                      SpeedSwitchOrder{"BackBeforeTheReplyToLeave", 0x9D, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BootProcedures, BlankUserAreaIsNotErased) {
    ConnectAndUnlock();
    auto& flash = module.Loader().MutableFlash();
    std::fill(flash.begin(), flash.end() - 0x4000, 0xFF);
    state->ChangeSettings(
        [&](TEnvSettings&, TMainSettings& settings) { settings.fDispDebugInfo = true; });
    ASSERT_TRUE(c->Boot().EraseUserArea(true));
    EXPECT_EQ(memo.lines.back(), "User ROM : BLANK");
    EXPECT_EQ(module.Records().blocksErased, 0);
}

TEST_F(BootProcedures, EraseFailureStopsAndStillEndsTheErasure) {
    AddFault("erase-fail=0xFFFFB000");
    ConnectAndUnlock();
    c->SetDebugDisplay(true);
    EXPECT_FALSE(c->Boot().EraseUserArea(true));
    EXPECT_TRUE(Contains(memo.lines, "1Erase 失敗 : 0x00000001"));
    EXPECT_EQ(memo.lines.back(), "NG: 消去");
    EXPECT_EQ(port->writes.back(), (Bytes{0x59, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xA7}));
    EXPECT_EQ(module.Records().blocksErased, 1);
}

class Rx630Procedures : public BootProcedures {
protected:
    Rx630Procedures() : BootProcedures(ModuleFor(Cpu::RX630)) {
        c->SetDeviceProfile(kCpuRX630, 11);
    }
};

TEST_F(Rx630Procedures, EraseFailureByBlockNumber) {
    AddFault("erase-fail=5");
    ConnectAndUnlock();
    c->SetDebugDisplay(true);
    EXPECT_FALSE(c->Boot().EraseUserArea(true));
    EXPECT_TRUE(Contains(memo.lines, "4Erase 成功"));
    EXPECT_TRUE(Contains(memo.lines, "5Erase 失敗"));
    EXPECT_EQ(memo.lines.back(), "NG: 消去");
    EXPECT_EQ(port->writes.back(), (Bytes{0x58, 0x01, 0xFF, 0xA8}));
}

TEST_F(BootProcedures, WriteFailureSendsNoEndFrame) {
    AddFault("program-fail=0xFFFC0100");
    ConnectAndUnlock();
    ASSERT_TRUE(c->Boot().EraseUserArea(true));
    c->SetDebugDisplay(true);
    EXPECT_FALSE(c->Boot().WriteImage(true, true));
    EXPECT_TRUE(Contains(memo.lines, "Write 失敗"));
    EXPECT_EQ(memo.lines.back(), "NG: Prog");
    EXPECT_FALSE(Sent({0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0xB4}));
    EXPECT_EQ(ui.addresses.back(), "FFFC0100");
}

TEST_F(BootProcedures, VerifyPassesOnASecondReadAndFailsAfterThree) {
    ConnectAndUnlock();
    ASSERT_TRUE(c->Boot().EraseUserArea(true));
    ASSERT_TRUE(c->Boot().WriteImage(false, true));
    c->SetDebugDisplay(true);
    AddFault("sum@boot:FF#1");
    EXPECT_TRUE(c->Boot().VerifyImage(true, true));
    EXPECT_EQ(std::count(memo.lines.begin(), memo.lines.end(), "Read 失敗"), 1);
    EXPECT_EQ(memo.lines.back(), "OK: Verify");

    memo.Clear();
    module.Faults().Clear();
    AddFault("silence@boot:FF");
    EXPECT_FALSE(c->Boot().VerifyImage(true, true));
    EXPECT_EQ(std::count(memo.lines.begin(), memo.lines.end(), "Read 失敗"), 3);
    EXPECT_EQ(memo.lines.back(), "NG: Verify");
}

// Reads that arrive whole but differ from the image anywhere in the page fail the verify,
// at the page that differs.
TEST_F(BootProcedures, VerifyFailsOnAnyDifferentByte) {
    ConnectAndUnlock();
    ASSERT_TRUE(c->Boot().EraseUserArea(true));
    ASSERT_TRUE(c->Boot().WriteImage(false, true));
    c->SetDebugDisplay(true);
    for (size_t offset : {size_t{0x100}, size_t{0x1FF}, size_t{0x3000 + 128}}) {
        SCOPED_TRACE(offset);
        memo.Clear();
        ImageOf(*c).ImageBuffer[offset] ^= 0x01;
        EXPECT_FALSE(c->Boot().VerifyImage(true, true));
        EXPECT_EQ(memo.lines.back(), "NG: Verify");
        EXPECT_EQ(std::count(memo.lines.begin(), memo.lines.end(), "Read 失敗"), 0);
        char page[16];
        std::snprintf(page, sizeof page, "%08X", unsigned(0xFFFC0000u + (offset & ~size_t{0xFF})));
        EXPECT_EQ(ui.addresses.back(), page);
        ImageOf(*c).ImageBuffer[offset] ^= 0x01;
    }
    memo.Clear();
    EXPECT_TRUE(c->Boot().VerifyImage(true, true));
    EXPECT_EQ(memo.lines.back(), "OK: Verify");
}

TEST_F(BootProcedures, ImageShorterThanTheAreaIsRefusedBeforeAnythingIsSent) {
    ConnectAndUnlock();
    c->SetDeviceProfile(kCpuRX231, 14); // 512K now, the buffer still 256K
    size_t writes = port->writes.size();
    EXPECT_FALSE(c->Boot().WriteImage(true, true));
    EXPECT_FALSE(c->Boot().VerifyImage(true, true));
    EXPECT_EQ(port->writes.size(), writes);
    EXPECT_EQ(memo.lines.back().rfind("NG: ", 0), 0u);
}

class IdProtected : public BootProcedures {
protected:
    // Static because it builds the argument for the base class before this object's own part
    // exists.
    static vx7sim::ModuleConfig Protected(const std::string& code) {
        auto config = DemoModule();
        config.idCode = Code(code);
        return config;
    }
    explicit IdProtected(const std::string& code = "DEMO-IDCODE-B-02")
        : BootProcedures(Protected(code)) {}
};

class IdProtectedByAnotherCode : public IdProtected {
protected:
    IdProtectedByAnotherCode() : IdProtected("SOMETHING-ELSE-1") {}
};

TEST_F(IdProtected, FirstCodeRefusedSecondAcceptedAndNeitherIsLogged) {
    ShowEverything();
    EnterBoot();
    ASSERT_TRUE(c->Boot().ConnectBootMode());
    EXPECT_TRUE(c->PassIdCodeCheck(true));
    EXPECT_EQ(std::count_if(port->writes.begin(), port->writes.end(),
                            [](const Bytes& w) { return w[0] == 0x60; }),
              2);
    EXPECT_TRUE(Contains(memo.lines, "エラーコード: 61"));
    for (const std::string code : {"DEMO-IDCODE-A-01", "DEMO-IDCODE-B-02"}) {
        std::string hex = HexTrace("", reinterpret_cast<const uint8_t*>(code.data()), 16);
        hex.pop_back();
        for (const auto& line : memo.lines) {
            EXPECT_EQ(line.find(code), std::string::npos) << line;
            EXPECT_EQ(line.find(hex.substr(0, 23)), std::string::npos) << line; // any 8-byte run
            EXPECT_EQ(line.find(hex.substr(24)), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(c->TxDisplay());
}

TEST_F(IdProtectedByAnotherCode, BothCodesRefused) {
    c->SetDebugDisplay(true);
    EnterBoot();
    ASSERT_TRUE(c->Boot().ConnectBootMode());
    EXPECT_FALSE(c->PassIdCodeCheck(false));
    EXPECT_EQ(memo.lines.back(), "NG: ID コードチェック");
}

} // namespace
