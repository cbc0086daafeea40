// Progress rows on a terminal are cut to its width: full-width text counts two columns.
#include "app/TextColumns.h"

#include <gtest/gtest.h>

namespace {

TEST(TextColumns, WidthAndCutCountFullWidthCharactersAsTwo) {
    struct Case {
        std::string text;
        int columns;         // what the text takes
        int room;            // cut to this many columns
        std::string fitting; // what is left
    } cases[] = {
        {"Check PORT:7 19.2kbps", 21, 12, "Check PORT:7"},
        {"ボーレート変更中...", 19, 6, "ボーレ"},
        {"ボーレート変更中...", 19, 5, "ボー"}, // never half a character
        {"ｱｲｳ", 3, 2, "ｱｲ"},                    // half-width kana: one each
        {"書込設定       : OK", 19, 100, "書込設定       : OK"},
        {"e\xCC\x81t\xC3\xA9", 3, 1, "e\xCC\x81"}, // a combining accent takes none
        {"a\xFF"
         "b",
         3, 2, "a\xFF"}, // a byte that is not UTF-8 shows as one character
        {"", 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DisplayColumns(c.text), c.columns);
        EXPECT_EQ(FitToColumns(c.text, c.room), c.fitting);
        EXPECT_LE(DisplayColumns(FitToColumns(c.text, c.room)), c.room);
    }
}

} // namespace
