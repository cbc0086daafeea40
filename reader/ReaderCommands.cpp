/*
 * Builds command frames for the reader and its interface board as requests for
 * RunReaderTransaction, then checks the acknowledgement or picks fields out of the reply. Replies
 * are read in order from the receive buffer of Link, so the skips and takes have to match the
 * layout of the frame. SetReaderBaudRate ties several steps together: it changes the speed bits in
 * OpMode, writes the whole mode and restarts the reader only once a write was acknowledged.
 */
#include "reader/ReaderProtocol.h"

#include <cstring>

namespace {

constexpr uint8_t kSet = 'N';
constexpr uint8_t kRead = 'O';
constexpr uint8_t kInterfaceBoard = 'E';
constexpr uint32_t kRestartPauseMs = 500;
// The restart frame on its way out, a USB adapter's few milliseconds included, before the
// port may change its speed.
constexpr uint32_t kRestartFrameLeavesMs = 100;
constexpr int kVersionReplyLength = 17;
constexpr int kVersionLength = 9;

// Nine bytes as the reader sends them, up to the first zero byte.
std::string NineCharacters(const std::vector<uint8_t>& bytes) {
    size_t length = 0;
    while (length < bytes.size() && bytes[length] != 0)
        ++length;
    return std::string(bytes.begin(), bytes.begin() + static_cast<long>(length));
}

} // namespace

// The speed sits in the top two bits of the mode flags; a rate other than these three gives 0x00,
// which clears both.
uint8_t SpeedBitsOfRate(int bitsPerSecond) {
    switch (bitsPerSecond) {
    case 9600:
        return 0x40;
    case 38400:
        return 0x80;
    case 115200:
        return 0xC0;
    default:
        return 0x00;
    }
}

bool TReaderProtocol::SendReaderRestart(bool fullPause) {
    Link.FarEndRestarts();
    // The request expects no reply, so there is no acknowledgement to check and the method returns
    // true in every case.
    RunReaderTransaction({"RW_RESTART_CMD: ",
                          kSet,
                          {0x9D},
                          0,
                          0,
                          fullPause ? kRestartPauseMs : kRestartFrameLeavesMs});
    return true;
}

bool TReaderProtocol::SendIfbRestart() {
    Link.FarEndRestarts();
    return RunReaderTransaction(
               {"IF_RESTART_CMD: ", kInterfaceBoard, {0x0A}, 8, 1000, kRestartPauseMs}) &&
           TakeReaderAck();
}

bool TReaderProtocol::SetEsp32SystemMode() {
    return RunReaderTransaction(
               {"ESP32_PARAM_SYSMODE: ", kInterfaceBoard, {0x04, 0x08, 0x01}, 9}) &&
           TakeReaderAck();
}

bool TReaderProtocol::SetEsp32Uart(uint8_t low, uint8_t high, uint8_t value) {
    // Two 4-bit values share one byte: low 3 and high 2 give 0x23. A low above 15 would run into
    // the high half.
    uint8_t setting = static_cast<uint8_t>(low | (high * 16));
    return RunReaderTransaction(
               {"ESP32_PARAM_UART: ", kInterfaceBoard, {0x04, 0x01, setting, value}, 9}) &&
           TakeReaderAck();
}

bool TReaderProtocol::ReadOperationMode(uint8_t& byte1, uint8_t& byte2, uint8_t& flags) {
    if (!RunReaderTransaction({"DousaModeSet: ", kRead, {0x00}, 16}))
        return false;
    // The sixth to eighth bytes of the reply hold the mode; the outputs stay untouched when the
    // transaction fails.
    Link.SkipRx(5);
    byte1 = Link.RxGetByte();
    byte2 = Link.RxGetByte();
    flags = Link.RxGetByte();
    return true;
}

bool TReaderProtocol::WriteOperationMode(uint8_t byte1, uint8_t byte2, uint8_t flags, uint16_t word,
                                         bool store) {
    // The word goes out high byte first: 0x1234 is sent as 0x12, 0x34.
    std::vector<uint8_t> data{static_cast<uint8_t>(store ? 0x10 : 0x00),
                              byte1,
                              byte2,
                              flags,
                              0x01,
                              static_cast<uint8_t>(word >> 8),
                              static_cast<uint8_t>(word)};
    return RunReaderTransaction({"DousaModeSet: ", kSet, data, 7}) && TakeReaderAck();
}

