#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
