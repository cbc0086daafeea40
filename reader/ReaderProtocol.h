#pragma once

#include "link/SerialLink.h"
#include "reader/ReaderOperationMode.h"
#include "settings/ProductConfig.h"

#include <cstdint>
#include <string>
#include <vector>

// The reader's own protocol on the link: frames, commands, EEPROM maintenance. It is
// handed the link and touches nothing else; a secret it sends is handed in per call.
class TReaderProtocol {
public:
    explicit TReaderProtocol(TSerialLink& link) : Link(link) {}
    TReaderProtocol(const TReaderProtocol&) = delete;
    TReaderProtocol& operator=(const TReaderProtocol&) = delete;

    // --- Frames and transactions ---
    static constexpr uint8_t kReaderAck = '0';
    struct ReaderRequest {
        const char* label; // trace label line
        uint8_t command;   // 'N', 'O', 'E' or a pass-through byte
        std::vector<uint8_t> data;
        int threshold = 0; // bytes to wait for; 0: no reply awaited
        uint32_t limitMs = 1000;
        uint32_t sleepAfterWriteMs = 0;
        bool forceHexLine = false;
        bool traceFrame = true; // false: label only, and no TX trace of the write
    };
    static std::vector<uint8_t> BuildReaderFrame(uint8_t command, const std::vector<uint8_t>& data);
    static uint8_t ReaderChecksum(const uint8_t* frame);
    // Build, trace, write (emptying the ring), wait: true when the threshold was reached.
    bool RunReaderTransaction(const ReaderRequest& request);
    // Takes the first three bytes of a reply; true when the status is the acknowledgement.
    bool TakeReaderAck();
    bool AwaitReaderAck(int threshold);

    // --- Commands ---
    // fullPause: the reader's restart is waited out here; otherwise only until the frame
    // has surely left the port (the caller then waits for the reader's answer).
    bool SendReaderRestart(bool fullPause = true);
    bool SendIfbRestart();
    // Whether an interface board answers its ROM version question within limitMs; nothing
    // of the answer is kept.
    bool IfbAnswers(uint32_t limitMs);
    bool SetEsp32SystemMode();
    bool SetEsp32Uart(uint8_t low, uint8_t high, uint8_t value);
    bool ReadOperationMode(uint8_t& byte1, uint8_t& byte2, uint8_t& flags);
    bool WriteOperationMode(uint8_t byte1, uint8_t byte2, uint8_t flags, uint16_t word, bool store);
    bool SetReaderBaudRate(int bitsPerSecond, bool fullRestartPause = true);
    bool SendPassThrough(uint8_t command, const std::vector<uint8_t>& data, int& replyLength,
                         std::vector<uint8_t>& out);
    bool SetTxOnOff(uint8_t value);
    bool ReadRomVersion(bool logIt);
    bool ReadIfbRomVersion(bool logIt);
    // limitMs: how long to wait for the reply.
    bool ReadModelName(bool logIt, uint32_t limitMs = 1000);
    // Switches the reader into program mode with the product's access code.
    bool EnterProgramMode(const SecretBytes& accessCode);

    // --- EEPROM ---
    static constexpr int kEepromImageWords = 62;
    bool SendEepromCommand(uint8_t sub, uint8_t param, uint8_t words, const uint8_t* data,
                           int replyLength);
    bool WriteEeprom(uint8_t sub, uint8_t param, uint8_t words, const uint8_t* data);
    bool ReadEeprom(uint8_t sub, uint8_t param, uint8_t words, uint8_t* out);
    bool SendEepromInit(bool scanMode);

    // --- What the reader last said ---
    std::string ModelName;
    std::string RomVersionText;
    // The reader's operation mode; the main window points this at its own values.
    ReaderOperationMode OwnOpMode;
    ReaderOperationMode* OpMode = &OwnOpMode;

    TSerialLink& Link;

private:
    bool ReadVersionInto(uint8_t command, bool logIt);
};
