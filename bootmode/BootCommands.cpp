#include "bootmode/BootSession.h"

#include "settings/EnvSettings.h"
#include "settings/SettingLimits.h"

namespace {

constexpr uint32_t kTimeoutMs = 1000;
constexpr uint32_t kReadTimeoutMs = 3000;
constexpr uint8_t kAck = 0x06;
constexpr double kMostTargetRateError = 0.025;

void PutBigEndian32(std::vector<uint8_t>& frame, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<uint8_t>(value >> shift));
}

// Lock-bit commands carry address bits 23-0 only.
std::vector<uint8_t> LockBitFrame(uint8_t code, uint32_t address) {
    return {code,
            0x04,
            0x01,
            static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address)};
}

} // namespace

bool TBootSession::QuerySupportedDevices(BootReplyBuffer& buffer, int& length) {
    return BootInquiry(0x20, 0x30, length, buffer);
}

bool TBootSession::SelectDevice(const std::array<char, 4>& deviceCode) {
    SendBootFrame({0x10, 0x04, static_cast<uint8_t>(deviceCode[0]),
                   static_cast<uint8_t>(deviceCode[1]), static_cast<uint8_t>(deviceCode[2]),
                   static_cast<uint8_t>(deviceCode[3])});
    return BootTransact(EnvSettings.fCPUType == kCpuRX231 ? 0x46 : kAck, kTimeoutMs);
}

bool TBootSession::QueryClockModes(BootReplyBuffer& buffer, int& length) {
    return BootInquiry(0x21, 0x31, length, buffer);
}

bool TBootSession::SelectClockMode(uint8_t mode) {
    SendBootFrame({0x11, 0x01, mode});
    return BootTransact(kAck, kTimeoutMs);
}

bool TBootSession::QueryMultiplicationRatios(BootReplyBuffer& buffer, int& length) {
    return BootInquiry(0x22, 0x32, length, buffer);
}

bool TBootSession::QueryOperatingFrequencies(BootReplyBuffer& buffer, int& length) {
    return BootInquiry(0x23, 0x33, length, buffer);
}

bool TBootSession::QueryUserBootArea(BootReplyBuffer& buffer, int& length) {
    return BootInquiry(0x24, 0x34, length, buffer);
}

bool TBootSession::QueryUserArea(BootReplyBuffer& buffer, int& length) {
    return BootInquiry(0x25, 0x35, length, buffer);
}

bool TBootSession::QueryEraseBlocks(std::vector<uint8_t>& reply) {
    Link.RxClear();
    const uint8_t code = 0x26;
    Link.SendBytes(&code, 1, true);
    if (!Link.WaitForRx(3, kTimeoutMs) || Link.RxPeek(0) != 0x36)
        return false;
    int length = ((Link.RxPeek(1) << 8) | Link.RxPeek(2)) + 4; // code, two size bytes, data, SUM
    if (!Link.WaitUntil([this, length] { return Link.RxCount() >= length; }, kTimeoutMs, false))
        return false;
    reply = Link.TakeRx(length);
    return BootChecksum(reply.data(), reply.size() - 1) == reply.back();
}

bool TBootSession::QueryProgrammingSize(BootReplyBuffer& buffer, int& length) {
    return BootInquiry(0x27, 0x37, length, buffer);
}

bool TBootSession::QueryDataAreaPresence(BootReplyBuffer& buffer, int& length) {
    return BootInquiry(0x2A, 0x3A, length, buffer);
}

bool TBootSession::QueryDataArea(BootReplyBuffer& buffer, int& length) {
    return BootInquiry(0x2B, 0x3B, length, buffer);
}

bool TBootSession::SelectNewBitRate(uint16_t rate, uint16_t frequency, uint8_t ratio1,
                                    uint8_t ratio2) {
    RefuseBitRate(RefusedSetting::None, "");
    const int newSpeed = int{rate} * 100;
    // Never ask the target for a rate the port cannot follow: it would be out of reach.
    if (!PortCanRun(newSpeed)) {
        RefuseBitRate(RefusedSetting::Speed, PortRefusal(newSpeed));
        return false;
    }
    SendBootFrame({0x3F, 0x07, static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate),
                   static_cast<uint8_t>(frequency >> 8), static_cast<uint8_t>(frequency), 0x02,
                   ratio1, ratio2});
    LastBootError = 0;
    bool ok = BootTransact(kAck, kTimeoutMs);
    // The target listens at the new rate from its acknowledgement on; the port follows in
    // the pause, so that the confirmation already goes at that rate.
    if (ok)
        ok = SwitchLineSpeed(newSpeed);
    else if (RefusedSetting setting = RefusedSettingOf(LastBootError);
             setting != RefusedSetting::None)
        RefuseBitRate(setting,
                      TargetRefusalReason(LastBootError, newSpeed, frequency, ratio1, ratio2));
    Link.Clock.Sleep(100);
    if (!ok)
        return false;
    // Whatever comes back but the acknowledgement is the line failing at this rate, never
    // an error code: the target has taken the rate already.
    Link.RxClear();
    Link.SendBytes(&kAck, 1, true);
    if (BootReceive(kTimeoutMs, 1) && Link.RxGetByte() == kAck)
        return true;
    FailedBootRate = newSpeed;
    EndSpeedSwitch();
    // The target took the rate, but it did not come across the line.
    RefuseBitRate(RefusedSetting::Speed,
                  std::to_string(newSpeed) +
                      "bps の確認に応答がありません。より低い通信スピードを選んでください。");
    return false;
}

