#include "link/FlashWrRXCont.h"

#include <algorithm>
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

} // namespace

uint8_t TFlashWrRXCont::BootChecksum(const uint8_t* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

uint8_t TFlashWrRXCont::RxPeek(int offset) const {
    return RxBuffer[static_cast<size_t>((RxReadIndex + offset) % kRxBufferSize)];
}

bool TFlashWrRXCont::BootReceive(uint32_t timeoutMs, int count) {
    return WaitForRx(count, timeoutMs);
}

bool TFlashWrRXCont::BootTransact(uint8_t expected, uint32_t timeoutMs) {
    if (!WaitForRx(1, timeoutMs))
        return false;
    if (RxGetByte() == expected)
        return true;
    uint8_t code = 0;
    TakeErrorCode(timeoutMs, code);
    return false;
}

bool TFlashWrRXCont::TakeErrorCode(uint32_t timeoutMs, uint8_t& code) {
    // The code follows the error reply's first byte within the same time-out.
    if (!WaitUntil([this] { return RxCount() >= 1; }, timeoutMs, false))
        return false;
    code = RxGetByte();
    LastBootError = code;
    AddLog("エラーコード: " + HexDigits(code, 2));
    return true;
}

bool TFlashWrRXCont::BootReceiveReply(uint8_t expectedCode, uint32_t timeoutMs, int& outLength,
                                      BootReplyBuffer& buffer) {
    if (!WaitForRx(2, timeoutMs) || RxPeek(0) != expectedCode)
        return false;
    int length = RxPeek(1) + 3; // at most 258: always fits the buffer
    if (!WaitUntil([this, length] { return RxCount() >= length; }, timeoutMs, false))
        return false;
    outLength = length;
    for (int i = 0; i < length; ++i)
        buffer[static_cast<size_t>(i)] = RxGetByte();
    return BootChecksum(buffer.data(), static_cast<size_t>(length - 1)) ==
           buffer[static_cast<size_t>(length - 1)];
}

bool TFlashWrRXCont::BootReceiveReadReply(uint32_t timeoutMs, int& outLength) {
    if (!WaitForRx(5, timeoutMs) || RxPeek(0) != kMemoryReadReply)
        return false;
    uint64_t size = (uint64_t{RxPeek(1)} << 24) | (uint64_t{RxPeek(2)} << 16) |
                    (uint64_t{RxPeek(3)} << 8) | RxPeek(4);
    uint64_t length = size + 6;
    if (length > ReplyArea.size())
        return false; // never taken: it would not fit the reply area
    int wanted = static_cast<int>(length);
    if (!WaitUntil([this, wanted] { return RxCount() >= wanted; }, timeoutMs, false))
        return false;
    outLength = wanted;
    for (int i = 0; i < wanted; ++i)
        ReplyArea[static_cast<size_t>(i)] = RxGetByte();
    return BootChecksum(ReplyArea.data(), static_cast<size_t>(wanted - 1)) ==
           ReplyArea[static_cast<size_t>(wanted - 1)];
}

void TFlashWrRXCont::SendBootFrame(std::vector<uint8_t> frame, bool secret) {
    RxClear();
    frame.push_back(BootChecksum(frame.data(), frame.size()));
    bool tracing = fDispTxInfo;
    if (secret)
        fDispTxInfo = false;
    SendBytes(frame.data(), static_cast<int>(frame.size()), true);
    fDispTxInfo = tracing;
    if (secret)
        std::fill(frame.begin(), frame.end(), uint8_t{0});
}

bool TFlashWrRXCont::BootSimpleCommand(uint8_t code, uint8_t expected) {
    RxClear();
    SendBytes(&code, 1, true);
    return BootTransact(expected, kReplyTimeoutMs);
}

bool TFlashWrRXCont::BootInquiry(uint8_t code, uint8_t expectedCode, int& outLength,
                                 BootReplyBuffer& buffer) {
    RxClear();
    SendBytes(&code, 1, true);
    return BootReceiveReply(expectedCode, kReplyTimeoutMs, outLength, buffer);
}

bool TFlashWrRXCont::MatchBitRate() {
    Clock.Sleep(100);
    const uint8_t zero = 0x00;
    for (int i = 0; i < 30; ++i) {
        SendBytes(&zero, 1, false);
        Clock.Sleep(50);
        Clock.ProcessMessages();
        if (RxCount() > 0)
            break;
    }
    if (RxCount() == 0 || RxGetByte() != 0x00)
        return false;
    RxClear();
    const uint8_t confirm = 0x55;
    SendBytes(&confirm, 1, true);
    if (!BootReceive(kReplyTimeoutMs, 1))
        return false;
    return RxGetByte() == 0xE6;
}

void TFlashWrRXCont::RefuseBitRate(RefusedSetting setting, std::string reason) {
    BitRateRefusedSetting = setting;
    BitRateRefusal = std::move(reason);
}

std::string TFlashWrRXCont::PortRefusal(int bitsPerSecond) {
    return "ポートを " + std::to_string(bitsPerSecond) + "bps に設定できません。";
}

bool TFlashWrRXCont::PortCanRun(int bitsPerSecond) {
    const int current = CommX1->BaudRate();
    if (bitsPerSecond == current)
        return true;
    bool can = TrySetSpeed(*CommX1, bitsPerSecond);
    TrySetSpeed(*CommX1, current);
    return can;
}

bool TFlashWrRXCont::SwitchLineSpeed(int bitsPerSecond) {
    const int current = CommX1->BaudRate();
    if (bitsPerSecond == current)
        return true;
    if (!TrySetSpeed(*CommX1, bitsPerSecond)) {
        TrySetSpeed(*CommX1, current);
        RefuseBitRate(RefusedSetting::Speed, PortRefusal(bitsPerSecond));
        return false;
    }
    if (SpeedBeforeSwitch == 0)
        SpeedBeforeSwitch = current;
    return true;
}

void TFlashWrRXCont::EndSpeedSwitch() {
    if (SpeedBeforeSwitch == 0)
        return;
    // Stored even when the open port refuses it: the next open uses it.
    TrySetSpeed(*CommX1, SpeedBeforeSwitch);
    SpeedBeforeSwitch = 0;
}
