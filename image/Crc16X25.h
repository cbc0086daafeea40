/*
 * Computes the checksum a byte at a time through a table built at compile time. Data in several
 * blocks can be chained: start from kInitial, feed each result into the next Update, and call
 * Finish once at the end.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// CRC-16/X-25: reflected polynomial 0x8408, initial value 0xFFFF, final XOR 0xFFFF.
namespace crc16x25 {

constexpr std::array<uint16_t, 256> MakeTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        // For i = 1 the eight steps give 8408, 4204, 2102, 1081, 8C48, 4624, 2312 and finally 1189
        // (hex).
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 1u) ? (crc >> 1) ^ 0x8408u : crc >> 1);
        table[i] = crc;
    }
    return table;
}

inline constexpr std::array<uint16_t, 256> kTable = MakeTable();
inline constexpr uint16_t kInitial = 0xFFFF;

constexpr uint16_t Update(uint16_t crc, const uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i)
        crc = static_cast<uint16_t>(kTable[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8));
    return crc;
}

constexpr uint16_t Finish(uint16_t crc) {
    return static_cast<uint16_t>(crc ^ 0xFFFFu);
}

constexpr uint16_t Compute(const uint8_t* data, size_t count) {
    return Finish(Update(kInitial, data, count));
}

} // namespace crc16x25
