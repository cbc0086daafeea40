#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A big-endian 32-bit value, as the boot program's replies carry addresses and sums.
inline uint32_t BigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Texts of the boot program's error and status codes; "????" for unlisted ones.
const char* BootErrorText(uint8_t code);
const char* BootStatusText(uint8_t code);

// Detail lines of the diagnostic commands, from a received reply (reply code first, its
// checksum last). They read only the bytes before the checksum: an entry that would run
// past them ends the list.
std::vector<std::string> SupportedDeviceLines(const uint8_t* reply, size_t length);
std::vector<std::string> RatioLines(const uint8_t* reply, size_t length);
std::vector<std::string> FrequencyLines(const uint8_t* reply, size_t length);
// Area lists: count at countOffset, then first/last address pairs.
std::vector<std::string> AreaLines(const uint8_t* reply, size_t length, size_t countOffset);
