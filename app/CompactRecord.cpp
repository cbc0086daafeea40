#include "app/CompactRecord.h"

#include <charconv>

bool CompactRecord::Read(std::string_view line) {
    if (line.size() < 2 || line.front() != '{' || line.back() != '}' ||
        line.find('\\') != std::string_view::npos)
        return false;
    line_ = line;
    values_.fill(std::string_view::npos);
    stepsMs_.reset();
    int depth = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ' ') {
            return false; // blanks between the parts: not written by this program
        } else if (c == '"') {
            const size_t end = line.find('"', i + 1);
            if (end == std::string_view::npos)
                return false;
            if (end + 1 < line.size() && line[end + 1] == ':')
                Found(line.substr(i + 1, end - i - 1), end + 2, depth);
            i = end;
        }
    }
    return depth == 0;
}

std::optional<std::string_view> CompactRecord::String(Key key) const {
    const size_t at = values_[key];
    if (at == std::string_view::npos || line_[at] != '"')
        return std::nullopt;
    const size_t end = line_.find('"', at + 1);
    return line_.substr(at + 1, end - at - 1);
}

std::string CompactRecord::Text(Key key) const {
    return std::string(String(key).value_or(std::string_view()));
}

std::optional<int> CompactRecord::Integer(Key key) const {
    const size_t at = values_[key];
    if (at == std::string_view::npos)
        return std::nullopt;
    int value = 0;
    const char* end = line_.data() + line_.size();
    const auto [next, error] = std::from_chars(line_.data() + at, end, value);
    if (error != std::errc() || next == end || (*next != ',' && *next != '}'))
        return std::nullopt;
    return value;
}

bool CompactRecord::True(Key key) const {
    const size_t at = values_[key];
    return at != std::string_view::npos && line_.substr(at, 4) == "true";
}

void CompactRecord::Found(std::string_view name, size_t valueAt, int depth) {
    if (depth == 1) {
        for (size_t k = 0; k < Count; ++k)
            if (name == kKeys[k]) {
                values_[k] = valueAt;
                return;
            }
    } else if (name == "ms") {
        double ms = 0;
        if (std::from_chars(line_.data() + valueAt, line_.data() + line_.size(), ms).ec ==
            std::errc())
            stepsMs_ = stepsMs_.value_or(0) + ms;
    }
}
