#include "platform/ProgramRun.h"

#include <algorithm>

void KeepErrorOutput(ProgramResult& result, const char* bytes, size_t size) {
    // Read on past the limit and dropped: a program blocked on a full pipe would only end
    // at the time limit.
    const size_t room = kProgramErrorOutputLimit - result.errorOutput.size();
    const size_t kept = size < room ? size : room;
    result.errorOutput.append(bytes, kept);
    result.errorOutputDropped += size - kept;
}

void EndErrorOutput(ProgramResult& result) {
    if (result.errorOutputDropped == 0)
        return;
    // The limit may fall inside a character: its first bytes go with the rest.
    std::string& text = result.errorOutput;
    size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 &&
           text.size() - start < 3)
        --start;
    if (start == 0)
        return;
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    const size_t length = lead < 0x80    ? 1
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC0 ? 2
                                         : 1;
    const size_t have = text.size() - (start - 1);
    if (have < length) {
        result.errorOutputDropped += have;
        text.resize(start - 1);
    }
}

std::string ExitCodeText(int exitCode) {
    return "exited with code " + std::to_string(exitCode);
}

std::string TimedOutText(uint32_t timeoutMs) {
    return "still running after " + std::to_string(timeoutMs) + " ms: killed";
}

bool RefusedBeforeStart(const std::string& program, const std::vector<std::string>& arguments,
                        ProgramResult& result) {
    if (program.empty()) {
        result.error = "no program named";
        return true;
    }
    const auto holdsNul = [](const std::string& text) {
        return text.find('\0') != std::string::npos;
    };
    if (holdsNul(program) || std::any_of(arguments.begin(), arguments.end(), holdsNul)) {
        result.error = "an argument holds a NUL byte";
        return true;
    }
    return false;
}

std::string ProgramResult::Said() const {
    std::string text = errorOutput;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

std::string ProgramResult::FailureText() const {
    const std::string said = Said();
    return error + (said.empty() ? "" : " (" + said + ")");
}
