// libFuzzer entry for the reply parsers: the first byte picks a command, the rest is what
// the line answers (in two pieces, split where the second byte says). Reader replies, boot
// framed, memory-read and erase-block replies, and the diagnostic printers.
#include "bootmode/BootReplyPrinters.h"
#include "controller/FlashWrRXCont.h"
#include "fuzz/SilentUi.h"
#include "link/InProcessComPort.h"
#include "link/VirtualClockPump.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Answers the first write of a run with the fuzz bytes, split in two deliveries.
class FuzzPeer : public SerialPeer {
public:
    // Writes after the first in a run get no answer, so a parser that sends a follow-up command
    // has to deal with silence.
    void OnHostBytes(InProcessComPort& line, const uint8_t*, size_t, const LineSettings&) override {
        if (answered)
            return;
        // Set before sending, so that a write arriving while the answer is being delivered finds
        // the flag up and returns at once.
        answered = true;
        line.SendToHost(
            std::vector<uint8_t>(reply.begin(), reply.begin() + static_cast<long>(split)));
        line.SendToHost(std::vector<uint8_t>(reply.begin() + static_cast<long>(split), reply.end()),
                        30);
    }
    std::vector<uint8_t> reply;
    // Ranges from 0 to reply.size(), both included, so either delivery may be empty.
    size_t split = 0;
    bool answered = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static VirtualClockPump clock;
    static SilentUi ui;
    static FuzzPeer peer;
    static InProcessComPort* port = nullptr;
    static std::unique_ptr<TFlashWrRXCont> controller = [] {
        auto owned = std::make_unique<InProcessComPort>(clock);
        port = owned.get();
        port->AttachDevice("COM1", &peer);
        auto c =
            std::make_unique<TFlashWrRXCont>(std::move(owned), clock, ui, nullptr, TEnvSettings{});
        c->SetProductConfiguration(
            ProductConfiguration::Parse("[product]\nProgramModeAccessCode=123456789\nIdCodeA="
                                        "AAAAAAAAAAAAAAAA\nIdCodeB=BBBBBBBBBBBBBBBB\n",
                                        "fuzz"));
        c->SetDebugDisplay(true);
        c->SetTxDisplay(true);
        c->SetRxDisplay(true);
        return c;
    }();
    if (size < 2)
        return 0;
    peer.reply.assign(data + 2, data + size);
    peer.split = peer.reply.empty() ? 0 : data[1] % (peer.reply.size() + 1);
    peer.answered = false;
    TFlashWrRXCont& c = *controller;
    c.OpenPort(1);

    TBootSession::BootReplyBuffer buffer{};
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 256> eeprom{};
    int length = 0;
    uint8_t a = 0, b = 0, f = 0;
    switch (data[0] % 16) {
    case 0:
        c.Reader().ReadOperationMode(a, b, f);
        break;
    case 1:
        c.Reader().ReadRomVersion(true);
        break;
    case 2:
        c.Reader().ReadModelName(true);
        break;
    case 3:
        c.Reader().ReadEeprom(0xFE, 1, 62, eeprom.data());
        break;
    case 4: {
        int replyLength = 15;
        c.Reader().SendPassThrough('O', {0x84, 0x00}, replyLength, bytes);
        break;
    }
    case 5:
        c.EnterProgramMode();
        break;
    case 6:
        if (c.Boot().QueryUserArea(buffer, length))
            AreaLines(buffer.data(), static_cast<size_t>(length), 2);
        break;
    case 7:
        if (c.Boot().QueryEraseBlocks(bytes))
            AreaLines(bytes.data(), bytes.size(), 3);
        break;
    case 8:
        c.Boot().ReadMemory(1, 0xFFFC0000u, true, length, 256);
        break;
    case 9:
        c.Boot().ReadLockBitStatus(0xFFFEFFFFu, a);
        break;
    case 10:
        c.Boot().MatchBitRate();
        break;
    case 11:
        c.Boot().CompareDeviceCrc();
        break;
    case 12:
        c.Boot().SelectNewBitRate(192, 1356, 4, 2);
        break;
    case 13:
        if (c.Boot().QuerySupportedDevices(buffer, length))
            SupportedDeviceLines(buffer.data(), static_cast<size_t>(length));
        break;
    case 14:
        if (c.Boot().QueryMultiplicationRatios(buffer, length))
            RatioLines(buffer.data(), static_cast<size_t>(length));
        break;
    default:
        // The printers straight on the bytes, whatever they claim.
        SupportedDeviceLines(data + 2, size - 2);
        RatioLines(data + 2, size - 2);
        FrequencyLines(data + 2, size - 2);
        AreaLines(data + 2, size - 2, 2);
        AreaLines(data + 2, size - 2, 3);
        break;
    }
    c.ClosePort();
    return 0;
}
