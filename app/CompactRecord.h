#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// A record as this program writes it, read in one pass over its text rather than parsed
// whole, which keeps a year of records within a second. Only for a whole line without a
// backslash and without blanks between its parts: no text in it can then hold a quote, so
// every "name": found is a key. Anything else is for a JSON parser.
class CompactRecord {
public:
    static constexpr std::string_view kKeys[] = {
        "verdict", "start",     "end",           "lot",        "serial",    "sequence",
        "station", "port",      "failure_stage", "rom_before", "rom_after", "expected_version",
        "tool",    "boot_rate", "interrupted",   "mode",       "module_id", "repeat"};
    enum Key : size_t {
        Verdict,
        Start,
        End,
        Lot,
        Serial,
        Sequence,
        Station,
        Port,
        FailureStage,
        RomBefore,
        RomAfter,
        ExpectedVersion,
        Tool,
        BootRate,
        Interrupted,
        Mode,
        ModuleId,
        Repeat,
        Count
    };

    // False when the line is not one of this program's records.
    bool Read(std::string_view line);
    // A string's value, none for a missing key or another type.
    std::optional<std::string_view> String(Key key) const;
    // A string's value (empty for anything else).
    std::string Text(Key key) const;
    std::optional<int> Integer(Key key) const;
    bool True(Key key) const;
    // The sum of the steps' "ms", or nothing when no step has one.
    std::optional<double> StepsMs() const { return stepsMs_; }

private:
    void Found(std::string_view name, size_t valueAt, int depth);

    std::string_view line_;
    std::array<size_t, Count> values_{};
    std::optional<double> stepsMs_;
};
