#pragma once

#include "link/ClockPump.h"

class SystemComPort;

// The system's tick count in milliseconds, wrapping modulo 2^32.
uint32_t SystemTickCount();

// Real time: the system's tick count and sleep. Pumping delivers what the served port has
// received, as a window system's message queue would.
class SystemClockPump : public ClockPump {
public:
    uint32_t GetTickCount() override;
    void Sleep(uint32_t ms) override;
    void ProcessMessages() override;

    // The port whose received bytes arrive while messages are pumped; it must outlive its
    // service (or be replaced by nullptr first).
    void Serve(SystemComPort* port) { port_ = port; }

private:
    SystemComPort* port_ = nullptr;
};
