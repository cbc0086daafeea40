/*
 * Formats bytes and numbers as hexadecimal text and adds lines to a memo of limited length.
 */
#include "link/LogSink.h"

void WriteLogLine(LogSink* memo, bool debugDisplay, const std::string& text, bool force) {
    // Without a memo even a forced line is dropped.
    if ((!debugDisplay && !force) || memo == nullptr)
        return;
    if (memo->LineCount() >= kLogLineLimit)
        memo->Clear();
    memo->AppendLine(text);
}

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";
} // namespace

std::string HexTrace(const char* prefix, const uint8_t* bytes, size_t count) {
    std::string line(prefix);
    line.reserve(line.size() + count * 3);
    for (size_t i = 0; i < count; ++i) {
        // High half first: 0x3A becomes "3A ".
        line += kHexDigits[bytes[i] >> 4];
        line += kHexDigits[bytes[i] & 0x0F];
        line += ' ';
    }
    return line;
}

std::string HexDigits(uint32_t value, int digits) {
    std::string text(static_cast<size_t>(digits), '0');
    // Fills from the right and drops digits beyond the width: 0x12345 in 4 digits gives "2345".
    for (int i = digits - 1; i >= 0 && value != 0; --i, value >>= 4)
        text[static_cast<size_t>(i)] = kHexDigits[value & 0xF];
    return text;
}
