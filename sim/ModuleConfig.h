#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx7sim {

enum class Cpu { RX231, RX630, RX63T };

// Device time of the slow operations, in milliseconds. Wire time (10 bits per byte at
// the line's speed) comes on top of these.
struct Timing {
    uint32_t command = 1;         // any command's own handling
    uint32_t readerRestart = 300; // reader deaf after 'N' 9D
    uint32_t ifbRestart = 300;    // interface board deaf after 'E' 0A
    uint32_t enterLoader = 50;    // reader firmware handing over to the boot loader
    uint32_t firmwareBoot = 300;  // reset into the reader firmware
    uint32_t eepromWrite = 10;
    uint32_t eraseSmallBlock = 20; // 2 KB and 4 KB blocks
    uint32_t eraseLargeBlock = 60; // 16 KB blocks
    uint32_t programPage = 2;
    uint32_t blankCheck = 10;
    uint32_t deviceCrc = 30;

    // How long the reader, the board and the target stay deaf after a restart, a switch
    // to the boot loader or power-up: every one of those times at once.
    void SetRestartTime(uint32_t ms) {
        readerRestart = ifbRestart = enterLoader = firmwareBoot = ms;
    }
};

struct ModuleConfig {
    Cpu cpu = Cpu::RX231;
    // The user area the tool writes, counted down from the top of the address space.
    // An RX630/RX63T part has at least 384 KB of flash (blocks 0-29) below the top.
    uint32_t userAreaKiB = 256;
    std::string modelName = "G715N8HX ";  // nine characters
    std::string romVersion = "1.00.0000"; // nine characters
    std::string romVersionAfterUpdate;    // taken on once a complete image is written
    // An image the user area holds already (from its start, up to the loader's area)
    // instead of the older firmware it ships with: a module written before.
    std::vector<uint8_t> heldImage;
    bool ifbPresent = false;
    std::string ifbVersion = "IFB-1.020";
    int readerBaud = 19200; // the stored speed the reader starts at
    // The fastest speed the line (cable, adapter) carries: bytes either way at a higher
    // one arrive as garbage. 0: any speed.
    int lineMaxBaud = 0;
    bool startInBootMode = false;
    std::string accessCode; // the nine digits program mode wants
    // ID code protection: the code the target wants after 0x40, if any.
    std::optional<std::array<uint8_t, 16>> idCode;
    uint32_t matchAfterZeros = 3; // the target answers this many 0x00 bytes
    uint16_t powerValue = 1234;
    uint16_t referencePower = 250;
    // Which module of a batch this is: its own measured values in the factory store
    // differ with it, as no two real modules measure alike. 0: the values of the first.
    uint32_t identity = 0;
    Timing timing;
};

// Speeds the reader's operation-mode flags can hold (bits 7 and 6).
int SpeedOfModeFlags(uint8_t flags);
uint8_t ModeFlagsOfSpeed(int baud); // speed bits only

} // namespace vx7sim
