/*
 * Searches the recorded transcript and renders it as text, one line per entry.
 */
#include "sim/SimRecords.h"

#include <cstdio>

namespace vx7sim {

// The pointers lead into the transcript itself, so they hold only until another entry is added,
// and Note and Violation both add one. An empty prefix matches every entry of the direction.
std::vector<const TranscriptEntry*> SimRecords::Find(Direction direction,
                                                     const std::string& prefix) const {
    std::vector<const TranscriptEntry*> found;
    for (const auto& entry : transcript)
        if (entry.direction == direction && entry.meaning.rfind(prefix, 0) == 0)
            found.push_back(&entry);
    return found;
}

std::string HexBytes(const std::vector<uint8_t>& bytes, size_t limit) {
    std::string text;
    char cell[4];
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(cell, sizeof cell, "%02X", bytes[i]);
        if (i != 0)
            text += ' ';
        text += cell;
    }
    // The number is the full length, not what was left out: 40 bytes at limit 32 show 32 cells and
    // then "(40 bytes)".
    if (bytes.size() > limit)
        text += " ... (" + std::to_string(bytes.size()) + " bytes)";
    return text;
}

std::string SimRecords::TranscriptText() const {
    std::string text;
    for (const auto& entry : transcript) {
        // The note label is padded to eight characters to keep the columns aligned.
        const char* arrow = entry.direction == Direction::HostToDevice   ? "host>dev"
                            : entry.direction == Direction::DeviceToHost ? "dev>host"
                                                                         : "note    ";
        text += std::to_string(entry.timeMs) + " " + arrow + " " + entry.meaning;
        if (!entry.bytes.empty())
            text += "  [" + HexBytes(entry.bytes) + "]";
        text += '\n';
    }
    return text;
}

} // namespace vx7sim
