#pragma once

#include <string>

// A number with exactly two decimals, rounded half away from zero, as the log shows
// frequencies: "#,##0.00" groups thousands and keeps a zero before the point
// (1,234.50, 0.50); "###.00" does neither (1234.50, .50).
std::string FormatGroupedTwoDecimals(long double value); // "#,##0.00"
std::string FormatPlainTwoDecimals(long double value);   // "###.00"
