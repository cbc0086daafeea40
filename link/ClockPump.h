#pragma once

#include <cstdint>

// Time and the message pump, in one object so that every wait can run in real or
// virtual time. Serial events are delivered only inside ProcessMessages.
class ClockPump {
public:
    virtual ~ClockPump() = default;

    // Milliseconds since an arbitrary start, wrapping modulo 2^32.
    virtual uint32_t GetTickCount() = 0;
    // A pause that runs no user input; a window may repaint meanwhile, so a command
    // must not rely on received bytes staying out of the ring until it pumps.
    virtual void Sleep(uint32_t ms) = 0;
    // Let pending messages (serial events, window events) run.
    virtual void ProcessMessages() = 0;
};
