#pragma once

#include "platform/SystemClockPump.h"

// Real time for the window: pumping runs Qt's event processing, then lets the served port
// deliver what has arrived. A sleep lets windows repaint; user input waits until the next
// pump.
class QtClockPump : public SystemClockPump {
public:
    void Sleep(uint32_t ms) override;
    void ProcessMessages() override;
};
