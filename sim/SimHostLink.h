#pragma once

#include <cstdint>
#include <vector>

namespace vx7sim {

// The host's end of the line as the module sees it: a clock and a way to send bytes that
// reach the host at a given time. The module sends at its own line speed; the host hears
// them only while its port runs at that speed.
class SimHostLink {
public:
    virtual ~SimHostLink() = default;
    virtual uint64_t NowMs() const = 0;
    virtual void SendToHost(const std::vector<uint8_t>& bytes, uint64_t dueMs, int baud) = 0;
    // The same in microseconds, for a link whose clock is finer than a millisecond (a real
    // line at 1 Mbit/s moves a byte in 10 us); a millisecond link rounds up.
    virtual uint64_t NowUs() const { return NowMs() * 1000; }
    virtual void SendToHostUs(const std::vector<uint8_t>& bytes, uint64_t dueUs, int baud) {
        SendToHost(bytes, (dueUs + 999) / 1000, baud);
    }
    // True when the bytes the module gets have not yet spent their wire time (in-process);
    // false when they have already crossed a real line (a pty).
    virtual bool InputNeedsWireTime() const { return true; }
};

} // namespace vx7sim
