#pragma once

#include <cstdint>
#include <string_view>

// The value of a hexadecimal text, walked from its last character with a weight that grows
// by 16 per character; characters that are no hexadecimal digit add nothing.
int32_t HexToInt(std::string_view text);
