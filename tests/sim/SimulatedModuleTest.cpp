#include "image/Crc16X25.h"
#include "sim/Faults.h"
#include "sim/SimHarness.h"

#include <algorithm>

namespace {

using vx7sim::Cpu;
using vx7sim::Direction;
using vx7sim::FaultPlan;
using vx7sim::ModuleConfig;
using Bytes = std::vector<uint8_t>;

std::vector<std::string> Meanings(const vx7sim::SimRecords& records) {
    std::vector<std::string> out;
    for (const auto& entry : records.transcript)
        if (entry.direction == Direction::DeviceToHost)
            out.push_back(entry.meaning);
    return out;
}

void AddFault(SimHarness& sim, const std::string& text) {
    std::string error;
    auto fault = FaultPlan::Parse(text, error);
    ASSERT_TRUE(fault) << error;
    sim.module.Faults().Add(*fault);
}

TEST(SimulatedModule, NormalUpdateExchangeOnAnRx231) {
    ModuleConfig config = SimHarness::DefaultConfig();
    config.readerBaud = 38400;
    config.romVersionAfterUpdate = "2.00.0001";
    SimHarness sim(config);
    sim.port.SetBaudRate(38400);

    // Operation mode read, then written with the 19200 speed bits and stored; restart.
    Bytes mode = sim.Exchange(SimHarness::ReaderFrame('O', {0x00}), 16);
    ASSERT_EQ(mode.size(), 16u);
    EXPECT_EQ(mode[2], '0');
    EXPECT_EQ(mode[7] & 0xC0, 0x80); // 38400
    Bytes write = SimHarness::ReaderFrame('N', {0x10, mode[5], mode[6], 0x08, 0x01, 0x00, 0x00});
    EXPECT_EQ(sim.Exchange(write, 7).size(), 7u);
    EXPECT_EQ(sim.Exchange(write, 7).size(), 7u); // still heard at the old speed
    EXPECT_EQ(SimHarness::ReaderFrame('N', {0x9D}),
              (Bytes{0x02, 0x00, 0x4E, 0x01, 0x9D, 0x03, 0xF1, 0x0D}));
    EXPECT_TRUE(sim.Exchange(SimHarness::ReaderFrame('N', {0x9D}), 1, 500).empty());

    sim.port.SetBaudRate(19200);
    sim.Wait(1000);
    Bytes model = sim.Exchange(SimHarness::ReaderFrame('O', {0x93}), 17);
    ASSERT_EQ(model.size(), 17u);
    EXPECT_EQ(std::string(model.begin() + 5, model.begin() + 14), "G715N8HX ");

    sim.EnterBootMode();
    EXPECT_EQ(sim.Exchange({0x40}, 1), Bytes{0x06});
    EXPECT_EQ(sim.Exchange({0x4D}, 2), (Bytes{0xCD, 0x52})); // the old firmware is there

    EXPECT_EQ(sim.Exchange({0x48}, 1), Bytes{0x06});
    for (uint32_t a = 0xFFFFB800u; a >= 0xFFFC0000u; a -= 2048)
        ASSERT_EQ(
            sim.Exchange(
                SimHarness::WithSum(SimHarness::Concat({0x59, 0x04}, SimHarness::Address(a))), 1),
            Bytes{0x06});
    EXPECT_EQ(sim.Exchange(SimHarness::WithSum({0x59, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}), 1),
              Bytes{0x06});
    EXPECT_EQ(sim.module.Records().blocksErased, 120);

    EXPECT_EQ(sim.Exchange({0x43}, 1), Bytes{0x06});
    Bytes page(256);
    for (int i = 0; i < 256; ++i)
        page[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    Bytes program =
        SimHarness::Concat(SimHarness::Concat({0x50}, SimHarness::Address(0xFFFC0100u)), page);
    EXPECT_EQ(sim.Exchange(SimHarness::WithSum(program), 1), Bytes{0x06});
    EXPECT_EQ(sim.Exchange({0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0xB4}, 1), Bytes{0x06});

    // The device CRC agrees with an independent CRC of the same bytes.
    const auto& flash = sim.module.Loader().Flash();
    size_t userOffset = 0xFFFC0000u - sim.module.Loader().FlashStart();
    uint16_t expected = crc16x25::Compute(flash.data() + userOffset, 0x3C000);
    EXPECT_EQ(sim.Exchange({0x9F}, 3),
              (Bytes{0x9F, static_cast<uint8_t>(expected >> 8), static_cast<uint8_t>(expected)}));
    EXPECT_TRUE(std::equal(page.begin(), page.end(), flash.begin() + userOffset + 256));

    EXPECT_EQ(sim.Exchange({0x9D}, 1), Bytes{0x9D});
    sim.Wait(1000);
    // Back in the reader firmware, at its stored speed, with the new version.
    Bytes version = sim.Exchange(SimHarness::ReaderFrame('O', {0x90, 0x00}), 17);
    ASSERT_EQ(version.size(), 17u);
    EXPECT_EQ(std::string(version.begin() + 5, version.begin() + 14), "2.00.0001");

    EXPECT_TRUE(sim.module.Records().violations.empty()) << sim.module.Records().TranscriptText();
    auto meanings = Meanings(sim.module.Records());
    const std::vector<std::string> milestones = {
        "operation mode",       "operation mode stored", "model name G715N8HX ",
        "program mode",         "bit rate matched",      "boot mode confirmed",
        "device 8a02 selected", "new bit rate 19200",    "new bit rate confirmed",
        "program/erase state",  "end of erasure",        "end of programming",
        "leaving boot mode",    "ROM version 2.00.0001"};
    auto it = meanings.begin();
    for (const auto& milestone : milestones) {
        it = std::find_if(it, meanings.end(),
                          [&](const std::string& m) { return m.rfind(milestone, 0) == 0; });
        ASSERT_NE(it, meanings.end()) << "missing or out of order: " << milestone;
    }
}

TEST(SimulatedModule, BytesCrossOnlyWhileBothEndsRunAtOneSpeed) {
    // 115200 bit/s for an RX231: rate 1152, no input frequency, ratios 2 and 1.
    const Bytes newRate =
        SimHarness::WithSum({0x3F, 0x07, 0x04, 0x80, 0x00, 0x00, 0x02, 0x02, 0x01});
    {
        SCOPED_TRACE("the host moves on before the acknowledgement");
        SimHarness sim;
        sim.MatchAndSelectDevice();
        sim.received.clear();
        sim.port.Write(newRate.data(), static_cast<int>(newRate.size()));
        sim.port.SetBaudRate(115200);
        EXPECT_TRUE(sim.Collect(1).empty());
        EXPECT_EQ(sim.port.unheardBytes, 1u); // the 0x06, sent at 19200
    }
    {
        SCOPED_TRACE("the host stays behind for the confirmation");
        SimHarness sim;
        sim.MatchAndSelectDevice();
        ASSERT_EQ(sim.Exchange(newRate, 1), Bytes{0x06});
        sim.Wait(100);
        uint64_t garbled = sim.module.Records().garbledBytes;
        EXPECT_TRUE(sim.Exchange({0x06}, 1).empty());
        EXPECT_EQ(sim.module.Records().garbledBytes, garbled + 1);
    }
    for (bool backEarly : {false, true}) {
        SCOPED_TRACE(backEarly ? "the host goes back before the reply to 0x9D" : "in turn");
        SimHarness sim;
        sim.MatchAndSelectDevice();
        ASSERT_EQ(sim.Exchange(newRate, 1), Bytes{0x06});
        sim.port.SetBaudRate(115200);
        sim.Wait(100);
        ASSERT_EQ(sim.Exchange({0x06}, 1), Bytes{0x06});
        EXPECT_EQ(sim.Exchange({0x40}, 1), Bytes{0x06});
        sim.received.clear();
        const uint8_t leave = 0x9D;
        sim.port.Write(&leave, 1);
        if (backEarly)
            sim.port.SetBaudRate(19200);
        EXPECT_EQ(sim.Collect(1), backEarly ? Bytes{} : Bytes{0x9D});
        EXPECT_EQ(sim.port.unheardBytes, backEarly ? 1u : 0u);
        EXPECT_TRUE(sim.module.Records().violations.empty());
    }
}

// The new bit rate is taken when the target's serial unit runs within 4 % of it: the
// RX231 from 32 MHz, the RX630 from 13.56 MHz times its second ratio (2); a refusal (0x24)
// leaves the loader waiting for another rate.
TEST(SimulatedModule, NewBitRateIsTakenWhenTheSerialUnitReachesIt) {
    struct Case {
        Cpu cpu;
        uint32_t rate;
        bool taken;
    };
    const Case cases[] = {
        {Cpu::RX231, 19200, true},    {Cpu::RX231, 115200, true},  {Cpu::RX231, 230400, true},
        {Cpu::RX231, 500000, true},   {Cpu::RX231, 1000000, true}, {Cpu::RX231, 460800, false},
        {Cpu::RX231, 921600, false},  {Cpu::RX231, 2000000, true}, {Cpu::RX231, 2400, true},
        {Cpu::RX630, 115200, true},   {Cpu::RX630, 19200, true},   {Cpu::RX630, 230400, false},
        {Cpu::RX630, 1000000, false},
    };
    for (const Case& test : cases) {
        const bool rx231 = test.cpu == Cpu::RX231;
        SCOPED_TRACE((rx231 ? "RX231 at " : "RX630 at ") + std::to_string(test.rate));
        ModuleConfig config = SimHarness::DefaultConfig();
        config.cpu = test.cpu;
        SimHarness sim(config);
        sim.MatchAndSelectDevice(rx231);
        const uint16_t units = static_cast<uint16_t>(test.rate / 100);
        const Bytes clock =
            rx231 ? Bytes{0x00, 0x00, 0x02, 0x02, 0x01} : Bytes{0x05, 0x4C, 0x02, 0x04, 0x02};
        Bytes frame{0x3F, 0x07, static_cast<uint8_t>(units >> 8), static_cast<uint8_t>(units)};
        frame.insert(frame.end(), clock.begin(), clock.end());
        const Bytes reply = sim.Exchange(SimHarness::WithSum(frame), test.taken ? 1 : 2);
        EXPECT_EQ(reply, test.taken ? Bytes{0x06} : (Bytes{0xBF, 0x24}));
        if (!test.taken) {
            // Still waiting for a rate: 19200 is taken.
            Bytes again{0x3F, 0x07, 0x00, 0xC0};
            again.insert(again.end(), clock.begin(), clock.end());
            EXPECT_EQ(sim.Exchange(SimHarness::WithSum(again), 1), Bytes{0x06});
        }
        EXPECT_TRUE(sim.module.Records().violations.empty());
    }
}

TEST(SimulatedModule, Rx630GoesByBlockNumbersAndGuardsTheLoader) {
    ModuleConfig config = SimHarness::DefaultConfig();
    config.cpu = Cpu::RX630;
    SimHarness sim(config);
    sim.EnterBootMode(false);
    ASSERT_EQ(sim.Exchange({0x40}, 1), Bytes{0x26});
    ASSERT_EQ(sim.Exchange({0x48}, 1), Bytes{0x06});
    EXPECT_EQ(sim.Exchange(SimHarness::WithSum({0x58, 0x01, 0x04}), 1), Bytes{0x06});
    EXPECT_EQ(sim.Exchange(SimHarness::WithSum({0x58, 0x01, 0x1D}), 1), Bytes{0x06}); // 29
    EXPECT_EQ(sim.Exchange(SimHarness::WithSum({0x58, 0x01, 0x1E}), 2), (Bytes{0xD8, 0x29}));
    EXPECT_TRUE(sim.module.Records().violations.empty());
    EXPECT_EQ(sim.Exchange(SimHarness::WithSum({0x58, 0x01, 0x00}), 2), (Bytes{0xD8, 0x51}));
    EXPECT_EQ(sim.module.Records().violations.size(), 1u); // the loader's own block
    EXPECT_EQ(sim.Exchange({0x58, 0x01, 0xFF, 0xA8}, 1), Bytes{0x06});
    // Block 4 is 0xFFFFB000-0xFFFFBFFF, block 29 the lowest 16 KB.
    EXPECT_EQ(sim.module.Loader().FlashStart(), 0xFFFA0000u);
}

TEST(SimulatedModule, IdCodeProtectionWantsTheConfiguredCode) {
    ModuleConfig config = SimHarness::DefaultConfig();
    std::array<uint8_t, 16> code{};
    std::string text = "DEMO-IDCODE-B-02";
    std::copy(text.begin(), text.end(), code.begin());
    config.idCode = code;
    SimHarness sim(config);
    sim.EnterBootMode();
    ASSERT_EQ(sim.Exchange({0x40}, 1), Bytes{0x16});
    EXPECT_EQ(sim.Exchange(SimHarness::WithSum(SimHarness::Concat(
                               {0x60, 0x10}, SimHarness::Bytes("DEMO-IDCODE-A-01"))),
                           2),
              (Bytes{0xE0, 0x61}));
    EXPECT_EQ(
        sim.Exchange(SimHarness::WithSum(SimHarness::Concat({0x60, 0x10}, SimHarness::Bytes(text))),
                     1),
        Bytes{0x06});
    EXPECT_EQ(sim.Exchange({0x48}, 1), Bytes{0x06});
    EXPECT_TRUE(sim.module.Records().violations.empty());
}

TEST(SimulatedModule, StrictAboutWhatTheHostSends) {
    SimHarness sim;
    // A reader frame with a wrong checksum is not answered and is recorded.
    Bytes bad = SimHarness::ReaderFrame('O', {0x93});
    bad[bad.size() - 2] ^= 1;
    EXPECT_TRUE(sim.Exchange(bad, 1, 300).empty());
    ASSERT_EQ(sim.module.Records().violations.size(), 1u);
    // At the wrong speed nothing is heard.
    sim.port.SetBaudRate(9600);
    EXPECT_TRUE(sim.Exchange(SimHarness::ReaderFrame('O', {0x93}), 1, 300).empty());
    EXPECT_GT(sim.module.Records().garbledBytes, 0u);
    sim.port.SetBaudRate(19200);

    sim.EnterBootMode();
    EXPECT_EQ(sim.Exchange({0x43}, 2), (Bytes{0xC3, 0x80})); // before the transition
    ASSERT_EQ(sim.Exchange({0x40}, 1), Bytes{0x06});
    EXPECT_EQ(sim.Exchange({0x10, 0x04, '8', 'a', '0', '2', 0x00}, 2), (Bytes{0x90, 0x11}));
    ASSERT_EQ(sim.Exchange({0x43}, 1), Bytes{0x06});
    // Programming over the old firmware, which was never erased.
    Bytes program = SimHarness::Concat(SimHarness::Concat({0x50}, SimHarness::Address(0xFFFC0000u)),
                                       Bytes(256, 0x00));
    EXPECT_EQ(sim.Exchange(SimHarness::WithSum(program), 2), (Bytes{0xD0, 0x52}));
    Bytes loaderPage = SimHarness::Concat(
        SimHarness::Concat({0x50}, SimHarness::Address(0xFFFFC000u)), Bytes(256, 0x00));
    EXPECT_EQ(sim.Exchange(SimHarness::WithSum(loaderPage), 2), (Bytes{0xD0, 0x2A}));
    EXPECT_EQ(sim.module.Records().violations.size(), 5u) << sim.module.Records().TranscriptText();
}

// One test per fault family: the fault really happens.
TEST(SimulatedModuleFaults, ReplyFaultsOnReaderCommands) {
    struct Case {
        const char* fault;
        size_t expectedLength;
        bool statusRefused;
        bool sumSpoiled;
    };
    const Case cases[] = {
        {"silence@reader:O93", 0, false, false},
        {"error@reader:O93", 17, true, false},
        {"sum@reader:O93", 17, false, true},
        {"truncate=3@reader:O93", 14, false, false},
    };
    for (const Case& c : cases) {
        SimHarness sim;
        AddFault(sim, c.fault);
        Bytes reply = sim.Exchange(SimHarness::ReaderFrame('O', {0x93}), 17, 500);
        EXPECT_EQ(reply.size(), c.expectedLength) << c.fault;
        if (reply.size() == 17) {
            EXPECT_EQ(reply[2] != '0', c.statusRefused) << c.fault;
            unsigned sum = 0;
            for (size_t i = 0; i < 15; ++i)
                sum += reply[i];
            EXPECT_EQ(static_cast<uint8_t>(sum) != reply[15], c.sumSpoiled) << c.fault;
        }
        // Without an occurrence window the fault hits every time.
        EXPECT_EQ(sim.Exchange(SimHarness::ReaderFrame('O', {0x93}), 17, 500).size(),
                  c.expectedLength);
    }
}

TEST(SimulatedModuleFaults, OccurrenceWindowAndBootReplyFaults) {
    SimHarness sim;
    AddFault(sim, "silence@boot:55"); // never matches a command: 0x55 is part of matching
    AddFault(sim, "error=0x11@boot:40#1");
    AddFault(sim, "sum@boot:27#1+1");
    sim.EnterBootMode();
    Bytes spoiled = sim.Exchange({0x27}, 5);
    ASSERT_EQ(spoiled.size(), 5u);
    EXPECT_NE(spoiled[4], static_cast<uint8_t>(0x100 - ((0x37 + 0x02 + 0x01 + 0x00) & 0xFF)));
    Bytes good = sim.Exchange({0x27}, 5);
    EXPECT_EQ(good, (Bytes{0x37, 0x02, 0x01, 0x00, 0xC6}));
    EXPECT_EQ(sim.Exchange({0x40}, 2), (Bytes{0xC0, 0x11}));
    EXPECT_EQ(sim.Exchange({0x40}, 1), Bytes{0x06});
}

TEST(SimulatedModuleFaults, FlashFaults) {
    SimHarness sim;
    AddFault(sim, "erase-fail=0xFFFFB000");
    AddFault(sim, "program-fail=0xFFFC0200");
    AddFault(sim, "wrong-crc");
    sim.EnterBootMode();
    ASSERT_EQ(sim.Exchange({0x40}, 1), Bytes{0x06});
    ASSERT_EQ(sim.Exchange({0x48}, 1), Bytes{0x06});
    EXPECT_EQ(sim.Exchange(SimHarness::WithSum({0x59, 0x04, 0xFF, 0xFF, 0xB8, 0x00}), 1),
              Bytes{0x06});
    EXPECT_EQ(sim.Exchange(SimHarness::WithSum({0x59, 0x04, 0xFF, 0xFF, 0xB0, 0x00}), 2),
              (Bytes{0xD9, 0x51}));
    ASSERT_EQ(sim.Exchange(SimHarness::WithSum({0x59, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}), 1),
              Bytes{0x06});
    ASSERT_EQ(sim.Exchange({0x43}, 1), Bytes{0x06});
    Bytes page = SimHarness::Concat(SimHarness::Concat({0x50}, SimHarness::Address(0xFFFC0200u)),
                                    Bytes(256, 0xFF));
    EXPECT_EQ(sim.Exchange(SimHarness::WithSum(page), 2), (Bytes{0xD0, 0x53}));
    ASSERT_EQ(sim.Exchange({0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0xB4}, 1), Bytes{0x06});
    uint16_t real = sim.module.Loader().UserAreaCrc();
    Bytes crc = sim.Exchange({0x9F}, 3);
    ASSERT_EQ(crc.size(), 3u);
    EXPECT_NE((crc[1] << 8) | crc[2], real);
    EXPECT_TRUE(sim.module.Records().violations.empty());
}

TEST(SimulatedModuleFaults, RefusedProgramModeUnsupportedModelAndDeadLine) {
    ModuleConfig config = SimHarness::DefaultConfig();
    config.modelName = "G715N8HY ";
    SimHarness sim(config);
    AddFault(sim, "refuse-program-mode");
    Bytes model = sim.Exchange(SimHarness::ReaderFrame('O', {0x93}), 17);
    ASSERT_EQ(model.size(), 17u);
    EXPECT_EQ(std::string(model.begin() + 5, model.begin() + 14), "G715N8HY ");
    Bytes refused = sim.Exchange(
        SimHarness::ReaderFrame('N', SimHarness::Concat({0x9B}, SimHarness::Bytes("271828182"))),
        6);
    ASSERT_EQ(refused.size(), 6u);
    EXPECT_NE(refused[2], '0');
    EXPECT_EQ(sim.module.CurrentMcu(), vx7sim::SimulatedModule::Mcu::Firmware);

    SimHarness dead;
    AddFault(dead, "dead-after=20");
    EXPECT_EQ(dead.Exchange(SimHarness::ReaderFrame('O', {0x93}), 17).size(), 17u);       // 8 bytes
    EXPECT_EQ(dead.Exchange(SimHarness::ReaderFrame('O', {0x90, 0x00}), 17).size(), 17u); // 17
    EXPECT_TRUE(dead.Exchange(SimHarness::ReaderFrame('O', {0x93}), 17, 500).empty());
}

TEST(SimulatedModule, WrongAccessCodeIsRefusedAndFailedUpdateBootsIntoTheLoader) {
    SimHarness sim;
    Bytes refused = sim.Exchange(
        SimHarness::ReaderFrame('N', SimHarness::Concat({0x9B}, SimHarness::Bytes("000000000"))),
        6);
    ASSERT_EQ(refused.size(), 6u);
    EXPECT_EQ(refused[2], '1');

    sim.EnterBootMode();
    ASSERT_EQ(sim.Exchange({0x40}, 1), Bytes{0x06});
    ASSERT_EQ(sim.Exchange({0x48}, 1), Bytes{0x06});
    ASSERT_EQ(sim.Exchange(SimHarness::WithSum({0x59, 0x04, 0xFF, 0xFF, 0xB8, 0x00}), 1),
              Bytes{0x06});
    // The user power-cycles while the tool waits: the half-erased module stays in its loader.
    sim.wire.powerCycleOnClose = true;
    sim.port.Close();
    EXPECT_EQ(sim.module.Records().powerCycles, 1);
    EXPECT_EQ(sim.module.CurrentMcu(), vx7sim::SimulatedModule::Mcu::Loader);
    sim.port.Open();
    sim.Wait(1000);
    EXPECT_TRUE(sim.Exchange(SimHarness::ReaderFrame('O', {0x93}), 17, 500).empty());
}

TEST(SimulatedModule, InterfaceBoardSwitchesTheLineToTheLoader) {
    ModuleConfig config = SimHarness::DefaultConfig();
    config.ifbPresent = true;
    SimHarness sim(config);
    Bytes version = sim.Exchange(SimHarness::ReaderFrame('E', {0x90, 0x00}), 17);
    ASSERT_EQ(version.size(), 17u);
    EXPECT_EQ(std::string(version.begin() + 5, version.begin() + 14), "IFB-1.020");
    EXPECT_EQ(SimHarness::ReaderFrame('E', {0x04, 0x01, 0x02, 0x02}).size(), 11u);
    EXPECT_EQ(sim.Exchange(SimHarness::ReaderFrame('E', {0x04, 0x01, 0x02, 0x02}), 9).size(), 9u);
    EXPECT_EQ(sim.Exchange(SimHarness::ReaderFrame('E', {0x0A}), 8).size(), 8u);
    sim.Wait(1000);
    EXPECT_EQ(sim.module.CurrentMcu(), vx7sim::SimulatedModule::Mcu::Loader);
    EXPECT_EQ(sim.Exchange(SimHarness::ReaderFrame('E', {0x04, 0x08, 0x01}), 9).size(), 9u);
    Bytes answer;
    for (int i = 0; i < 30 && answer.empty(); ++i)
        answer = sim.Exchange({0x00}, 1, 50);
    EXPECT_EQ(answer, Bytes{0x00});
    EXPECT_EQ(sim.Exchange({0x55}, 1), Bytes{0xE6});
    // Back to normal: the reader answers again after the board restarts.
    sim.Exchange(SimHarness::ReaderFrame('E', {0x04, 0x01, 0x00, 0x02}), 9);
    EXPECT_EQ(sim.module.IfbUartMode(), 2); // only a restart applies the setting
    sim.Exchange(SimHarness::ReaderFrame('E', {0x0A}), 8);
    sim.Wait(1000);
    EXPECT_EQ(sim.Exchange(SimHarness::ReaderFrame('O', {0x93}), 17).size(), 17u);
    EXPECT_TRUE(sim.module.Records().violations.empty()) << sim.module.Records().TranscriptText();
}

TEST(SimulatedModule, FaultTextsParse) {
    std::string error;
    auto f = FaultPlan::Parse("error=0x51@boot:58#3+2", error);
    ASSERT_TRUE(f) << error;
    EXPECT_EQ(f->kind, vx7sim::FaultKind::ErrorReply);
    EXPECT_EQ(f->arg, 0x51u);
    EXPECT_EQ(f->target.code, 0x58);
    EXPECT_EQ(f->first, 3);
    EXPECT_EQ(f->times, 2);
    for (const char* bad : {"nonsense", "error@boot:XYZ", "silence#0", "truncate=abc"})
        EXPECT_FALSE(FaultPlan::Parse(bad, error)) << bad;
}

} // namespace
