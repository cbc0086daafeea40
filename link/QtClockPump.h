#pragma once

#include "link/ClockPump.h"

// Real time; pumping runs Qt's event processing, where serial and window events arrive.
class QtClockPump : public ClockPump {
public:
    uint32_t GetTickCount() override;
    void Sleep(uint32_t ms) override;
    void ProcessMessages() override;
};
