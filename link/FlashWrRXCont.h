#pragma once

#include "bootmode/BitRateRefusal.h"
#include "link/ClockPump.h"
#include "link/ComPort.h"
#include "link/EnumCom.h"
#include "link/LogSink.h"
#include "link/UiCallbacks.h"
#include "reader/ReaderOperationMode.h"
#include "settings/EnvSettings.h"
#include "settings/ProductConfig.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
    // Time spent in waits that ran out, for the update-time benchmark.
    uint64_t ExpiredTimeoutMs = 0;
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

    // --- Firmware files (Intel HEX, Motorola S-records) ---
    // Loads a ".HEX" or ".MOT" file (any letter case) into the image buffer.
    bool LoadProgramFile(const std::string& fileName);
    bool LoadHexFile(const std::string& fileName);
    bool LoadMotFile(const std::string& fileName);
    bool ParseHexLines(const std::vector<std::string>& lines);
    bool ParseMotLines(const std::vector<std::string>& lines);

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

    // --- Boot-mode link ---
    static constexpr size_t kFramedReplySize = 258;
    static constexpr size_t kReplyAreaSize = 262; // a 256-byte memory read with its frame
    using BootReplyBuffer = std::array<uint8_t, kFramedReplySize>;
    static uint8_t BootChecksum(const uint8_t* bytes, size_t count);
    bool BootReceive(uint32_t timeoutMs, int count);
    bool BootTransact(uint8_t expected, uint32_t timeoutMs);
    bool BootReceiveReply(uint8_t expectedCode, uint32_t timeoutMs, int& outLength,
                          BootReplyBuffer& buffer);
    bool BootReceiveReadReply(uint32_t timeoutMs, int& outLength);
    bool BootSimpleCommand(uint8_t code, uint8_t expected);
    bool BootInquiry(uint8_t code, uint8_t expectedCode, int& outLength, BootReplyBuffer& buffer);
    // Empties the ring and writes the frame with its checksum appended. A frame that
    // carries a secret is written with the TX trace off and wiped afterwards.
    void SendBootFrame(std::vector<uint8_t> frame, bool secret = false);
    bool MatchBitRate();
    uint8_t RxPeek(int offset) const;

    // --- Boot-mode inquiries and selections ---
    bool QuerySupportedDevices(BootReplyBuffer& buffer, int& length);
    bool SelectDevice(const std::array<char, 4>& deviceCode);
    bool QueryClockModes(BootReplyBuffer& buffer, int& length);
    bool SelectClockMode(uint8_t mode);
    bool QueryMultiplicationRatios(BootReplyBuffer& buffer, int& length);
    bool QueryOperatingFrequencies(BootReplyBuffer& buffer, int& length);
    bool QueryUserBootArea(BootReplyBuffer& buffer, int& length);
    bool QueryUserArea(BootReplyBuffer& buffer, int& length);
    // Erase block information: reply 0x36 with a two-byte size, so it may be long.
    bool QueryEraseBlocks(std::vector<uint8_t>& reply);
    bool QueryProgrammingSize(BootReplyBuffer& buffer, int& length);
    bool QueryDataAreaPresence(BootReplyBuffer& buffer, int& length);
    bool QueryDataArea(BootReplyBuffer& buffer, int& length);
    bool SelectNewBitRate(uint16_t rate, uint16_t frequency, uint8_t ratio1, uint8_t ratio2);
    bool EnterProgramEraseState(uint8_t& status);
    bool QueryBootStatus(BootReplyBuffer& buffer, int& length);

    // --- Boot-mode program, erase, read and check ---
    bool CheckIdCode(const uint8_t* idCode);
    bool SelectUserBootAreaProgramming();
    bool SelectUserAreaProgramming();
    bool Program256(uint32_t address, const uint8_t* data);
    bool SelectErasure();
    bool EraseBlock(uint8_t blockNumber);
    bool EraseBlockAt(uint32_t address);
    bool ReadMemory(uint8_t area, uint32_t address, bool fCpuProg, int& length, uint32_t size);
    bool SumUserBootArea(BootReplyBuffer& buffer, int& length);
    bool SumUserArea(BootReplyBuffer& buffer, int& length);
    bool SumDataArea(BootReplyBuffer& buffer, int& length);
    bool BlankCheckUserBootArea();
    bool BlankCheckUserArea();
    bool ReadLockBitStatus(uint32_t address, uint8_t& status);
    bool ProgramLockBit(uint32_t address);
    bool EnableLockBits();
    bool DisableLockBits();

    // --- Boot-mode procedures ---
    bool ConnectBootMode();
    bool PassIdCodeCheck(bool fCpuProg);
    bool EraseUserArea(bool fCpuProg);
    bool WriteImage(bool showAddress, bool fCpuProg);
    bool VerifyImage(bool showAddress, bool fCpuProg);
    bool CompareDeviceCrc();
    bool LeaveBootMode();

    // --- Line speed of the boot session ---
    // After the target acknowledges a new bit rate the port follows it; the session's end
    // (0x9D, a failed confirmation, closing the port) brings the port back to the speed
    // it had before. Opening the port starts afresh at the speed the caller set.
    bool SwitchLineSpeed(int bitsPerSecond);
    void EndSpeedSwitch();
    // Whether the open port accepts the speed (tried, then set back).
    bool PortCanRun(int bitsPerSecond);
    static std::string PortRefusal(int bitsPerSecond);
    int SpeedBeforeSwitch = 0; // 0 while no switch is in force
    // Set when the link to the target cannot follow a new rate (the interface board
    // relays at a fixed speed): the boot session then stays at the port's speed.
    bool BootLinkSpeedFixed = false;
    // Why the last new bit rate was refused (by the port or by the target), or empty, and
    // the setting the refusal points at.
    std::string BitRateRefusal;
    RefusedSetting BitRateRefusedSetting = RefusedSetting::None;
    void RefuseBitRate(RefusedSetting setting, std::string reason);
    // The CRC the target reported in the last CRC comparison.
    std::optional<uint16_t> DeviceCrc;
    // The error code of the last boot-mode error reply.
    uint8_t LastBootError = 0;
    // Bytes of the user area the image procedures cover, and whether the buffer holds them.
    uint32_t ProgrammedLength(bool fCpuProg) const;
    bool ImageCoversUserArea(bool fCpuProg) const;

    // --- Reader discovery ---
    static constexpr const char* kSupportedModel = "G715N8HX ";
    // Start-up: asks for a port and searches. 1 when a reader was found; cancelled tells
    // that the user closed the port dialog (the window then closes).
    int OpenReaderPort(bool& cancelled);
    void ApplyLineSettings();
    int FindReaderWithProgress(const std::vector<std::string>& entries);
    int FindReader(const std::string& entry, bool useEntry, bool showProgress);
    int FindIfb(const std::string& entry, bool useEntry, bool showProgress);
    int ProbeReader();
    int ProbeIfb();
    int CheckModelName(bool logName);
    void ShowErrorMessage();
    bool ReportDiscoveryResult(int found);
    // Where the present ports come from (the system's list, or a test's).
    TEnumCom::Source PortSource;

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
    std::array<uint8_t, kReplyAreaSize> ReplyArea{};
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
    // The main window's copies that discovery updates: its settings and IfbFound.
    TEnvSettings* WindowSettings = nullptr;
    bool* WindowIfbFound = nullptr;

private:
    bool ReadVersionInto(uint8_t command, bool logIt);
    bool CheckIdCodeFromConfig(ProductConfiguration::Key key);
    bool TakeErrorCode(uint32_t timeoutMs, uint8_t& code);
    bool ImageProcedureReady(bool fCpuProg);
    // Walks the image's pages below the area WriteImage and VerifyImage cover, showing the
    // address and moving the gauge; handle runs for every page that is not all 0xFF and
    // ends the walk with false.
    bool ForEachImagePage(bool showAddress, bool fCpuProg,
                          const std::function<bool(uint32_t, const uint8_t*)>& handle);
    using Probe = int (TFlashWrRXCont::*)();
    int FindOnPort(const std::string& entry, bool useEntry, bool showProgress, Probe probe,
                   const char* checkText, const char* findText);
    bool TryPortAt(int port, int rate, bool showProgress, Probe probe);
    void RecordSuccess(const char* findText);
    int waitDepth_ = 0;
};
