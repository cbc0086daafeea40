/*
 * Couples a simulated module to an in-process port under a virtual clock: host bytes go in with
 * the port's speed, and replies go out as delays.
 */
#include "sim/InProcessModule.h"

namespace vx7sim {

InProcessModule::InProcessModule(SimulatedModule& module, VirtualClockPump& clock)
    : module_(module), clock_(clock) {
    module_.Attach(this);
}

InProcessModule::~InProcessModule() {
    module_.Attach(nullptr);
}

void InProcessModule::OnHostClosed(InProcessComPort& line) {
    (void)line;
    // Cleared first, so whatever the module sends while handling the close is dropped.
    line_ = nullptr;
    module_.HostClosed();
    if (powerCycleOnClose && module_.PowerCycleExpected())
        module_.PowerCycle();
}

void InProcessModule::OnHostBytes(InProcessComPort& line, const uint8_t* data, size_t count,
                                  const LineSettings& settings) {
    line_ = &line;
    module_.HostBytes(data, count, settings.baudRate);
}

void InProcessModule::SendToHost(const std::vector<uint8_t>& bytes, uint64_t dueMs, int baud) {
    if (line_ == nullptr || !line_->Connected())
        return;
    uint64_t now = clock_.Elapsed();
    // Due at 120 with the clock at 100 gives a delay of 20; a past time gives 0 instead of
    // wrapping.
    line_->SendToHost(bytes, static_cast<uint32_t>(dueMs > now ? dueMs - now : 0), baud);
}

} // namespace vx7sim
