#pragma once

#include "link/InProcessComPort.h"
#include "link/VirtualClockPump.h"
#include "sim/SimulatedModule.h"

namespace vx7sim {

// Puts a simulated module behind an in-process port, in virtual time:
//   VirtualClockPump clock;  auto port = std::make_unique<InProcessComPort>(clock);
//   SimulatedModule module(config);  InProcessModule wire(module, clock);
//   port->AttachDevice("COM3", &wire);
class InProcessModule : public SerialPeer, public SimHostLink {
public:
    InProcessModule(SimulatedModule& module, VirtualClockPump& clock);
    ~InProcessModule() override;
    SimulatedModule& Module() { return module_; }

    // SerialPeer
    void OnHostOpened(InProcessComPort& line) override { line_ = &line; }
    void OnHostClosed(InProcessComPort& line) override;
    void OnHostBytes(InProcessComPort& line, const uint8_t* data, size_t count,
                     const LineSettings& settings) override;

    // When set, the host closing its port while a power cycle is expected is one (at once).
    bool powerCycleOnClose = false;

    // SimHostLink
    uint64_t NowMs() const override { return clock_.Elapsed(); }
    void SendToHost(const std::vector<uint8_t>& bytes, uint64_t dueMs, int baud) override;

private:
    SimulatedModule& module_;
    VirtualClockPump& clock_;
    InProcessComPort* line_ = nullptr;
};

} // namespace vx7sim
