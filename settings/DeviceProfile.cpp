/*
 * Turns the CPU type and ROM-size index of the settings into the device code and address ranges of
 * a DeviceProfile. Every input gives a profile: an unknown CPU type gets the RX231 code, and an
 * index outside the table gets the 64 KB area.
 */
#include "settings/DeviceProfile.h"

#include "settings/EnvSettings.h"

#include <cstddef>

// Sizes 4K-24K, 192K and 320K have no area of their own and share the 64 KB one.
const std::array<RomSizeEntry, 19> kRomSizeTable{{
    {"4K", 0xFFFF0000u},   {"8K", 0xFFFF0000u},   {"12K", 0xFFFF0000u},  {"16K", 0xFFFF0000u},
    {"24K", 0xFFFF0000u},  {"32K", 0xFFFF8000u},  {"48K", 0xFFFF4000u},  {"64K", 0xFFFF0000u},
    {"96K", 0xFFFE8000u},  {"128K", 0xFFFE0000u}, {"192K", 0xFFFF0000u}, {"256K", 0xFFFC0000u},
    {"320K", 0xFFFF0000u}, {"384K", 0xFFFA0000u}, {"512K", 0xFFF80000u}, {"768K", 0xFFF40000u},
    {"1M", 0xFFF00000u},   {"1.5M", 0xFFE80000u}, {"2M", 0xFFE00000u},
}};

std::array<char, 4> DeviceCodeFor(int32_t cpuType) {
    switch (cpuType) {
    case kCpuRX630:
        return {'7', '5', '0', '5'};
    case kCpuRX63T:
        return {'7', 'n', '0', '5'};
    default: // the settings dialog maps anything unknown to RX231
        return {'8', 'a', '0', '2'};
    }
}

uint32_t UserAreaStartFor(int32_t romSizeIndex) {
    // The negative test must come before the cast to size_t below. Index 11, "256K", gives
    // 0xFFFC0000, which is 0x40000 bytes below the top of the address space.
    if (romSizeIndex < 0 || romSizeIndex >= static_cast<int32_t>(kRomSizeTable.size()))
        return kFallbackUserAreaStart;
    return kRomSizeTable[static_cast<std::size_t>(romSizeIndex)].userAreaStart;
}

DeviceProfile DeviceProfileFor(int32_t cpuType, int32_t romSizeIndex) {
    return {DeviceCodeFor(cpuType), UserAreaStartFor(romSizeIndex), kUserAreaEnd, kCrcAreaEnd};
}
