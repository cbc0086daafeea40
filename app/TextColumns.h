#pragma once

#include <string>

// How many terminal columns UTF-8 text takes: full-width characters (kanji, kana, full-width
// forms) two, combining marks none, everything else one (a byte that is not UTF-8 shows as
// one replacement character).
int DisplayColumns(const std::string& utf8);

// The longest beginning of the text that fits in the columns, cut between characters.
std::string FitToColumns(const std::string& utf8, int columns);
