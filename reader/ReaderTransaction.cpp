#include "link/FlashWrRXCont.h"

#include <algorithm>

namespace {
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kAddress = 0x00;
} // namespace

std::vector<uint8_t> TFlashWrRXCont::BuildReaderFrame(uint8_t command,
                                                      const std::vector<uint8_t>& data) {
    // Room for the whole frame first: growing a four-byte vector by insert trips a false
    // bounds warning of g++ 12.
    std::vector<uint8_t> frame;
    frame.reserve(data.size() + 7);
    frame.assign({kStx, kAddress, command, static_cast<uint8_t>(data.size())});
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(kEtx);
    frame.push_back(ReaderChecksum(frame.data()));
    frame.push_back(kCr);
    return frame;
}

uint8_t TFlashWrRXCont::ReaderChecksum(const uint8_t* frame) {
    unsigned sum = 0;
    for (unsigned i = 0; i < frame[3] + 5u; ++i)
        sum += frame[i];
    return static_cast<uint8_t>(sum);
}

bool TFlashWrRXCont::RunReaderTransaction(const ReaderRequest& request) {
    std::vector<uint8_t> frame = BuildReaderFrame(request.command, request.data);
    if (fDispTxInfo) {
        AddLog(request.label);
        if (request.traceFrame)
            AddLog(HexTrace("", frame.data(), frame.size()), request.forceHexLine);
    }
    bool tracing = fDispTxInfo;
    if (!request.traceFrame)
        fDispTxInfo = false; // a frame that carries a secret never reaches the log
    SendBytes(frame.data(), static_cast<int>(frame.size()), true);
    fDispTxInfo = tracing;
    if (!request.traceFrame)
        std::fill(frame.begin(), frame.end(), uint8_t{0});
    if (request.sleepAfterWriteMs > 0)
        Clock.Sleep(request.sleepAfterWriteMs);
    if (request.threshold <= 0)
        return true;
    return WaitForRx(request.threshold, request.limitMs);
}

bool TFlashWrRXCont::TakeReaderAck() {
    std::vector<uint8_t> head = TakeRx(3);
    return head[2] == kReaderAck;
}

bool TFlashWrRXCont::AwaitReaderAck(int threshold) {
    if (!WaitForRx(threshold, 1000))
        return false;
    return TakeReaderAck();
}

void TFlashWrRXCont::SkipRx(int count) {
    for (int i = 0; i < count; ++i)
        RxGetByte();
}

std::vector<uint8_t> TFlashWrRXCont::TakeRx(int count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    for (auto& byte : bytes)
        byte = RxGetByte();
    return bytes;
}
