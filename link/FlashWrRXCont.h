#pragma once

#include "link/ClockPump.h"
#include "link/ComPort.h"
#include "link/LogSink.h"
#include "link/UiCallbacks.h"
#include "reader/ReaderOperationMode.h"
#include "settings/EnvSettings.h"
#include "settings/ProductConfig.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Raised when a text that should be a number is not one.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The one controller through which the tool talks to the module: it owns the serial
// port, the receive ring, the image buffer, the device profile and all protocol state.
// Members of other concerns live in their own source files.
class TFlashWrRXCont {
public:
    static constexpr int kRxBufferSize = 16384;
    // The pause of one polling cycle.
    static constexpr uint32_t kPollIntervalMs = 10;

    TFlashWrRXCont(std::unique_ptr<TComPort> port, ClockPump& clock, UiCallbacks& ui, LogSink* memo,
                   const TEnvSettings& settings);
    ~TFlashWrRXCont();
    TFlashWrRXCont(const TFlashWrRXCont&) = delete;
    TFlashWrRXCont& operator=(const TFlashWrRXCont&) = delete;

    // --- Serial link ---
    bool OpenPort(uint8_t portNumber);
    void ClosePort();
    int SendBytes(const uint8_t* bytes, int count, bool clearFirst);
    int RxCount() const;
    uint8_t RxGetByte();
    void RxClear();
    void StartTimeout();
    bool TimedOut(uint32_t ms);
    void AddLog(const std::string& text, bool force = false);
    static std::string PortNameOfNumber(int n);
    static int PortNumberOfName(const std::string& name);

    void CommX1RxChar(int count);
    void CommX1Error(unsigned errors);

    // The polling discipline every reply wait follows. Waits until at least threshold
    // unread bytes are in the ring; false after limitMs.
    bool WaitForRx(int threshold, uint32_t limitMs);
    // The same loop with any condition on the ring. With restartTimeout false the wait
    // continues the time-out already running, so one reply shares one limit over phases.
    bool WaitUntil(const std::function<bool()>& ready, uint32_t limitMs,
                   bool restartTimeout = true);
    // True while a wait runs; an owner must not destroy the controller then.
    bool IsWaiting() const { return waitDepth_ > 0; }

    // Puts the settings' port, speed, parity and flow control on CommX1.
    void ApplyPortSettings();

    // --- Device profile ---
    void SetDeviceProfile(int32_t cpuType, int32_t romSizeIndex);

    // --- Image buffer ---
    void PrepareImageBuffer(std::vector<uint8_t>& buffer);
    // False when the executable carries no image; the buffer is then left as it was.
    bool LoadEmbeddedImage();
    bool LoadImageBytes(const uint8_t* data, size_t count);
    uint16_t ComputeImageCrc() const;

    // --- Reader frames and transactions ---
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
    // Skips count bytes of the reply.
    void SkipRx(int count);
    std::vector<uint8_t> TakeRx(int count);

    // --- Reader commands ---
    bool SendReaderRestart();
    bool SendIfbRestart();
    bool SetEsp32SystemMode();
    bool SetEsp32Uart(uint8_t low, uint8_t high, uint8_t value);
    bool ReadOperationMode(uint8_t& byte1, uint8_t& byte2, uint8_t& flags);
    bool WriteOperationMode(uint8_t byte1, uint8_t byte2, uint8_t flags, uint16_t word, bool store);
    bool SetReaderBaudRate(int bitsPerSecond);
    bool SendPassThrough(uint8_t command, const std::vector<uint8_t>& data, int& replyLength,
                         std::vector<uint8_t>& out);
    bool SetTxOnOff(uint8_t value);
    bool ReadRomVersion(bool logIt);
    bool ReadIfbRomVersion(bool logIt);
    bool ReadModelName(bool logIt);
    bool EnterProgramMode();

    // --- Reader EEPROM ---
    static constexpr int kEepromImageWords = 62;
    bool SendEepromCommand(uint8_t sub, uint8_t param, uint8_t words, const uint8_t* data,
                           int replyLength);
    bool WriteEeprom(uint8_t sub, uint8_t param, uint8_t words, const uint8_t* data);
    bool ReadEeprom(uint8_t sub, uint8_t param, uint8_t words, uint8_t* out);
    bool SendEepromInit(bool scanMode);

    // --- Seams ---
    std::unique_ptr<TComPort> CommX1;
    ClockPump& Clock;
    UiCallbacks& Ui;
    LogSink* Memo;

    // --- Settings and display flags ---
    TEnvSettings EnvSettings;
    bool fDispDebugInfo = false;
    bool fDispTxInfo = true;
    bool fDispRecInfo = true;
    ProductConfiguration Product;

    // --- Receive ring ---
    std::array<uint8_t, kRxBufferSize> RxBuffer{};
    int RxWriteIndex = 0;
    int RxReadIndex = 0;
    uint32_t TimeoutStart = 0;

    // --- Device profile ---
    std::array<char, 4> DeviceCode{};
    uint32_t UserAreaStart = 0;
    uint32_t UserAreaEnd = 0;
    uint32_t CrcAreaEnd = 0;

    // --- Image ---
    std::vector<uint8_t> ImageBuffer;
    bool ImageLoaded = false;

    // --- Discovery and reader state ---
    bool ReaderReady = false;
    bool RewriteMode = false;
    std::string LastMessage;
    std::string ModelName;
    std::string RomVersionText;
    // The reader's operation mode; the main window points this at its own values.
    ReaderOperationMode OwnOpMode;
    ReaderOperationMode* OpMode = &OwnOpMode;

private:
    bool ReadVersionInto(uint8_t command, bool logIt);
    int waitDepth_ = 0;
};

// "XX XX XX " with the given prefix: the trace of a run of bytes.
std::string HexTrace(const char* prefix, const uint8_t* bytes, size_t count);