bool TBootSession::SelectFastestBitRate(uint16_t& rate, uint16_t frequency, uint8_t ratio1,
                                        uint8_t ratio2) {
    LearntCeiling = 0;
    // The RX231's loader runs its serial unit from its own 32 MHz, the others from the input
    // frequency times the second ratio. A rate it makes more than 2.5 % off leaves too
    // little for the host's own error: never asked.
    const double targetClock =
        EnvSettings.fCPUType == kCpuRX231 ? 32e6 : static_cast<double>(frequency) * 1e4 * ratio2;
    for (int32_t bitsPerSecond : kAutoBootSpeeds) {
        if ((AutoCeiling > 0 && bitsPerSecond > AutoCeiling) ||
            TargetRateError(targetClock, bitsPerSecond) > kMostTargetRateError ||
            !PortCanRun(bitsPerSecond))
            continue;
        rate = BitRateUnits(bitsPerSecond);
        if (SelectNewBitRate(rate, frequency, ratio1, ratio2))
            return true;
        if (FailedBootRate != 0) {
            // The target listens at the rate now: this update ends; the next starts lower.
            for (int32_t lower : kAutoBootSpeeds)
                if (lower < FailedBootRate && PortCanRun(lower)) {
                    LearntCeiling = lower;
                    RefuseBitRate(RefusedSetting::Speed, std::to_string(FailedBootRate) +
                                                             "bps の確認に応答がありません。");
                    break;
                }
            return false;
        }
        // Only a refused speed leaves the target waiting for another rate.
        if (LastBootError == 0 || RefusedSettingOf(LastBootError) != RefusedSetting::Speed)
            return false;
    }
    return false;
}

bool TBootSession::EnterProgramEraseState(uint8_t& status) {
    status = 0;
    Link.RxClear();
    const uint8_t code = 0x40;
    Link.SendBytes(&code, 1, true);
    if (!BootReceive(kTimeoutMs, 1))
        return false;
    status = Link.RxGetByte();
    uint8_t ready = EnvSettings.fCPUType == kCpuRX231 ? 0x06 : 0x26;
    return status == ready || status == 0x16;
}

bool TBootSession::QueryBootStatus(BootReplyBuffer& buffer, int& length) {
    return BootInquiry(0x4F, 0x5F, length, buffer);
}

bool TBootSession::CheckIdCode(const uint8_t* idCode) {
    std::vector<uint8_t> frame{0x60, 0x10};
    frame.insert(frame.end(), idCode, idCode + 16);
    SendBootFrame(std::move(frame), true);
    return BootTransact(EnvSettings.fCPUType == kCpuRX231 ? 0x06 : 0x26, kTimeoutMs);
}

bool TBootSession::SelectUserBootAreaProgramming() {
    return BootSimpleCommand(0x42, kAck);
}

bool TBootSession::SelectUserAreaProgramming() {
    return BootSimpleCommand(0x43, kAck);
}

bool TBootSession::Program256(uint32_t address, const uint8_t* data) {
    std::vector<uint8_t> frame{0x50};
    PutBigEndian32(frame, address);
    if (address != 0xFFFFFFFFu)
        frame.insert(frame.end(), data, data + 256);
    SendBootFrame(std::move(frame));
    return BootTransact(kAck, kTimeoutMs);
}

bool TBootSession::SelectErasure() {
    return BootSimpleCommand(0x48, kAck);
}

bool TBootSession::EraseBlock(uint8_t blockNumber) {
    SendBootFrame({0x58, 0x01, blockNumber});
    return BootTransact(kAck, kTimeoutMs);
}

bool TBootSession::EraseBlockAt(uint32_t address) {
    std::vector<uint8_t> frame{0x59, 0x04};
    PutBigEndian32(frame, address);
    SendBootFrame(std::move(frame));
    return BootTransact(kAck, kTimeoutMs);
}

bool TBootSession::ReadMemory(uint8_t area, uint32_t address, bool fCpuProg, int& length,
                              uint32_t size) {
    std::vector<uint8_t> frame{static_cast<uint8_t>(fCpuProg ? 0xFF : 0x52), 0x09, area};
    PutBigEndian32(frame, address);
    PutBigEndian32(frame, size);
    SendBootFrame(std::move(frame));
    return BootReceiveReadReply(kReadTimeoutMs, length);
}

bool TBootSession::SumUserBootArea(BootReplyBuffer& buffer, int& length) {
    return BootInquiry(0x4A, 0x5A, length, buffer);
}

bool TBootSession::SumUserArea(BootReplyBuffer& buffer, int& length) {
    return BootInquiry(0x4B, 0x5B, length, buffer);
}

bool TBootSession::SumDataArea(BootReplyBuffer& buffer, int& length) {
    return BootInquiry(0x61, 0x71, length, buffer);
}

bool TBootSession::BlankCheckUserBootArea() {
    return BootSimpleCommand(0x4C, kAck);
}

bool TBootSession::BlankCheckUserArea() {
    return BootSimpleCommand(0x4D, kAck);
}

bool TBootSession::ReadLockBitStatus(uint32_t address, uint8_t& status) {
    SendBootFrame(LockBitFrame(0x71, address));
    if (!Link.WaitForRx(1, kTimeoutMs))
        return false;
    status = Link.RxGetByte();
    if (status != 0xF1)
        return true;
    TakeErrorCode(kTimeoutMs, status);
    return false;
}

bool TBootSession::ProgramLockBit(uint32_t address) {
    SendBootFrame(LockBitFrame(0x77, address));
    return BootTransact(kAck, kTimeoutMs);
}

bool TBootSession::EnableLockBits() {
    return BootSimpleCommand(0x7A, kAck);
}

bool TBootSession::DisableLockBits() {
    return BootSimpleCommand(0x75, kAck);
}
