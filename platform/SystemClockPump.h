#pragma once

#include "link/ClockPump.h"

class SystemComPort;

// The system's tick count in milliseconds, wrapping modulo 2^32.
uint32_t SystemTickCount();

// Real time: the system's tick count and sleep. Pumping delivers what the served port has
// received, as a window system's message queue would.
class SystemClockPump : public ClockPump {
public:
    SystemClockPump() = default;
    ~SystemClockPump() override;
    SystemClockPump(const SystemClockPump&) = delete;
    SystemClockPump& operator=(const SystemClockPump&) = delete;

    uint32_t GetTickCount() override;
    void Sleep(uint32_t ms) override;
    void ProcessMessages() override;

    // The port whose received bytes arrive while messages are pumped; nullptr for none.
    // A port that goes away first ends its service itself.
    void Serve(SystemComPort* port);

private:
    SystemComPort* port_ = nullptr;
};
