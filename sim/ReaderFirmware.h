#pragma once

#include "sim/DeviceContext.h"
#include "sim/ModuleConfig.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vx7sim {

// The reader/writer firmware's command set as the tool uses it: operation mode with the
// speed bits, restart, model name, ROM version, program mode, EEPROM, transmitter and
// power values. It gets whole, well-formed frames; the module checks the framing.
class ReaderFirmware {
public:
    static constexpr size_t kEepromSize = 256;
    static constexpr size_t kImageSize = 124; // what the factory and all-data reads cover

    struct OperationMode {
        uint8_t byte1 = 0x01;
        uint8_t byte2 = 0x00;
        uint8_t flags = 0x08;
        uint16_t word = 0x0000;
        bool operator==(const OperationMode&) const = default;
    };

    ReaderFirmware(const ModuleConfig& config, DeviceContext& context);

    // Bytes of both stores that hold the reader's own measured values; an EEPROM
    // initialisation measures them afresh.
    static std::vector<size_t> OwnValueBytes();

    // The firmware starts from what is stored.
    void PowerUp();
    void HandleFrame(uint8_t command, const std::vector<uint8_t>& data);
    // The speed the firmware listens at, from its operation-mode flags.
    int Speed() const;

    std::function<void()> OnRestart;          // 'N' 9D: deaf for a while, then new speed
    std::function<void()> OnEnterProgramMode; // hand the line to the boot loader

    OperationMode current;
    OperationMode stored;
    // Written speed bits take effect at the next restart.
    int activeSpeed = 19200;
    bool txOn = false;
    std::string romVersion;
    std::string modelName;
    std::array<uint8_t, kEepromSize> factory{};
    std::array<uint8_t, kEepromSize> allData{};
    std::array<uint8_t, kEepromSize> rc663{};
    int programModeRequests = 0;
    int versionReads = 0; // ROM version questions answered

private:
    void Answer(uint8_t status, const std::vector<uint8_t>& data, const std::string& meaning,
                const Fault* fault, uint32_t deviceMs = 0);
    void ReadEeprom(uint8_t readByte, const std::vector<uint8_t>& data, const Fault* fault);
    void WriteEeprom(const std::vector<uint8_t>& data, const Fault* fault);
    bool LengthIs(uint8_t command, const std::vector<uint8_t>& data, size_t expected);

    const ModuleConfig& config_;
    DeviceContext& context_;
};

// A frame in the reader's format: STX, 0x00, status or command, LEN, data, ETX, SUM, CR.
std::vector<uint8_t> ReaderFrame(uint8_t commandOrStatus, const std::vector<uint8_t>& data);

} // namespace vx7sim
