#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The form a lot's serial numbers must have: a small regular expression, matched against the
// whole number in time proportional to its length. Every way through the pattern is followed
// at once, byte by byte, and none is ever tried again, so no pattern and no number can stall
// the station the way a backtracking matcher does on ([A-Z0-9]+-?)+.
//
// It takes: literal characters (a UTF-8 character outside ASCII is one literal); . (any byte
// but CR and LF); \d \D \w \W \s \S; \t \n \r \f \v \0 \xHH; a backslash before any other
// punctuation for the character itself; classes [a-z0-9_] and [^...] with ranges, those
// escapes and [:alpha:] [:digit:] [:alnum:] [:upper:] [:lower:] [:space:] [:blank:]
// [:punct:] [:xdigit:] [:print:] [:graph:] [:cntrl:] (ASCII only inside a class); groups ( )
// and (?: ); alternation |; the repeats * + ? {m} {m,} {m,n} with m and n up to 256 (a ?
// after one is taken and changes nothing for a whole match); ^ and $. Anything else
// (back-references, look-arounds, \b, named groups) is refused with the reason.
class SerialPattern {
public:
    // Longer texts never match: a number is a label, not a page.
    static constexpr size_t kLongestText = 256;
    static constexpr int kMostRepeats = 256;
    // The most steps a pattern may compile to (repeats multiply them).
    static constexpr size_t kMostSteps = 20000;

    // The pattern compiled, or none with the reason it is not one this matcher takes.
    static std::optional<SerialPattern> Compile(std::string_view pattern, std::string& reason);
    // Whether the whole of text matches; false for a text longer than kLongestText.
    bool Matches(std::string_view text) const;

private:
    struct Step {
        enum Kind : uint8_t { Byte, Split, Jump, AtStart, AtEnd, Match } kind = Match;
        uint32_t a = 0; // Byte: the class; Split, Jump: where to go
        uint32_t b = 0; // Split: the other way
    };
    friend class SerialPatternCompiler;
    std::vector<Step> steps_;
    std::vector<std::bitset<256>> classes_;
};
