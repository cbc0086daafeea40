#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where log lines go: the main window's memo, the console, or memory in tests.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual int LineCount() const = 0;
    virtual void Clear() = 0;
    virtual void AppendLine(const std::string& text) = 0;
};

class MemoryLogSink : public LogSink {
public:
    int LineCount() const override { return static_cast<int>(lines.size()); }
    void Clear() override { lines.clear(); }
    void AppendLine(const std::string& text) override {
        lines.push_back(text);
        history.push_back(text);
    }

    std::vector<std::string> lines;
    // Every line ever appended, also those a clear has removed from the memo.
    std::vector<std::string> history;
};

// The memo is emptied once it holds this many lines, before the next one is added.
inline constexpr int kLogLineLimit = 1000;

// "XX XX XX " with the given prefix: the trace of a run of bytes.
std::string HexTrace(const char* prefix, const uint8_t* bytes, size_t count);
// A number as upper-case hexadecimal digits, zero-padded to the given width ("0001ABCD").
std::string HexDigits(uint32_t value, int digits);

// The one rule both log writers follow: unforced lines need the debug display.
void WriteLogLine(LogSink* memo, bool debugDisplay, const std::string& text, bool force);
