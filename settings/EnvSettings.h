#pragma once

#include <cstdint>

// CPU type codes as the settings store them.
inline constexpr int32_t kCpuRX231 = 5;
inline constexpr int32_t kCpuRX630 = 6;
inline constexpr int32_t kCpuRX63T = 7;

// The CPU type's name, as the settings dialog and the console tool give it.
inline const char* CpuTypeName(int32_t cpuType) {
    return cpuType == kCpuRX231   ? "RX231"
           : cpuType == kCpuRX630 ? "RX630"
           : cpuType == kCpuRX63T ? "RX63T"
                                  : "?";
}

// The settings record; one in the main window and one copy in the controller.
// Every run starts from these defaults: nothing is persisted.
struct TEnvSettings {
    int32_t Port = 1;
    int32_t BaudRate = 19200;
    int32_t ParityBits = 0; // 0 none, 1 odd, 2 even, 3 mark, 4 space (low byte used)
    int32_t FlowCont = 0;   // 1 hardware, 2 software, anything else none
    int32_t BpsMode = 1;    // index of the "R/Wスピード" choice
    uint8_t teibai1 = 4;
    uint8_t teibai2 = 2;
    float freq = 1356.0f / 100.0f; // MHz, single precision as stored
    int32_t BPSspeed = 19200;
    int32_t fCPUType = kCpuRX231;
    int32_t fROMSize = 11; // 256K

    bool operator==(const TEnvSettings&) const = default;
};

// The main window's settings outside the record.
struct TMainSettings {
    int32_t ResWaitTime = 1000;
    bool fCpuProg = true;
    bool fDispDebugInfo = false;
    bool fDispTxInfo = false;
    bool fDispRecInfo = false;
    bool fInit = false;
    bool fInitScanMode = false;
    // Fast mode: pauses that wait for the module end when it answers (the pause the limit).
    bool fFastWait = false;

    bool operator==(const TMainSettings&) const = default;
};
