// libFuzzer entry for the serial numbers' pattern: the bytes up to the first line feed are
// a pattern, the rest a number to match against it. Whatever it is given, the compiler
// refuses with a reason or compiles, and the match ends (libFuzzer's time-out would catch a
// stall).
#include "app/SerialPattern.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t end = input.find('\n');
    const std::string_view pattern = input.substr(0, end);
    const std::string_view text =
        end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    std::string reason;
    const auto compiled = SerialPattern::Compile(pattern, reason);
    if (!compiled) {
        if (reason.empty())
            __builtin_trap(); // a refusal always says why
        return 0;
    }
    const bool matches = compiled->Matches(text);
    if (text.size() > SerialPattern::kLongestText && matches)
        __builtin_trap();
    // In a group of its own the pattern takes the same numbers.
    const auto grouped = SerialPattern::Compile("(?:" + std::string(pattern) + ")", reason);
    if (grouped && grouped->Matches(text) != matches)
        __builtin_trap();
    return 0;
}