bool TReaderProtocol::SetReaderBaudRate(int bitsPerSecond, bool fullRestartPause) {
    if (!Link.CommX1->Connected())
        return false;
    ReaderOperationMode& mode = *OpMode;
    // Replaces only the top two bits: flags 0x45 at 115200 become 0xC5. The change stays in OpMode
    // even when every write below fails.
    mode.OpModeFlags =
        static_cast<uint8_t>((mode.OpModeFlags & 0x3F) | SpeedBitsOfRate(bitsPerSecond));
    auto write = [&] {
        return WriteOperationMode(mode.OpModeByte, mode.OpModeByte2, mode.OpModeFlags,
                                  mode.OpModeWord, true);
    };
    // The first write may be lost while the reader settles: at least two, at most three.
    write();
    bool ok = write();
    if (!ok)
        ok = write();
    return ok ? SendReaderRestart(fullRestartPause) : false;
}

// replyLength goes in as the length of the whole reply and comes back as the number of payload
// bytes in out: 12 becomes 9. On failure neither is changed.
bool TReaderProtocol::SendPassThrough(uint8_t command, const std::vector<uint8_t>& data,
                                      int& replyLength, std::vector<uint8_t>& out) {
    if (replyLength < 3)
        return false; // too short to hold even the status: nothing to wait for
    if (!RunReaderTransaction({"PassThroughCmd: ", command, data, replyLength}) || !TakeReaderAck())
        return false;
    out = Link.TakeRx(replyLength - 3);
    replyLength -= 3;
    return true;
}

bool TReaderProtocol::SetTxOnOff(uint8_t value) {
    return RunReaderTransaction({"TXON_OFF_CMD: ", kSet, {0x9E, value}, 9}) && TakeReaderAck();
}

bool TReaderProtocol::ReadVersionInto(uint8_t command, bool logIt) {
    ReaderRequest request{"ＲＯＭのバージョン情報", command, {0x90, 0x00}, kVersionReplyLength};
    request.forceHexLine = true;
    if (!RunReaderTransaction(request)) {
        Link.AddLog("Time Over(10)");
        return false;
    }
    // Of the 17 reply bytes, 5 are skipped and the next 9 hold the text. Both version queries
    // store into RomVersionText, so the later one replaces the earlier.
    Link.SkipRx(5);
    RomVersionText = NineCharacters(Link.TakeRx(kVersionLength));
    if (logIt)
        Link.AddLog("ROM Version : " + RomVersionText, true);
    return true;
}

bool TReaderProtocol::ReadRomVersion(bool logIt) {
    return ReadVersionInto(kRead, logIt);
}

bool TReaderProtocol::ReadIfbRomVersion(bool logIt) {
    return ReadVersionInto(kInterfaceBoard, logIt);
}

bool TReaderProtocol::IfbAnswers(uint32_t limitMs) {
    Link.RxClear();
    ReaderRequest request{
        "ＲＯＭのバージョン情報", kInterfaceBoard, {0x90, 0x00}, kVersionReplyLength, limitMs};
    request.forceHexLine = true;
    const bool answered = RunReaderTransaction(request);
    // Only the fact of an answer counts here; the unread reply is dropped rather than left in the
    // receive buffer for a later read.
    Link.RxClear();
    return answered;
}

bool TReaderProtocol::ReadModelName(bool logIt, uint32_t limitMs) {
    Link.RxClear();
    if (!RunReaderTransaction(
            {"機種名（ModelName）の取得", kRead, {0x93}, kVersionReplyLength, limitMs}))
        return false;
    Link.SkipRx(5);
    ModelName = NineCharacters(Link.TakeRx(kVersionLength));
    if (logIt)
        Link.AddLog("Module : " + ModelName, true);
    return true;
}

bool TReaderProtocol::EnterProgramMode(const SecretBytes& accessCode) {
    ReaderRequest request{"ST_PROG_MODE: ", kSet, {0x9B}, 6, 1500};
    request.data.reserve(request.data.size() + accessCode.size()); // one buffer to wipe
    request.data.insert(request.data.end(), accessCode.data(),
                        accessCode.data() + accessCode.size());
    request.traceFrame = false;
    bool arrived = RunReaderTransaction(request);
    // The frame held the code: wipe the copy before anything else happens.
    std::memset(request.data.data(), 0, request.data.size());
    if (!arrived) {
        Link.AddLog("Time Over(10)");
        return false;
    }
    // The reply is taken whole, so none of its six bytes stay behind, and its third byte decides.
    // A refusal is logged apart from a reply that never came.
    if (Link.TakeRx(6)[2] == kReaderAck) {
        Link.AddLog("ACK Recieve");
        return true;
    }
    Link.AddLog("Error");
    return false;
}
