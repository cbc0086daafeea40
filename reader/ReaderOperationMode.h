#pragma once

#include <cstdint>

// The reader's operation mode as last read or set. Bits 7 and 6 of OpModeFlags are its
// serial speed: 00 = 19200, 01 = 9600, 10 = 38400, 11 = 115200 bit/s.
struct ReaderOperationMode {
    uint8_t OpModeByte = 0;
    uint8_t OpModeByte2 = 0;
    uint16_t OpModeWord = 0;
    uint8_t OpModeFlags = 8;
};

// The speed bits for a rate; 19200 and every rate without bits of its own give 00.
uint8_t SpeedBitsOfRate(int bitsPerSecond);
