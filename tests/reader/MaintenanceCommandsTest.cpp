#include "support/SimulatedReaderFixture.h"

#include <algorithm>

namespace {

using Bytes = std::vector<uint8_t>;

class MaintenanceTest : public SimulatedReaderFixture {
protected:
    void SetUp() override { OpenAt(19200); }
};

TEST_F(MaintenanceTest, EepromReadFramesAndEchoChecks) {
    std::array<uint8_t, 256> out{};
    ASSERT_TRUE(c->Reader().ReadEeprom(0, 1, 62, out.data()));
    EXPECT_EQ(Writes().back(), TReaderProtocol::BuildReaderFrame('O', {0x70, 0x01, 0x3E}));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 124, module.Reader().allData.begin()));
    ASSERT_TRUE(c->Reader().ReadEeprom(0xFE, 1, 62, out.data()));
    EXPECT_EQ(Writes().back(), TReaderProtocol::BuildReaderFrame('O', {0x83, 0xFE, 0x01, 0x3E}));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 124, module.Reader().factory.begin()));
}

class EchoTest : public ControllerFixture {};

TEST_F(EchoTest, MismatchingEchoFailsEvenWithAnAck) {
    ASSERT_TRUE(controller->OpenPort(3));
    // An acknowledged reply of the awaited 14 bytes whose echoed word count is 3, not 2.
    peer.reply = TReaderProtocol::BuildReaderFrame('0', {0x70, 0x01, 0x03, 1, 2, 3, 4});
    std::array<uint8_t, 8> out{};
    out.fill(0xEE);
    EXPECT_FALSE(controller->Reader().ReadEeprom(0, 1, 2, out.data()));
    EXPECT_EQ(out[0], 0xEE);
    peer.reply = TReaderProtocol::BuildReaderFrame('0', {0x70, 0x01, 0x02, 1, 2, 3, 4});
    EXPECT_TRUE(controller->Reader().ReadEeprom(0, 1, 2, out.data()));
    EXPECT_EQ(out[3], 4);
}

TEST_F(MaintenanceTest, InitAndHandlersLogTheirResults) {
    state->Open1Click();
    state->Rom1Click();
    state->MnInitClick();
    state->MngetInitDataClick();
    state->MnGetPowerClick();
    state->Clsoe1Click();
    state->Clsoe1Click(); // closing a closed port still says so
    ASSERT_EQ(memo.lines.size(), 8u);
    EXPECT_EQ(memo.lines[0], "Open COM3 : OK");
    EXPECT_EQ(memo.lines[1], "ROM Verision : 1.00.0000");
    EXPECT_EQ(memo.lines[2], "TxInitEEPROM : OK");
    EXPECT_EQ(memo.lines[3], "EEPROM_FACTALLDATA : OK");
    EXPECT_EQ(memo.lines[4].size(), 124u * 3);
    EXPECT_EQ(memo.lines[4].substr(0, 9), "01 04 07 ");
    EXPECT_EQ(memo.lines[5], "Set PowerRef : OK");
    EXPECT_EQ(memo.lines[6], "Clse COM Port");
    EXPECT_EQ(memo.lines[7], "Clse COM Port");
}

TEST_F(MaintenanceTest, OpenAndProgramModeHandlers) {
    state->ChangeSettings([&](TEnvSettings& env, TMainSettings&) { env.Port = 9; }); // no such port
    state->Open1Click();
    EXPECT_EQ(memo.lines.back(), "Open COM9 : NG");
    EXPECT_EQ(ui.messages.size(), 1u);
    state->ChangeSettings([&](TEnvSettings& env, TMainSettings&) { env.Port = 3; });
    state->Open1Click();
    EXPECT_EQ(c->LineRate(), 19200);
    state->Boot1Click();
    EXPECT_EQ(memo.lines.back(), "SetProgMode :  : OK");
}

