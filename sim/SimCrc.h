#pragma once

#include <cstddef>
#include <cstdint>

namespace vx7sim {

// CRC-16/X-25 computed bit by bit: the device's own, independent of the tool's table.
inline uint16_t SimCrc16X25(const uint8_t* data, size_t count) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408)
                            : static_cast<uint16_t>(crc >> 1);
    }
    return static_cast<uint16_t>(~crc);
}

} // namespace vx7sim
