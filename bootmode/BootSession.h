#pragma once

#include "bootmode/BitRateRefusal.h"
#include "image/FirmwareImage.h"
#include "link/SerialLink.h"
#include "link/UiCallbacks.h"
#include "settings/DeviceProfile.h"
#include "settings/EnvSettings.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The microcontroller's boot-mode protocol on the link: framing, commands, the update
// procedures and the session's line speed. It is handed the link, the device profile, the
// boot settings (CPU type, speed, clock, ratios), the image and the gauge; an ID code is
// handed in per call.
class TBootSession {
public:
    TBootSession(TSerialLink& link, const DeviceProfile& profile, TEnvSettings& settings,
                 const TFirmwareImage& image, UiCallbacks& ui)
        : Link(link), Profile(profile), EnvSettings(settings), Image(image), Ui(ui) {}
    TBootSession(const TBootSession&) = delete;
    TBootSession& operator=(const TBootSession&) = delete;

    // --- Link ---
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
    // Sends 0x00 every 50 ms until the target answers, 30 times; longerMs adds tries for
    // a pause skipped before it (fast mode), so the target has as long as ever to hear.
    bool MatchBitRate(uint32_t longerMs = 0);
    // Whether a boot loader waiting for bit-rate matching answers three zeros within
    // limitMs: a module whose firmware is gone. Sent in one write, so that a reader waking
    // meanwhile has the least chance to hear part of them. A loader that answered waits for
    // the confirmation and takes nothing else until it starts over (a power cycle).
    bool LoaderAnswersMatching(uint32_t limitMs);

    // --- Inquiries and selections ---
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
    // "自動": the rates of kAutoBootSpeeds, fastest first, each the port runs, until the
    // target takes one (a refused rate leaves it waiting for another; a rate it took but
    // whose confirmation failed ends the search: it listens at that rate now); rate is the
    // last one asked for.
    bool SelectFastestBitRate(uint16_t& rate, uint16_t frequency, uint8_t ratio1, uint8_t ratio2);
    bool EnterProgramEraseState(uint8_t& status);
    bool QueryBootStatus(BootReplyBuffer& buffer, int& length);

    // --- Program, erase, read and check ---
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

    // --- Procedures ---
    bool ConnectBootMode(uint32_t matchLongerMs = 0);
    bool EraseUserArea(bool fCpuProg);
    bool WriteImage(bool showAddress, bool fCpuProg);
    bool VerifyImage(bool showAddress, bool fCpuProg);
    bool CompareDeviceCrc();
    bool LeaveBootMode();

    // --- Line speed of the session ---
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
    // Forgets what the last session left (a refused rate, the device's CRC, an error code),
    // so that a new update is judged on its own replies only.
    void ClearLastSession();
    // The error code of the last boot-mode error reply.
    uint8_t LastBootError = 0;
    // A rate the target took whose confirmation did not come back: the line cannot carry
    // it. 0 when none.
    int FailedBootRate = 0;
    // 自動 asks for nothing faster than this (0: no limit): what a port's line was found
    // to carry. After 自動 found a rate that was not carried, the next rate it would ask,
    // for the caller to keep (0 when there is none or nothing was found).
    int AutoCeiling = 0;
    int LearntCeiling = 0;
    // Bytes of the user area the image procedures cover, and whether the image holds them.
    uint32_t ProgrammedLength(bool fCpuProg) const;
    bool ImageCoversUserArea(bool fCpuProg) const;

    // The last memory read with its frame.
    std::array<uint8_t, kReplyAreaSize> ReplyArea{};

    TSerialLink& Link;
    const DeviceProfile& Profile;
    TEnvSettings& EnvSettings;
    const TFirmwareImage& Image;
    UiCallbacks& Ui;

private:
    bool TakeErrorCode(uint32_t timeoutMs, uint8_t& code);
    bool ImageProcedureReady(bool fCpuProg);
    // Walks the image's pages below the area WriteImage and VerifyImage cover, showing the
    // address and moving the gauge; handle runs for every page that is not all 0xFF and
    // ends the walk with false.
    bool ForEachImagePage(bool showAddress, bool fCpuProg,
                          const std::function<bool(uint32_t, const uint8_t*)>& handle);
};
