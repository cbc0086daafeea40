/*
 * Measures UTF-8 text in terminal columns and cuts it to a column limit. Both public functions
 * walk the text by byte offset: Decode turns the bytes there into one code point and a step, and
 * Columns gives the code point its width. A step is at least one byte, so malformed text cannot
 * stall either loop.
 */
#include "app/TextColumns.h"

#include <cstddef>
#include <cstdint>

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x200B, 0x200F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF},
};

// East Asian Wide and Fullwidth, as terminals draw them.
constexpr Range kDoubleWidth[] = {
    {0x1100, 0x115F}, {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF}, {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
};

template <size_t N> bool InRanges(char32_t c, const Range (&ranges)[N]) {
    for (const Range& range : ranges)
        if (c >= range.first && c <= range.last)
            return true;
    return false;
}

int Columns(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || InRanges(c, kZeroWidth))
        return 0;
    return InRanges(c, kDoubleWidth) ? 2 : 1;
}

// Decodes the character at text[at]; returns its length in bytes (1 for a stray byte, which
// stands for U+FFFD).
size_t Decode(const std::string& text, size_t at, char32_t& c) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
    if (length == 1) {
        c = lead;
        return 1;
    }
    if (length == 0 || at + length > text.size()) {
        c = 0xFFFD;
        return 1;
    }
    // For E3 81 82 the mask is 0x7F >> 3 = 0x0F, so c goes 0x3, 0xC1, 0x3042: one kana, two
    // columns.
    c = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            // Only the lead byte is used up, so a good character right after a broken one is still
            // decoded.
            c = 0xFFFD;
            return 1;
        }
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    return length;
}

} // namespace

int DisplayColumns(const std::string& utf8) {
    int columns = 0;
    for (size_t at = 0; at < utf8.size();) {
        char32_t c = 0;
        at += Decode(utf8, at, c);
        columns += Columns(c);
    }
    return columns;
}

std::string FitToColumns(const std::string& utf8, int columns) {
    int used = 0;
    size_t at = 0;
    while (at < utf8.size()) {
        char32_t c = 0;
        const size_t length = Decode(utf8, at, c);
        used += Columns(c);
        // at has not moved yet, so a character that would cross the limit is left out whole: two
        // kana in 3 columns give one. Combining marks after the last fitting character add 0 and
        // stay with it.
        if (used > columns)
            break;
        at += length;
    }
    return utf8.substr(0, at);
}
