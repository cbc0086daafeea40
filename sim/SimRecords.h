#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vx7sim {

enum class Direction { HostToDevice, DeviceToHost, Note };

// One line of what happened on the line, in device time.
struct TranscriptEntry {
    uint64_t timeMs = 0;
    Direction direction = Direction::Note;
    std::vector<uint8_t> bytes;
    std::string meaning;
};

// Everything a test may want to check afterwards.
struct SimRecords {
    std::vector<TranscriptEntry> transcript;
    // Things a correct host never does: malformed frames, commands in the wrong state,
    // writes outside the flash, programming bytes that are not erased.
    std::vector<std::string> violations;
    // Bytes the device could not hear (wrong speed) or that belonged to no frame.
    uint64_t garbledBytes = 0;
    uint64_t strayBytes = 0;
    // Frames the module heard without their start, because it woke while they crossed.
    int frameTails = 0;
    int pagesProgrammed = 0;
    // Operation-mode writes the reader keeps across power cycles ('N' 10).
    int storedModeWrites = 0;
    int blocksErased = 0;
    int powerCycles = 0;
    // What the line and the device needed: 10 bits per byte at the line's speed, and the
    // device's own working time. Their sum is the least an update can take.
    uint64_t wireMs = 0;
    uint64_t deviceMs = 0;

    void Note(uint64_t timeMs, std::string text) {
        transcript.push_back({timeMs, Direction::Note, {}, std::move(text)});
    }
    void Violation(uint64_t timeMs, const std::string& text) {
        violations.push_back(text);
        Note(timeMs, "VIOLATION: " + text);
    }
    // Transcript lines whose meaning starts with the given text.
    std::vector<const TranscriptEntry*> Find(Direction direction, const std::string& prefix) const;
    std::string TranscriptText() const;
};

std::string HexBytes(const std::vector<uint8_t>& bytes, size_t limit = 32);

} // namespace vx7sim
