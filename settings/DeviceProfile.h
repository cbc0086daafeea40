#pragma once

#include <array>
#include <cstdint>

// What the CPU type and ROM size settings mean for the boot-mode protocol and the image.
struct DeviceProfile {
    std::array<char, 4> DeviceCode{};
    uint32_t UserAreaStart = 0;
    uint32_t UserAreaEnd = 0;
    uint32_t CrcAreaEnd = 0;
};

struct RomSizeEntry {
    const char* label;
    uint32_t userAreaStart;
};

// The ROM-size choices in list order; the index is what the settings store.
extern const std::array<RomSizeEntry, 19> kRomSizeTable;

// Every user area ends at the top of the address space; the top 16 KB stay out of the CRC.
inline constexpr uint32_t kUserAreaEnd = 0xFFFFFFFFu;
inline constexpr uint32_t kCrcAreaEnd = 0xFFFFBFFFu;
// Indices without an area of their own, and unknown ones, take the 64 KB area.
inline constexpr uint32_t kFallbackUserAreaStart = 0xFFFF0000u;

std::array<char, 4> DeviceCodeFor(int32_t cpuType);
uint32_t UserAreaStartFor(int32_t romSizeIndex);
DeviceProfile DeviceProfileFor(int32_t cpuType, int32_t romSizeIndex);
