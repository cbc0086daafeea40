#include "bootmode/BootSession.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {

constexpr uint32_t kReplyTimeoutMs = 1000;
constexpr uint8_t kMemoryReadReply = 0x52;

// Sets the port's speed; false when the open port refuses it (the speed is stored all the
// same, and the next open tries it).
bool TrySetSpeed(TComPort& port, int bitsPerSecond) {
    try {
        port.SetBaudRate(bitsPerSecond);
        return true;
    } catch (const EComPort&) {
        return false;
    }
}

// Whether the driver runs the speed just set within 1.5 % of it: one that rounds it
// further (1000000 run as 921600) leaves the target's own error nothing.
bool DriverRunsAsAsked(const TComPort& port, int bitsPerSecond) {
    const int driver = port.DriverBaudRate();
    return std::abs(static_cast<double>(driver) - bitsPerSecond) <= 0.015 * bitsPerSecond;
}

} // namespace

uint8_t TBootSession::BootChecksum(const uint8_t* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

bool TBootSession::BootReceive(uint32_t timeoutMs, int count) {
    return Link.WaitForRx(count, timeoutMs);
}

bool TBootSession::BootTransact(uint8_t expected, uint32_t timeoutMs) {
    if (!Link.WaitForRx(1, timeoutMs))
        return false;
    if (Link.RxGetByte() == expected)
        return true;
    uint8_t code = 0;
    TakeErrorCode(timeoutMs, code);
    return false;
}

bool TBootSession::TakeErrorCode(uint32_t timeoutMs, uint8_t& code) {
    // The code follows the error reply's first byte within the same time-out.
    if (!Link.WaitUntil([this] { return Link.RxCount() >= 1; }, timeoutMs, false))
        return false;
    code = Link.RxGetByte();
    LastBootError = code;
    Link.AddLog("エラーコード: " + HexDigits(code, 2));
    return true;
}

bool TBootSession::BootReceiveReply(uint8_t expectedCode, uint32_t timeoutMs, int& outLength,
                                    BootReplyBuffer& buffer) {
    if (!Link.WaitForRx(2, timeoutMs) || Link.RxPeek(0) != expectedCode)
        return false;
    int length = Link.RxPeek(1) + 3; // at most 258: always fits the buffer
    if (!Link.WaitUntil([this, length] { return Link.RxCount() >= length; }, timeoutMs, false))
        return false;
    outLength = length;
    for (int i = 0; i < length; ++i)
        buffer[static_cast<size_t>(i)] = Link.RxGetByte();
    return BootChecksum(buffer.data(), static_cast<size_t>(length - 1)) ==
           buffer[static_cast<size_t>(length - 1)];
}

bool TBootSession::BootReceiveReadReply(uint32_t timeoutMs, int& outLength) {
    if (!Link.WaitForRx(5, timeoutMs) || Link.RxPeek(0) != kMemoryReadReply)
        return false;
    uint64_t size = (uint64_t{Link.RxPeek(1)} << 24) | (uint64_t{Link.RxPeek(2)} << 16) |
                    (uint64_t{Link.RxPeek(3)} << 8) | Link.RxPeek(4);
    uint64_t length = size + 6;
    if (length > ReplyArea.size())
        return false; // never taken: it would not fit the reply area
    int wanted = static_cast<int>(length);
    if (!Link.WaitUntil([this, wanted] { return Link.RxCount() >= wanted; }, timeoutMs, false))
        return false;
    outLength = wanted;
    for (int i = 0; i < wanted; ++i)
        ReplyArea[static_cast<size_t>(i)] = Link.RxGetByte();
    return BootChecksum(ReplyArea.data(), static_cast<size_t>(wanted - 1)) ==
           ReplyArea[static_cast<size_t>(wanted - 1)];
}

void TBootSession::SendBootFrame(std::vector<uint8_t> frame, bool secret) {
    Link.RxClear();
    frame.push_back(BootChecksum(frame.data(), frame.size()));
    bool tracing = Link.fDispTxInfo;
    if (secret)
        Link.fDispTxInfo = false;
    Link.SendBytes(frame.data(), static_cast<int>(frame.size()), true);
    Link.fDispTxInfo = tracing;
    if (secret)
        std::fill(frame.begin(), frame.end(), uint8_t{0});
}

bool TBootSession::BootSimpleCommand(uint8_t code, uint8_t expected) {
    Link.RxClear();
    Link.SendBytes(&code, 1, true);
    return BootTransact(expected, kReplyTimeoutMs);
}

bool TBootSession::BootInquiry(uint8_t code, uint8_t expectedCode, int& outLength,
                               BootReplyBuffer& buffer) {
    Link.RxClear();
    Link.SendBytes(&code, 1, true);
    return BootReceiveReply(expectedCode, kReplyTimeoutMs, outLength, buffer);
}

bool TBootSession::MatchBitRate(uint32_t longerMs) {
    constexpr uint32_t kTryEveryMs = 50;
    Link.Clock.Sleep(100);
    const uint8_t zero = 0x00;
    const uint32_t tries = 30 + longerMs / kTryEveryMs;
    for (uint32_t i = 0; i < tries; ++i) {
        Link.SendBytes(&zero, 1, false);
        Link.Clock.Sleep(kTryEveryMs);
        Link.Clock.ProcessMessages();
        // Anything before the loader's 0x00 is the line while the microcontroller switched
        // to its loader: dropped, and the zeros go on.
        while (Link.RxCount() > 0 && Link.RxPeek(0) != 0x00)
            Link.RxGetByte();
        if (Link.RxCount() > 0)
            break;
    }
    if (Link.RxCount() == 0)
        return false;
    Link.RxClear();
    const uint8_t confirm = 0x55;
    Link.SendBytes(&confirm, 1, true);
    if (!BootReceive(kReplyTimeoutMs, 1))
        return false;
    return Link.RxGetByte() == 0xE6;
}

bool TBootSession::LoaderAnswersMatching(uint32_t limitMs) {
    const uint8_t zeros[3] = {0x00, 0x00, 0x00};
    Link.RxClear();
    Link.SendBytes(zeros, sizeof zeros, true);
    const bool answered = Link.WaitUntil(
        [this] {
            while (Link.RxCount() > 0 && Link.RxPeek(0) != 0x00)
                Link.RxGetByte();
            return Link.RxCount() > 0;
        },
        limitMs);
    Link.RxClear();
    return answered;
}

void TBootSession::ClearLastSession() {
    RefuseBitRate(RefusedSetting::None, {});
    DeviceCrc.reset();
    LastBootError = 0;
    FailedBootRate = 0;
    LearntCeiling = 0;
}

void TBootSession::RefuseBitRate(RefusedSetting setting, std::string reason) {
    BitRateRefusedSetting = setting;
    BitRateRefusal = std::move(reason);
}

std::string TBootSession::PortRefusal(int bitsPerSecond) {
    return "ポートを " + std::to_string(bitsPerSecond) + "bps に設定できません。";
}

bool TBootSession::PortCanRun(int bitsPerSecond) {
    const int current = Link.CommX1->BaudRate();
    if (bitsPerSecond == current)
        return true;
    const bool set = TrySetSpeed(*Link.CommX1, bitsPerSecond);
    const bool can = set && DriverRunsAsAsked(*Link.CommX1, bitsPerSecond);
    if (set && !can)
        Link.AddLog("ポートのドライバは " + std::to_string(bitsPerSecond) + "bps を " +
                    std::to_string(Link.CommX1->DriverBaudRate()) + "bps で動かします");
    TrySetSpeed(*Link.CommX1, current);
    return can;
}

bool TBootSession::SwitchLineSpeed(int bitsPerSecond) {
    const int current = Link.CommX1->BaudRate();
    if (bitsPerSecond == current)
        return true;
    if (!TrySetSpeed(*Link.CommX1, bitsPerSecond) ||
        !DriverRunsAsAsked(*Link.CommX1, bitsPerSecond)) {
        TrySetSpeed(*Link.CommX1, current);
        RefuseBitRate(RefusedSetting::Speed, PortRefusal(bitsPerSecond));
        return false;
    }
    if (SpeedBeforeSwitch == 0)
        SpeedBeforeSwitch = current;
    return true;
}

void TBootSession::EndSpeedSwitch() {
    if (SpeedBeforeSwitch == 0)
        return;
    // Stored even when the open port refuses it: the next open uses it.
    TrySetSpeed(*Link.CommX1, SpeedBeforeSwitch);
    SpeedBeforeSwitch = 0;
}
