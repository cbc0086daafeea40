/*
 * Formats numbers by rounding to whole hundredths first and splitting afterwards, so that a carry
 * reaches the integer part: 0.999 becomes 100 hundredths, then 1 and 00.
 */
#include "bootmode/NumberFormat.h"

#include <cmath>

namespace {

std::string FormatTwoDecimals(long double value, bool group, bool leadingZero) {
    long double hundredths = std::round(std::fabs(value) * 100.0L);
    auto whole = static_cast<unsigned long long>(hundredths / 100.0L);
    auto fraction = static_cast<unsigned>(hundredths - static_cast<long double>(whole) * 100.0L);
    std::string digits = whole == 0 && !leadingZero ? "" : std::to_string(whole);
    if (group) {
        // Working from the right keeps the remaining positions valid: 1234567 becomes 1234,567,
        // then 1,234,567.
        for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
            digits.insert(digits.begin() + at, ','); // g++ 12 warns falsely on insert(at, ",")
    }
    // The sign is dropped when the value rounds to zero, so -0.004 prints without a minus.
    std::string text = (value < 0 && hundredths != 0 ? "-" : "") + digits + ".";
    text += static_cast<char>('0' + fraction / 10);
    text += static_cast<char>('0' + fraction % 10);
    return text;
}

} // namespace

std::string FormatGroupedTwoDecimals(long double value) {
    return FormatTwoDecimals(value, true, true);
}

std::string FormatPlainTwoDecimals(long double value) {
    return FormatTwoDecimals(value, false, false);
}
