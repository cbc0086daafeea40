#pragma once

#include "link/ClockPump.h"
#include "link/ComPort.h"
#include "link/LogSink.h"
#include "link/UiCallbacks.h"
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

private:
    int waitDepth_ = 0;
};

// "XX XX XX " with the given prefix: the trace of a run of bytes.
std::string HexTrace(const char* prefix, const uint8_t* bytes, size_t count);
