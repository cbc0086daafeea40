// The serial numbers' pattern: the whole number matches as a regular expression would have
// it, in time that grows with the number's length only, and what it does not take is
// refused with a reason.
#include "app/SerialPattern.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

bool Matches(const std::string& pattern, const std::string& text) {
    std::string reason;
    const auto compiled = SerialPattern::Compile(pattern, reason);
    EXPECT_TRUE(compiled) << pattern << ": " << reason;
    return compiled && compiled->Matches(text);
}

// Every text of up to four characters over a small alphabet, against std::regex (on texts
// this short its backtracking is quick): the two must agree on every one.
TEST(SerialPattern, AgreesWithARegularExpressionOnEveryShortText) {
    const std::vector<std::string> patterns = {
        "",
        "A",
        "AB",
        "A|B",
        "A|",
        "A*",
        "A+B",
        "A?B?",
        "(AB)*",
        "(?:A|B1)+",
        "(A|AB)(1|-)?",
        "A{2}",
        "A{1,3}",
        "A{2,}",
        "[AB]{0,2}1?",
        "[^A]*",
        "[A-B1]+",
        "[-A]+",
        "[A-]+",
        "[\\-1]*",
        "\\d+",
        "\\D\\d",
        "\\w*",
        "\\W",
        "\\s?A",
        "\\S+",
        ".*",
        "A.1",
        "\\.",
        "-\\-",
        "\\x41+",
        "[\\x30-\\x39]+",
        "(A*)*",
        "(A|A)*B",
        "((A+)-?)+",
        "(A+|B+)*1",
        "^A+$",
        "A+?B*?",
        "A{1,2}?",
        "[[:alpha:]][[:digit:]]*",
        "[[:alnum:]-]+",
        "[[:punct:][:space:]]+",
        "[^[:upper:]]+",
        "(A|(B|1)*)+-",
    };
    const std::string alphabet = "AB1- .";
    std::vector<std::string> texts = {""};
    for (size_t from = 0, length = 1; length <= 4; ++length) {
        const size_t to = texts.size();
        for (size_t i = from; i < to; ++i)
            for (char c : alphabet)
                texts.push_back(texts[i] + c);
        from = to;
    }
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern);
        std::string reason;
        const auto compiled = SerialPattern::Compile(pattern, reason);
        ASSERT_TRUE(compiled) << reason;
        const std::regex expected(pattern);
        for (const auto& text : texts)
            ASSERT_EQ(compiled->Matches(text), std::regex_match(text, expected))
                << '"' << text << '"';
    }
}

// Patterns that send a backtracking matcher through every way of splitting the text: a
// text of 200 that does not match would take it longer than the universe has, and a
// 28-character one took seconds. Here they end as quickly as any other.
TEST(SerialPattern, PatternsThatStallABacktrackerEndAtOnce) {
    const std::string letters(199, 'A');
    struct Case {
        const char* pattern;
        std::string text;
        bool matches;
    };
    const Case cases[] = {
        {"([A-Z0-9]+-?)+", letters + "!", false},
        {"([A-Z0-9]+-?)+", letters + "-", true},
        {"(A*)*B", letters, false},
        {"(A|A)*B", letters, false},
        {"(A|AA)+", letters, true},
        {"(A+A+)+B", letters, false},
        {"(.*A){20}", letters, true},
        {"(.*A){20}B", letters, false},
        {"(\\w+\\s?)*$", letters + "!", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.pattern);
        EXPECT_EQ(Matches(test.pattern, test.text), test.matches);
    }
}

TEST(SerialPattern, TextsBeyondTheLongestNeverMatch) {
    std::string reason;
    const auto any = SerialPattern::Compile(".*", reason);
    ASSERT_TRUE(any);
    EXPECT_TRUE(any->Matches(std::string(SerialPattern::kLongestText, 'A')));
    EXPECT_FALSE(any->Matches(std::string(SerialPattern::kLongestText + 1, 'A')));
    EXPECT_FALSE(any->Matches(std::string(60000, 'A')));
}

// A character outside ASCII is one literal (its bytes repeated together); . and classes
// match bytes.
TEST(SerialPattern, ACharacterOutsideAsciiIsOneLiteral) {
    EXPECT_TRUE(Matches("番+号", "番番番号"));
    EXPECT_FALSE(Matches("番+号", "番\xE7\x95号"));
    EXPECT_TRUE(Matches("ロット-\\d{2}", "ロット-07"));
    EXPECT_TRUE(Matches("[\\x21-\\x7E]{1,32}", "SN-0001"));
    EXPECT_FALSE(Matches("[\\x21-\\x7E]{1,32}", "番号"));
    EXPECT_TRUE(Matches(".{3}", "番"));
}

TEST(SerialPattern, WhatItDoesNotTakeIsRefusedWithTheReason) {
    struct Case {
        std::string pattern;
        const char* reason; // a part of it
    };
    const Case cases[] = {
        {"(A)\\1", "後方参照"},
        {"(?<n>A)\\k<n>", "(? の後には : だけが使えます"},
        {"A\\k", "後方参照"},
        {"A(?=B)", "先読み・後読み"},
        {"A(?!B)", "先読み・後読み"},
        {"(?<=A)B", "先読み・後読み"},
        {"(?<!A)B", "先読み・後読み"},
        {"\\bA", "単語の境目"},
        {"A\\B", "単語の境目"},
        {"A{257}", "繰り返しの回数は 256 までです"},
        {"A{1,300}", "繰り返しの回数は 256 までです"},
        {"A{99999999999}", "繰り返しの回数は 256 までです"},
        {"A{3,2}", "繰り返しの回数が逆です"},
        {"A{", "{ の後に回数がありません"},
        {"A{,3}", "{ の後に回数がありません"},
        {"A{2", "{m,n} の形ではありません"},
        {"A{2,x}", "{m,n} の形ではありません"},
        {"*A", "繰り返すものがありません"},
        {"A|+", "繰り返すものがありません"},
        {"(?:*)", "繰り返すものがありません"},
        {"A**", "繰り返しが重なっています"},
        {"A+{2}", "繰り返しが重なっています"},
        {"^*", "^ や $ は繰り返せません"},
        {"(A", ") がありません"},
        {"A)", "( のない ) があります"},
        {"[A-", "] がありません"},
        {"[Z-A]", "範囲が逆です"},
        {"[\\d-Z]", "範囲の端には1文字を書きます"},
        {"[A-\\d]", "範囲の端には1文字を書きます"},
        {"[[:letter:]]", "[: :] の名前が違います"},
        {"[番]", "ASCII の文字だけ"},
        {"A\\", "\\ で終わっています"},
        {"\\q", "使えないエスケープです: \\q"},
        {"\\u0041", "使えないエスケープです: \\u"},
        {"\\x4", "\\x の後には16進数2桁"},
        {std::string(65, '(') + std::string(65, ')'), "括弧が深すぎます"},
        {"((A{256}){256}){256}", "形式が大きすぎます"},
        {"(.{1,256}){100}", "形式が大きすぎます"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.pattern);
        std::string reason;
        EXPECT_FALSE(SerialPattern::Compile(test.pattern, reason));
        EXPECT_NE(reason.find(test.reason), std::string::npos) << reason;
    }
    // Right at the limits.
    std::string reason;
    EXPECT_TRUE(SerialPattern::Compile("A{256}", reason)) << reason;
    EXPECT_TRUE(SerialPattern::Compile(std::string(64, '(') + std::string(64, ')'), reason))
        << reason;
}

} // namespace