TEST_F(MaintenanceTest, PowerReferenceOutsideTwoToThreeHundredBecomes250) {
    struct Case {
        uint16_t reported;
        Bytes written;
    };
    const Case cases[] = {
        {199, {0xFA, 0x00}}, {301, {0xFA, 0x00}}, {200, {0xC8, 0x00}}, {300, {0x2C, 0x01}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reported);
        const_cast<vx7sim::ModuleConfig&>(module.Config()).referencePower = k.reported;
        ASSERT_TRUE(state->ReadPowerValue());
        EXPECT_EQ(Writes().back(), TReaderProtocol::BuildReaderFrame(
                                       'N', {0x83, 0xFF, 0x29, 0x01, k.written[0], k.written[1]}));
        EXPECT_EQ(module.Reader().allData[0x52], k.written[0]);
    }
}

// The factory store gets the factory image read before the initialisation, the settings
// the settings read before it; in both, the reader's own values are the ones the
// initialisation measured. The module's two stores differ in every byte, so a mix-up shows.
TEST_F(MaintenanceTest, FactorySettingsRestoreEndToEnd) {
    auto& reader = module.Reader();
    const auto factoryBefore = reader.factory;
    const auto allBefore = reader.allData;
    ASSERT_TRUE(state->WriteFactorySettings());
    auto expectedFactory = factoryBefore;
    auto expectedAll = allBefore;
    for (size_t i : vx7sim::ReaderFirmware::OwnValueBytes()) {
        uint8_t measured = static_cast<uint8_t>(0xC3 ^ i); // what the module's init measures
        ASSERT_NE(measured, factoryBefore[i]) << i;
        ASSERT_NE(measured, allBefore[i]) << i;
        expectedFactory[i] = expectedAll[i] = measured;
    }
    // The frames as written: the whole factory image, then the settings from sub 0 on.
    auto frameWith = [&](Bytes head, const auto& source, size_t from, size_t count) {
        head.insert(head.end(), source.begin() + long(from), source.begin() + long(from + count));
        return TReaderProtocol::BuildReaderFrame('N', head);
    };
    auto written = [&](const Bytes& frame) {
        return std::find(Writes().begin(), Writes().end(), frame) != Writes().end();
    };
    EXPECT_TRUE(written(frameWith({0x83, 0xFF, 0x01, 62}, expectedFactory, 0, 124)));
    EXPECT_TRUE(written(frameWith({0x83, 0x00, 0x01, 20}, expectedAll, 0, 40)));
    EXPECT_TRUE(written(frameWith({0x83, 0x01, 0x01, 10}, expectedAll, 40, 20)));
    EXPECT_TRUE(written(frameWith({0x83, 0x03, 0x01, 24}, expectedAll, 76, 48)));
    EXPECT_TRUE(
        std::equal(expectedFactory.begin(), expectedFactory.begin() + 124, reader.factory.begin()));
    EXPECT_TRUE(std::equal(expectedAll.begin(), expectedAll.begin() + 124, reader.allData.begin()));
    // Sub 2 reaches past the image; those bytes are written back as the reader held them.
    for (size_t i = 124; i < 138; ++i)
        EXPECT_EQ(reader.allData[i], allBefore[i]) << i;
    state->mnSetFactInitClick();
    EXPECT_EQ(memo.lines.back(), " : OK");
}

TEST_F(MaintenanceTest, FactorySettingsStopAtTheFirstFailure) {
    AddFault("error@reader:N71");
    EXPECT_FALSE(state->WriteFactorySettings());
    EXPECT_EQ(CountFrames('N', 0x83), 0); // a refused initialisation writes nothing
    module.Faults().Clear();

    AddFault("error@reader:N83#3"); // the third EEPROM write (sub 1) is refused
    int before = CountFrames('N', 0x83);
    EXPECT_FALSE(state->WriteFactorySettings());
    EXPECT_EQ(CountFrames('N', 0x83) - before, 3);
    module.Faults().Clear();

    AddFault("silence@reader:O83#2"); // the all-data read times out: nothing changes
    int initsBefore = CountFrames('N', 0x71);
    EXPECT_FALSE(state->WriteFactorySettings());
    EXPECT_EQ(CountFrames('N', 0x71), initsBefore);
    state->mnSetFactInitClick();
    EXPECT_EQ(memo.lines.back(), " : OK");
}

} // namespace
