#include "settings/DeviceProfile.h"
#include "settings/EnvSettings.h"
#include "support/ControllerFixture.h"

#include <string>
#include <tuple>

namespace {

std::string Code(const std::array<char, 4>& code) {
    return std::string(code.begin(), code.end());
}

TEST(DeviceProfile, RomSizeTable) {
    const std::tuple<int, const char*, uint32_t> rows[] = {
        {0, "4K", 0xFFFF0000},       {1, "8K", 0xFFFF0000},     {2, "12K", 0xFFFF0000},
        {3, "16K", 0xFFFF0000},      {4, "24K", 0xFFFF0000},    {5, "32K", 0xFFFF8000},
        {6, "48K", 0xFFFF4000},      {7, "64K", 0xFFFF0000},    {8, "96K", 0xFFFE8000},
        {9, "128K", 0xFFFE0000},     {10, "192K", 0xFFFF0000},  {11, "256K", 0xFFFC0000},
        {12, "320K", 0xFFFF0000},    {13, "384K", 0xFFFA0000},  {14, "512K", 0xFFF80000},
        {15, "768K", 0xFFF40000},    {16, "1M", 0xFFF00000},    {17, "1.5M", 0xFFE80000},
        {18, "2M", 0xFFE00000},      {19, nullptr, 0xFFFF0000}, {-1, nullptr, 0xFFFF0000},
        {1000, nullptr, 0xFFFF0000},
    };
    for (auto [index, label, start] : rows) {
        DeviceProfile profile = DeviceProfileFor(kCpuRX231, index);
        EXPECT_EQ(profile.UserAreaStart, start) << index;
        EXPECT_EQ(profile.UserAreaEnd, 0xFFFFFFFFu);
        EXPECT_EQ(profile.CrcAreaEnd, 0xFFFFBFFFu);
        if (label != nullptr) {
            EXPECT_STREQ(kRomSizeTable[static_cast<size_t>(index)].label, label);
        }
    }
}

TEST(DeviceProfile, DeviceCodes) {
    EXPECT_EQ(Code(DeviceCodeFor(kCpuRX630)), "7505");
    EXPECT_EQ(Code(DeviceCodeFor(kCpuRX63T)), "7n05");
    EXPECT_EQ(Code(DeviceCodeFor(kCpuRX231)), "8a02");
}

TEST(SettingsDefaults, EveryDefault) {
    TEnvSettings env;
    EXPECT_EQ(env.Port, 1);
    EXPECT_EQ(env.BaudRate, 19200);
    EXPECT_EQ(env.ParityBits, 0);
    EXPECT_EQ(env.FlowCont, 0);
    EXPECT_EQ(env.BpsMode, 1);
    EXPECT_EQ(env.teibai1, 4);
    EXPECT_EQ(env.teibai2, 2);
    volatile float numerator = 1356.0f;
    EXPECT_EQ(env.freq, numerator / 100.0f);
    EXPECT_EQ(env.BPSspeed, 19200);
    EXPECT_EQ(env.fCPUType, 5);
    EXPECT_EQ(env.fROMSize, 11);

    TMainSettings main;
    EXPECT_EQ(main.ResWaitTime, 1000);
    EXPECT_TRUE(main.fCpuProg);
    EXPECT_FALSE(main.fDispDebugInfo);
    EXPECT_FALSE(main.fDispTxInfo);
    EXPECT_FALSE(main.fDispRecInfo);
    EXPECT_FALSE(main.fInit);
    EXPECT_FALSE(main.fInitScanMode);
}

class ProfileTest : public ControllerFixture {};

TEST_F(ProfileTest, DefaultProfileAndSetDeviceProfile) {
    EXPECT_EQ(Code(controller->Profile().DeviceCode), "8a02");
    EXPECT_EQ(controller->Profile().UserAreaStart, 0xFFFC0000u);
    EXPECT_EQ(controller->Profile().UserAreaEnd, 0xFFFFFFFFu);
    EXPECT_EQ(controller->Profile().CrcAreaEnd - controller->Profile().UserAreaStart + 1, 245760u);

    controller->SetDeviceProfile(kCpuRX630, 18);
    EXPECT_EQ(controller->EnvSettings().fCPUType, kCpuRX630);
    EXPECT_EQ(controller->EnvSettings().fROMSize, 18);
    EXPECT_EQ(Code(controller->Profile().DeviceCode), "7505");
    EXPECT_EQ(controller->Profile().UserAreaStart, 0xFFE00000u);
    EXPECT_EQ(uint64_t{controller->Profile().UserAreaEnd} - controller->Profile().UserAreaStart + 1,
              2097152u);
}

} // namespace

#include "settings/SettingLimits.h"

namespace {

TEST(SettingLimits, NumbersFromTheDialogStayUsable) {
    EXPECT_EQ(SafeWaitMs(1000), 1000u);
    EXPECT_EQ(SafeWaitMs(-5), 0u);
    EXPECT_EQ(SafeWaitMs(2000000000), 60000u);
    EXPECT_EQ(BitRateUnits(19250), 192);
    EXPECT_EQ(BitRateUnits(0), 0);
    EXPECT_EQ(BitRateUnits(-19200), 0);
    EXPECT_EQ(BitRateUnits(100000000), 0xFFFF);
    EXPECT_EQ(FrequencyUnits(1356.0f / 100.0f), 1356);
    EXPECT_EQ(FrequencyUnits(-1.0f), 0);
    EXPECT_EQ(FrequencyUnits(1.0e9f), 0xFFFF);
}

} // namespace
