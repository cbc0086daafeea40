#pragma once

#include "link/ClockPump.h"

// Real time; pumping runs Qt's event processing, where serial and window events arrive.
// A sleep lets windows repaint; user input waits until the next pump.
class QtClockPump : public ClockPump {
public:
    uint32_t GetTickCount() override;
    void Sleep(uint32_t ms) override;
    void ProcessMessages() override;
};
