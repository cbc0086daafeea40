#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx7sim {

enum class Domain { Any, Reader, Ifb, Boot };

enum class FaultKind {
    Silence,           // the reply is not sent
    ErrorReply,        // an error reply (boot: command | 0x80 and arg; reader: status arg)
    CorruptSum,        // the reply's checksum byte is wrong
    Truncate,          // the last arg bytes of the reply are not sent
    EraseFail,         // erasing block number / block address arg fails (0x51)
    ProgramFail,       // programming the page at address arg fails (0x53)
    WrongCrc,          // the device CRC reply is off
    RefuseProgramMode, // the reader refuses the program-mode command
    LineDeadAfter,     // after arg bytes from the host the module hears and says nothing
    Unheard,           // the boot command is lost on the line: not acted on, not answered
};

// Which command a fault applies to: a boot-mode command code, a reader command byte with
// its first data byte, or an interface-board sub-command.
struct FaultTarget {
    Domain domain = Domain::Any;
    int code = -1; // boot: command code; reader/ifb: command byte ('N', 'O', 'E')
    int sub = -1;  // reader/ifb: first data byte; -1 matches any
};

struct Fault {
    FaultKind kind = FaultKind::Silence;
    FaultTarget target;
    uint32_t arg = 0;
    int first = 1;  // first matching occurrence it applies to (1-based)
    int times = -1; // how many occurrences from there; -1: all
    int seen = 0;   // matching occurrences so far
};

// Faults to inject, composable. Text form (also the vx7sim option):
//   KIND[=ARG][@TARGET][#FIRST[+TIMES]]
// KIND: silence, error, sum, truncate, erase-fail, program-fail, wrong-crc,
//       refuse-program-mode, dead-after, unheard
// TARGET: any | boot:HH | reader:CHH | reader:C | ifb:HH   (HH hexadecimal, C = N, O or E)
// ARG is decimal, or hexadecimal with 0x (error codes: error=0x51).
// Examples: error=0x51@boot:58#3   silence@reader:O90#1+2   program-fail=0xFFFC1000
class FaultPlan {
public:
    void Add(const Fault& fault) { faults_.push_back(fault); }
    bool Empty() const { return faults_.empty(); }
    void Clear() { faults_.clear(); }

    // Counts one occurrence of a command and returns the reply fault to apply now, if any
    // (Silence, ErrorReply, CorruptSum, Truncate, RefuseProgramMode, WrongCrc).
    const Fault* OnCommand(Domain domain, int code, int sub);
    // Value faults that are not about a reply.
    bool EraseFails(uint32_t blockOrAddress) const;
    bool ProgramFails(uint32_t address) const;
    std::optional<uint32_t> DeadAfter() const;

    static std::optional<Fault> Parse(const std::string& text, std::string& error);

private:
    std::vector<Fault> faults_;
};

} // namespace vx7sim
