#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The value of a hexadecimal text, walked from its last character with a weight that grows
// by 16 per character; characters that are no hexadecimal digit add nothing.
int32_t HexToInt(std::string_view text);

// The lines of a firmware file read as bytes: split at LF, a trailing CR dropped. A final
// line end does not start another (empty) line.
std::vector<std::string> SplitFirmwareLines(std::string_view bytes);
