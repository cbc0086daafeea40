/*
 * Builds the reader's frames and runs one exchange with it: a request becomes a frame, goes out
 * through the link and, if it asks for a reply, waits until enough bytes have come in. The reply
 * stays with the link until TakeReaderAck takes its head, so a caller waits first and takes
 * afterwards.
 */
#include "reader/ReaderProtocol.h"

#include <algorithm>

namespace {
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kAddress = 0x00;
} // namespace

std::vector<uint8_t> TReaderProtocol::BuildReaderFrame(uint8_t command,
                                                       const std::vector<uint8_t>& data) {
    // Room for the whole frame first: growing a four-byte vector by insert trips a false
    // bounds warning of g++ 12.
    std::vector<uint8_t> frame;
    frame.reserve(data.size() + 7);
    // The length field is one byte, so data may hold at most 255 bytes.
    frame.assign({kStx, kAddress, command, static_cast<uint8_t>(data.size())});
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(kEtx);
    frame.push_back(ReaderChecksum(frame.data()));
    frame.push_back(kCr);
    return frame;
}

uint8_t TReaderProtocol::ReaderChecksum(const uint8_t* frame) {
    unsigned sum = 0;
    // Covers STX, address, command, length, the data and ETX, so ETX must already be in place.
    // Command 'O' without data sums 02+00+4F+00+03 to 54 hex.
    for (unsigned i = 0; i < frame[3] + 5u; ++i)
        sum += frame[i];
    return static_cast<uint8_t>(sum);
}

bool TReaderProtocol::RunReaderTransaction(const ReaderRequest& request) {
    std::vector<uint8_t> frame = BuildReaderFrame(request.command, request.data);
    if (Link.fDispTxInfo) {
        Link.AddLog(request.label);
        if (request.traceFrame)
            Link.AddLog(HexTrace("", frame.data(), frame.size()), request.forceHexLine);
    }
    bool tracing = Link.fDispTxInfo;
    if (!request.traceFrame)
        Link.fDispTxInfo = false; // a frame that carries a secret never reaches the log
    Link.SendBytes(frame.data(), static_cast<int>(frame.size()), true);
    // Put back at once, so later traffic is traced as the user chose.
    Link.fDispTxInfo = tracing;
    if (!request.traceFrame)
        std::fill(frame.begin(), frame.end(), uint8_t{0});
    if (request.sleepAfterWriteMs > 0)
        Link.Clock.Sleep(request.sleepAfterWriteMs);
    // Here true means only that the frame was handed to the link.
    if (request.threshold <= 0)
        return true;
    return Link.WaitForRx(request.threshold, request.limitMs);
}

bool TReaderProtocol::TakeReaderAck() {
    std::vector<uint8_t> head = Link.TakeRx(3);
    return head[2] == kReaderAck;
}

bool TReaderProtocol::AwaitReaderAck(int threshold) {
    // On a timeout nothing is taken from the link.
    if (!Link.WaitForRx(threshold, 1000))
        return false;
    return TakeReaderAck();
}
