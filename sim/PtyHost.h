#pragma once

#include "sim/SimHostLink.h"
#include "sim/SimulatedModule.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vx7sim {

// Serves a simulated module on a pseudo-terminal in real time. The host's speed is read
// from the terminal settings it put on the pty (Linux shows the slave's settings on the
// master, to the bit per second): bytes either way count as sent at that speed as they
// pass, so what one end sends while the other runs at another speed is not heard. A speed
// that cannot be read counts as 0, and is heard at any speed. The host closing its end is
// reported to the module (which may take it as the user's power cycle). Replies leave
// when due to the microsecond, as a fast line needs.
class PtyHost : public SimHostLink {
public:
    // With pace, bytes from the host count their wire time before the module acts on them,
    // as on a real line at the host's speed (a pty delivers them at once).
    PtyHost(SimulatedModule& module, bool pace);
    ~PtyHost() override;
    PtyHost(const PtyHost&) = delete;
    PtyHost& operator=(const PtyHost&) = delete;

    // Opens the pty; false with a message in error when it cannot.
    bool Open(std::string& error);
    const std::string& SlavePath() const { return slavePath_; }
    // Runs until stop becomes true (checked at least every 50 ms).
    void Run(const volatile bool& stop);
    // Another module behind the line (a module pulled out and the next plugged in), or
    // none; what the old one was still sending is lost.
    void Plug(SimulatedModule* module);
    // The host keeping its port closed counts as the user's power cycle (see the help);
    // off when the power is switched by a control.
    bool powerCycleOnClose = true;
    // A USB adapter between the module and the computer: what the module sends is held
    // until the adapter's latency timer next runs out (every this many ms), unless a full
    // packet is waiting. 0: no adapter, bytes pass at once.
    uint32_t adapterLatencyMs = 0;
    // Called at every turn of Run, at least every 50 ms, and when the host closes its port.
    std::function<void()> onTurn;
    std::function<void()> onHostClosed;

    uint64_t NowMs() const override;
    void SendToHost(const std::vector<uint8_t>& bytes, uint64_t dueMs, int baud) override;
    uint64_t NowUs() const override;
    void SendToHostUs(const std::vector<uint8_t>& bytes, uint64_t dueUs, int baud) override;
    bool InputNeedsWireTime() const override { return pace_; }

private:
    int HostSpeed() const;
    void FlushDue();
    void WriteToHost(const uint8_t* data, size_t count);

    SimulatedModule* module_;
    bool pace_;
    int master_ = -1;
    std::string slavePath_;
    bool hostOpen_ = false;
    // A close that lasts is the user's power cycle; a quick reopen is not.
    static constexpr uint64_t kPowerCycleAfterMs = 500;
    uint64_t closedAt_ = 0;
    bool closeCounts_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    struct Outgoing {
        std::vector<uint8_t> bytes;
        int baud;
    };
    std::multimap<uint64_t, Outgoing> outgoing_; // by the microsecond they are due
    // A full USB packet of a common adapter: two of its 64 bytes are the adapter's status.
    static constexpr size_t kAdapterPacket = 62;
    std::vector<uint8_t> adapterHeld_; // arrived at the adapter, not yet at the computer
    uint64_t adapterDueUs_ = 0;        // when its timer hands them on
};

} // namespace vx7sim
