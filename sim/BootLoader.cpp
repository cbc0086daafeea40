#include "sim/BootLoader.h"

#include "sim/SimCrc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vx7sim {

namespace {

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kErrSum = 0x11;
constexpr uint8_t kErrDevice = 0x21;
constexpr uint8_t kErrClockMode = 0x22;
constexpr uint8_t kErrBitRate = 0x24;
constexpr uint8_t kErrInputFrequency = 0x25;
constexpr uint8_t kErrRatio = 0x26;
constexpr uint8_t kErrOperatingFrequency = 0x27;
constexpr uint8_t kErrBlock = 0x29;
constexpr uint8_t kErrAddress = 0x2A;
constexpr uint8_t kErrLength = 0x2B;
constexpr uint8_t kErrErase = 0x51;
constexpr uint8_t kErrNotErased = 0x52;
constexpr uint8_t kErrProgram = 0x53;
constexpr uint8_t kErrCommand = 0x80;
constexpr uint8_t kErrIdCode = 0x61;

constexpr uint32_t kUserBootStart = 0xFF7FC000u;
constexpr uint32_t kUserBootEnd = 0xFF7FFFFFu;
constexpr uint32_t kDataFlashStart = 0x00100000u;

// Commands that are one byte and nothing else.
bool IsSingleByte(uint8_t code) {
    switch (code) {
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x24:
    case 0x25:
    case 0x26:
    case 0x27:
    case 0x2A:
    case 0x2B:
    case 0x40:
    case 0x42:
    case 0x43:
    case 0x48:
    case 0x4A:
    case 0x4B:
    case 0x4C:
    case 0x4D:
    case 0x4F:
    case 0x61:
    case 0x75:
    case 0x7A:
    case 0x9D:
    case 0x9F:
        return true;
    default:
        return false;
    }
}

// Commands with a size byte, data and a checksum, with the size each must carry.
int DataFrameSize(uint8_t code) {
    switch (code) {
    case 0x10:
        return 4;
    case 0x11:
        return 1;
    case 0x3F:
        return 7;
    case 0x58:
        return 1;
    case 0x59:
        return 4;
    case 0x60:
        return 16;
    case 0x52:
    case 0xFF:
        return 9;
    case 0x71:
    case 0x77:
        return 4;
    default:
        return -1;
    }
}

uint32_t BigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void PutBigEndian32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

std::string Hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

const char* DeviceCodeOf(Cpu cpu) {
    switch (cpu) {
    case Cpu::RX630:
        return "7505";
    case Cpu::RX63T:
        return "7n05";
    case Cpu::RX231:
        break;
    }
    return "8a02";
}

const char* ProductNameOf(Cpu cpu) {
    switch (cpu) {
    case Cpu::RX630:
        return "RX630";
    case Cpu::RX63T:
        return "RX63T";
    case Cpu::RX231:
        break;
    }
    return "RX231";
}

} // namespace

BootLoader::BootLoader(const ModuleConfig& config, DeviceContext& context)
    : config_(config), context_(context) {
    uint32_t userBytes = config.userAreaKiB * 1024u;
    uint32_t flashBytes = userBytes;
    if (!IsRx231())
        flashBytes = std::max(flashBytes, 384u * 1024u);
    flashStart_ = static_cast<uint32_t>(0x100000000ull - flashBytes);
    userAreaStart_ = static_cast<uint32_t>(0x100000000ull - userBytes);
    flash_.assign(flashBytes, 0xFF);

    if (IsRx231()) {
        for (uint64_t a = flashStart_; a < 0x100000000ull; a += 2048)
            blocks_.push_back({static_cast<uint32_t>(a), 2048, -1});
    } else {
        // Blocks 0-7 are 4 KB from the top down, the rest 16 KB.
        for (int n = 0; n < 8; ++n)
            blocks_.push_back({0xFFFFF000u - 0x1000u * static_cast<uint32_t>(n), 0x1000, n});
        int n = 8;
        for (uint64_t a = 0xFFFF4000u; a >= flashStart_; a -= 0x4000, ++n)
            blocks_.push_back({static_cast<uint32_t>(a), 0x4000, n});
        std::sort(blocks_.begin(), blocks_.end(),
                  [](const Block& x, const Block& y) { return x.start < y.start; });
    }
    locked_.assign(blocks_.size(), false);

    // The loader's own code, and an older firmware image the module shipped with.
    for (uint32_t i = kLoaderStart - flashStart_; i < flashBytes; ++i)
        flash_[i] = static_cast<uint8_t>(i * 13 + 7);
    for (uint32_t i = 0; i < 8192 && userAreaStart_ - flashStart_ + i < flashBytes; ++i)
        flash_[userAreaStart_ - flashStart_ + i] = static_cast<uint8_t>(i * 7 + 3);
    const size_t held = std::min<size_t>(config.heldImage.size(), kLoaderStart - userAreaStart_);
    std::copy_n(config.heldImage.begin(), held, flash_.begin() + (userAreaStart_ - flashStart_));
}

void BootLoader::Reset() {
    state_ = State::WaitMatch;
    speed_ = 0;
    zerosSeen_ = 0;
    pending_.clear();
    expected_ = 0;
    lastError_ = 0;
    programmedThisSession_ = false;
}

bool BootLoader::Hears(int baud) const {
    return state_ == State::WaitMatch || state_ == State::Left ? true : baud == speed_;
}

void BootLoader::Feed(uint8_t byte, int hostBaud) {
    uint64_t now = context_.Now();
    currentFault_ = nullptr;
    if (state_ == State::Left) {
        context_.Records().strayBytes++;
        return;
    }
    if (state_ == State::WaitMatch) {
        if (byte != 0x00) {
            // Matching measures a run of zeros; anything else starts it over.
            zerosSeen_ = 0;
            context_.Records().strayBytes++;
            return;
        }
        if (++zerosSeen_ >= config_.matchAfterZeros) {
            speed_ = hostBaud; // the measured low period gives the host's speed
            state_ = State::MatchConfirm;
            context_.Reply({0x00}, config_.timing.command, "bit rate matched", ReplyShape::NoSum,
                           nullptr);
        }
        return;
    }
    if (state_ == State::MatchConfirm) {
        if (byte == 0x00)
            return; // zeros still on their way when the answer went out
        if (byte == 0x55) {
            state_ = State::WaitDevice;
            context_.Reply({0xE6}, config_.timing.command, "boot mode confirmed", ReplyShape::NoSum,
                           nullptr);
        } else {
            // Answered at the matched speed, then back to matching.
            context_.Reply({0xFF}, config_.timing.command, "bit rate confirmation error",
                           ReplyShape::NoSum, nullptr);
            Reset();
        }
        return;
    }

    if (!pending_.empty() && now - lastByteAt_ > 1000) {
        context_.Records().Violation(now, "incomplete boot command " + HexBytes(pending_));
        pending_.clear();
    }
    lastByteAt_ = now;
    pending_.push_back(byte);
    uint8_t code = pending_[0];
    if (pending_.size() == 1) {
        if (IsSingleByte(code) || (code == kAck && state_ == State::WaitConfirm)) {
            expected_ = 1;
        } else if (DataFrameSize(code) >= 0) {
            expected_ = 0; // known once the size byte is in
        } else if (code == 0x50) {
            expected_ = 0;
        } else {
            pending_.clear();
            Error(code, kErrCommand, "unknown command " + Hex(code, 2), true);
            return;
        }
    }
    if (expected_ == 0) {
        if (code == 0x50 && pending_.size() == 5)
            expected_ = BigEndian32(&pending_[1]) == 0xFFFFFFFFu ? 6 : 262;
        else if (code != 0x50 && pending_.size() == 2)
            expected_ = 3u + pending_[1];
        else
            return;
    }
    if (pending_.size() < expected_)
        return;
    Dispatch();
    pending_.clear();
    expected_ = 0;
}

bool BootLoader::ReplyFaulted(uint8_t code) {
    currentFault_ = context_.Faults().OnCommand(Domain::Boot, code, -1);
    if (currentFault_ != nullptr && currentFault_->kind == FaultKind::Unheard) {
        context_.Records().Note(context_.Now(), "command lost (fault): " + Hex(code, 2));
        currentFault_ = nullptr;
        return true;
    }
    if (currentFault_ != nullptr && currentFault_->kind == FaultKind::ErrorReply) {
        uint8_t error =
            currentFault_->arg != 0 ? static_cast<uint8_t>(currentFault_->arg) : kErrCommand;
        lastError_ = error;
        context_.Reply({static_cast<uint8_t>(code | 0x80), error}, config_.timing.command,
                       "injected error reply", ReplyShape::NoSum, nullptr);
        currentFault_ = nullptr;
        return true;
    }
    return false;
}

void BootLoader::Dispatch() {
    std::vector<uint8_t> frame = pending_;
    uint8_t code = frame[0];
    if (ReplyFaulted(code))
        return;

    if (code == 0x50) {
        if (BootSum(frame.data(), frame.size() - 1) != frame.back())
            return Error(code, kErrSum, "programming frame with a bad checksum", true);
        if (!InState(code, {State::ProgramWait}))
            return;
        uint32_t address = BigEndian32(&frame[1]);
        if (address == 0xFFFFFFFFu) {
            state_ = State::ProgErase;
            bool complete = programmedThisSession_;
            programmedThisSession_ = false;
            Status(code, kAck, "end of programming");
            if (complete && OnImageComplete)
                OnImageComplete();
            return;
        }
        return Program(address, &frame[5]);
    }
    if (frame.size() > 1) {
        if (BootSum(frame.data(), frame.size() - 1) != frame.back())
            return Error(code, kErrSum, "frame " + Hex(code, 2) + " with a bad checksum", true);
        if (frame[1] != DataFrameSize(code))
            return Error(code, kErrLength, "frame " + Hex(code, 2) + " with a wrong size", true);
        return DispatchDataFrame(code, std::vector<uint8_t>(frame.begin() + 2, frame.end() - 1));
    }

    const std::vector<State> afterDevice = {State::WaitClock,   State::WaitBitRate,
                                            State::WaitConfirm, State::WaitTransition,
                                            State::WaitIdCode,  State::ProgErase};
    auto inquiryAllowed = [&] {
        if (std::find(afterDevice.begin(), afterDevice.end(), state_) != afterDevice.end())
            return true;
        Error(code, kErrCommand, "inquiry " + Hex(code, 2) + " in the wrong state", true);
        return false;
    };
    const uint8_t deviceCount = 1;
    switch (code) {
    case kAck: // confirmation of the new bit rate
        state_ = State::WaitTransition;
        return Status(code, kAck, "new bit rate confirmed");
    case 0x20: {
        if (state_ == State::ProgramWait || state_ == State::EraseWait)
            return Error(code, kErrCommand, "inquiry 20 in the wrong state", true);
        std::string name = ProductNameOf(config_.cpu);
        std::vector<uint8_t> data{deviceCount, static_cast<uint8_t>(4 + name.size())};
        for (const char* c = DeviceCodeOf(config_.cpu); *c != '\0'; ++c)
            data.push_back(static_cast<uint8_t>(*c));
        data.insert(data.end(), name.begin(), name.end());
        return Framed(0x30, data, "supported devices");
    }
    case 0x21:
        if (inquiryAllowed())
            Framed(0x31, {0x00}, "clock modes");
        return;
    case 0x22:
        if (inquiryAllowed())
            Framed(0x32, {2, 4, 1, 2, 4, 8, 4, 1, 2, 4, 8}, "multiplication ratios");
        return;
    case 0x23:
        if (inquiryAllowed())
            Framed(0x33, {2, 0x03, 0x20, 0x27, 0x10, 0x03, 0x20, 0x13, 0x88},
                   "operating frequencies");
        return;
    case 0x24:
        if (inquiryAllowed()) {
            std::vector<uint8_t> data{1};
            PutBigEndian32(data, kUserBootStart);
            PutBigEndian32(data, kUserBootEnd);
            Framed(0x34, data, "user boot area");
        }
        return;
    case 0x25:
        if (inquiryAllowed()) {
            std::vector<uint8_t> data{1};
            PutBigEndian32(data, flashStart_);
            PutBigEndian32(data, 0xFFFFFFFFu);
            Framed(0x35, data, "user area");
        }
        return;
    case 0x26:
        if (inquiryAllowed()) {
            // Erase block information has a two-byte size field.
            std::vector<uint8_t> reply{0x36, 0, 0, static_cast<uint8_t>(blocks_.size())};
            for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
                PutBigEndian32(reply, it->start);
                PutBigEndian32(reply, it->start + it->size - 1);
            }
            size_t size = reply.size() - 3;
            reply[1] = static_cast<uint8_t>(size >> 8);
            reply[2] = static_cast<uint8_t>(size);
            reply.push_back(BootSum(reply.data(), reply.size()));
            context_.Reply(reply, config_.timing.command, "erase blocks", ReplyShape::SumLast,
                           currentFault_);
        }
        return;
    case 0x27:
        if (inquiryAllowed())
            Framed(0x37, {0x01, 0x00}, "programming size");
        return;
    case 0x2A:
        if (inquiryAllowed())
            Framed(0x3A, {0x21}, "data area present");
        return;
    case 0x2B:
        if (inquiryAllowed()) {
            std::vector<uint8_t> data{1};
            PutBigEndian32(data, kDataFlashStart);
            PutBigEndian32(data, kDataFlashStart + (IsRx231() ? 0x1FFFu : 0x7FFFu));
            Framed(0x3B, data, "data area");
        }
        return;
    case 0x4F:
        return Framed(0x5F, {StatusCode(), lastError_}, "boot status");
    case 0x40:
        if (!InState(code, {State::WaitTransition}))
            return;
        if (config_.idCode) {
            state_ = State::WaitIdCode;
            return Status(code, 0x16, "ID code wanted");
        }
        state_ = State::ProgErase;
        return Status(code, IsRx231() ? 0x06 : 0x26, "program/erase state");
    case 0x42:
    case 0x43:
        if (!InState(code, {State::ProgErase}))
            return;
        state_ = State::ProgramWait;
        programmedThisSession_ = false;
        return Status(code, kAck,
                      code == 0x42 ? "user boot area programming" : "user area programming");
    case 0x48:
        if (!InState(code, {State::ProgErase}))
            return;
        state_ = State::EraseWait;
        return Status(code, kAck, "erasure selected");
    case 0x4A:
        if (InState(code, {State::ProgErase})) {
            std::vector<uint8_t> data;
            PutBigEndian32(data, (kUserBootEnd - kUserBootStart + 1) * 0xFFu);
            Framed(0x5A, data, "user boot area sum");
        }
        return;
    case 0x4B:
        if (InState(code, {State::ProgErase})) {
            std::vector<uint8_t> data;
            PutBigEndian32(data, Sum(flashStart_, 0xFFFFFFFFu));
            Framed(0x5B, data, "user area sum");
        }
        return;
    case 0x61:
        if (InState(code, {State::ProgErase})) {
            std::vector<uint8_t> data;
            PutBigEndian32(data, (IsRx231() ? 0x2000u : 0x8000u) * 0xFFu);
            Framed(0x71, data, "data area sum");
        }
        return;
    case 0x4C:
        if (InState(code, {State::ProgErase}))
            Status(code, kAck, "user boot area blank", config_.timing.blankCheck);
        return;
    case 0x4D:
        if (!InState(code, {State::ProgErase}))
            return;
        if (UserAreaBlank())
            return Status(code, kAck, "user area blank", config_.timing.blankCheck);
        return Error(code, kErrNotErased, "user area not blank", false);
    case 0x7A:
    case 0x75:
        if (!InState(code, {State::ProgErase}))
            return;
        lockBitsEnabled_ = code == 0x7A;
        return Status(code, kAck, lockBitsEnabled_ ? "lock bits enabled" : "lock bits disabled");
    case 0x9F: {
        if (!InState(code, {State::ProgErase}))
            return;
        uint16_t crc = UserAreaCrc();
        if (currentFault_ != nullptr && currentFault_->kind == FaultKind::WrongCrc)
            crc = static_cast<uint16_t>(crc ^ 0x0101);
        context_.Reply({0x9F, static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)},
                       config_.timing.deviceCrc, "device CRC " + Hex(crc, 4), ReplyShape::NoSum,
                       currentFault_ != nullptr && currentFault_->kind == FaultKind::WrongCrc
                           ? nullptr
                           : currentFault_);
        return;
    }
    case 0x9D:
        state_ = State::Left;
        context_.Reply({0x9D}, config_.timing.command, "leaving boot mode", ReplyShape::NoSum,
                       currentFault_);
        if (OnLeave)
            OnLeave();
        return;
    default:
        return Error(code, kErrCommand, "command " + Hex(code, 2) + " in the wrong state", true);
    }
}

void BootLoader::DispatchDataFrame(uint8_t code, const std::vector<uint8_t>& data) {
    switch (code) {
    case 0x10:
        if (InState(code, {State::WaitDevice}))
            SelectDevice(data);
        return;
    case 0x11:
        if (!InState(code, {State::WaitClock}))
            return;
        if (data[0] != 0x00)
            return Error(code, kErrClockMode, "clock mode not offered", false);
        state_ = State::WaitBitRate;
        return Status(code, kAck, "clock mode selected");
    case 0x3F:
        if (InState(code, {State::WaitBitRate}))
            SelectBitRate(data);
        return;
    case 0x60:
        if (InState(code, {State::WaitIdCode}))
            CheckId(data);
        return;
    case 0x58:
        if (InState(code, {State::EraseWait}))
            EraseByNumber(data[0]);
        return;
    case 0x59:
        if (InState(code, {State::EraseWait}))
            EraseByAddress(BigEndian32(data.data()));
        return;
    case 0x52:
    case 0xFF:
        if (InState(0x52, {State::ProgErase}))
            ReadMemory(code, data);
        return;
    case 0x71:
        if (InState(code, {State::ProgErase}))
            LockBitStatus(data);
        return;
    case 0x77:
        if (InState(code, {State::ProgErase}))
            ProgramLockBit(data);
        return;
    default:
        return Error(code, kErrCommand, "unknown frame " + Hex(code, 2), true);
    }
}

bool BootLoader::InState(uint8_t code, std::initializer_list<State> allowed) {
    if (std::find(allowed.begin(), allowed.end(), state_) != allowed.end())
        return true;
    Error(code, kErrCommand, "command " + Hex(code, 2) + " in the wrong state", true);
    return false;
}

void BootLoader::Status(uint8_t code, uint8_t value, const std::string& meaning,
                        uint32_t deviceMs) {
    (void)code;
    lastError_ = 0;
    context_.Reply({value}, config_.timing.command + deviceMs, meaning, ReplyShape::NoSum,
                   currentFault_);
}

void BootLoader::Error(uint8_t code, uint8_t error, const std::string& meaning, bool violation) {
    lastError_ = error;
    if (violation)
        context_.Records().Violation(context_.Now(), meaning);
    uint8_t first = code == 0xFF ? 0xD2 : static_cast<uint8_t>(code | 0x80);
    context_.Reply({first, error}, config_.timing.command,
                   "error " + Hex(error, 2) + ": " + meaning, ReplyShape::NoSum, currentFault_);
}

void BootLoader::Framed(uint8_t code, const std::vector<uint8_t>& data, const std::string& meaning,
                        uint32_t deviceMs) {
    std::vector<uint8_t> reply{code, static_cast<uint8_t>(data.size())};
    reply.insert(reply.end(), data.begin(), data.end());
    reply.push_back(BootSum(reply.data(), reply.size()));
    context_.Reply(reply, config_.timing.command + deviceMs, meaning, ReplyShape::SumLast,
                   currentFault_);
}

void BootLoader::SelectDevice(const std::vector<uint8_t>& data) {
    std::string code(data.begin(), data.end());
    if (code != DeviceCodeOf(config_.cpu))
        return Error(0x10, kErrDevice, "device code " + code + " does not match", false);
    state_ = IsRx231() ? State::WaitBitRate : State::WaitClock;
    Status(0x10, IsRx231() ? 0x46 : kAck, "device " + code + " selected");
}

bool SerialUnitReaches(double pclk, uint32_t bitsPerSecond) {
    if (bitsPerSecond == 0)
        return false;
    // B = PCLK / (k (N + 1)): k is 32, or 16 with the doubled base clock, times 4 for each
    // step of the clock select (0-3); N is 0-255. The loader wants 4 % or better.
    for (double k : {16.0, 32.0}) {
        for (int select = 0; select < 4; ++select, k *= 4) {
            for (int n = 0; n < 256; ++n) {
                const double reached = pclk / (k * (n + 1));
                if (std::abs(reached - bitsPerSecond) <= 0.04 * bitsPerSecond)
                    return true;
                if (reached < bitsPerSecond)
                    break; // slower still from here on
            }
        }
    }
    return false;
}

void BootLoader::SelectBitRate(const std::vector<uint8_t>& data) {
    uint32_t rate = (uint32_t{data[0]} << 8) | data[1];
    uint32_t frequency = (uint32_t{data[2]} << 8) | data[3];
    uint8_t clocks = data[4];
    uint8_t ratio1 = data[5];
    uint8_t ratio2 = data[6];
    auto validRatio = [](uint8_t r) { return r == 1 || r == 2 || r == 4 || r == 8; };
    if (clocks != 2 || !validRatio(ratio1) || !validRatio(ratio2))
        return Error(0x3F, kErrRatio, "multiplication ratio not possible", false);
    // The RX231's loader runs its serial unit from its own 32 MHz; the others from the input
    // clock times the second (peripheral) ratio.
    const double pclk = IsRx231() ? 32e6 : frequency * 1e4 * ratio2;
    if (!SerialUnitReaches(pclk, rate * 100))
        return Error(0x3F, kErrBitRate, "bit rate " + std::to_string(rate * 100) + " not possible",
                     false);
    if (!IsRx231()) {
        // The RX230 family runs from its internal clock; the others need the input clock.
        if (frequency < 800 || frequency > 1600)
            return Error(0x3F, kErrInputFrequency, "input frequency out of range", false);
        if (frequency * ratio1 > 10000 || frequency * ratio2 > 5000)
            return Error(0x3F, kErrOperatingFrequency, "operating frequency out of range", false);
    }
    Status(0x3F, kAck, "new bit rate " + std::to_string(rate * 100));
    state_ = State::WaitConfirm;
    speed_ = static_cast<int>(rate * 100); // the confirmation comes at the new speed
}

void BootLoader::CheckId(const std::vector<uint8_t>& data) {
    if (!std::equal(data.begin(), data.end(), config_.idCode->begin()))
        return Error(0x60, kErrIdCode, "ID code does not match", false);
    state_ = State::ProgErase;
    Status(0x60, IsRx231() ? 0x06 : 0x26, "ID code accepted");
}

const BootLoader::Block* BootLoader::BlockAt(uint32_t address) const {
    for (const Block& block : blocks_)
        if (address >= block.start && address - block.start < block.size)
            return &block;
    return nullptr;
}

void BootLoader::EraseByNumber(uint8_t number) {
    if (number == 0xFF) {
        state_ = State::ProgErase;
        return Status(0x58, kAck, "end of erasure");
    }
    if (IsRx231())
        return Error(0x58, kErrCommand, "erase by block number on an RX231", true);
    auto it = std::find_if(blocks_.begin(), blocks_.end(),
                           [number](const Block& b) { return b.number == number; });
    if (it == blocks_.end())
        return Error(0x58, kErrBlock, "block " + std::to_string(number) + " is past the flash",
                     false);
    EraseBlock(*it, 0x58, number);
}

void BootLoader::EraseByAddress(uint32_t address) {
    if (address == 0xFFFFFFFFu) {
        state_ = State::ProgErase;
        return Status(0x59, kAck, "end of erasure");
    }
    if (!IsRx231())
        return Error(0x59, kErrCommand, "erase by address on an RX630/RX63T", true);
    const Block* block = BlockAt(address);
    if (block == nullptr || block->start != address)
        return Error(0x59, kErrAddress, "no block starts at " + Hex(address, 8), true);
    EraseBlock(*block, 0x59, address);
}

void BootLoader::EraseBlock(const Block& block, uint8_t code, uint32_t faultKey) {
    std::string name = "block at " + Hex(block.start, 8);
    if (block.start >= kLoaderStart)
        return Error(code, kErrErase, "erase of the loader's own " + name, true);
    size_t index = static_cast<size_t>(&block - blocks_.data());
    if ((lockBitsEnabled_ && locked_[index]) || context_.Faults().EraseFails(faultKey))
        return Error(code, kErrErase, "erase failed: " + name, false);
    std::fill_n(flash_.begin() + (block.start - flashStart_), block.size, 0xFF);
    if (OnFlashChanged)
        OnFlashChanged();
    context_.Records().blocksErased++;
    uint32_t time =
        block.size > 0x1000 ? config_.timing.eraseLargeBlock : config_.timing.eraseSmallBlock;
    Status(code, kAck, "erased " + name, time);
}

void BootLoader::Program(uint32_t address, const uint8_t* data) {
    std::string name = "page " + Hex(address, 8);
    if (address % 256 != 0 || address < flashStart_)
        return Error(0x50, kErrAddress, "programming outside the flash: " + name, true);
    if (address >= kLoaderStart)
        return Error(0x50, kErrAddress, "programming the loader's own " + name, true);
    const Block* block = BlockAt(address);
    size_t blockIndex = static_cast<size_t>(block - blocks_.data());
    if ((lockBitsEnabled_ && locked_[blockIndex]) || context_.Faults().ProgramFails(address))
        return Error(0x50, kErrProgram, "programming failed: " + name, false);
    uint8_t* cell = &flash_[address - flashStart_];
    for (int i = 0; i < 256; ++i) {
        if (data[i] != 0xFF && cell[i] != 0xFF)
            return Error(0x50, kErrNotErased, "programming bytes that are not erased: " + name,
                         true);
    }
    for (int i = 0; i < 256; ++i)
        cell[i] &= data[i];
    if (OnFlashChanged)
        OnFlashChanged();
    programmedThisSession_ = true;
    context_.Records().pagesProgrammed++;
    Status(0x50, kAck, "programmed " + name, config_.timing.programPage);
}

void BootLoader::ReadMemory(uint8_t code, const std::vector<uint8_t>& data) {
    uint8_t area = data[0];
    uint32_t address = BigEndian32(&data[1]);
    uint32_t size = BigEndian32(&data[5]);
    uint64_t end = uint64_t{address} + size;
    if (area != 0x01 || size == 0 || size > 0x10000 || address < flashStart_ ||
        end > 0x100000000ull)
        return Error(code, kErrAddress, "read outside the user area", false);
    std::vector<uint8_t> reply{0x52};
    PutBigEndian32(reply, size);
    auto from = flash_.begin() + (address - flashStart_);
    reply.insert(reply.end(), from, from + size);
    reply.push_back(BootSum(reply.data(), reply.size()));
    context_.Reply(reply, config_.timing.command, "memory read " + Hex(address, 8),
                   ReplyShape::SumLast, currentFault_);
}

void BootLoader::LockBitStatus(const std::vector<uint8_t>& data) {
    uint32_t address = 0xFF000000u | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
    const Block* block = data[0] == 0x01 ? BlockAt(address) : nullptr;
    if (block == nullptr) {
        lastError_ = kErrAddress;
        context_.Reply({0xF1, kErrAddress}, config_.timing.command, "lock bit address error",
                       ReplyShape::NoSum, currentFault_);
        return;
    }
    bool locked = locked_[static_cast<size_t>(block - blocks_.data())];
    context_.Reply({static_cast<uint8_t>(locked ? 0x00 : 0x40)}, config_.timing.command,
                   std::string("lock bit ") + (locked ? "locked" : "unlocked"), ReplyShape::NoSum,
                   currentFault_);
}

void BootLoader::ProgramLockBit(const std::vector<uint8_t>& data) {
    uint32_t address = 0xFF000000u | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
    const Block* block = data[0] == 0x01 ? BlockAt(address) : nullptr;
    if (block == nullptr)
        return Error(0x77, kErrAddress, "lock bit address error", false);
    locked_[static_cast<size_t>(block - blocks_.data())] = true;
    Status(0x77, kAck, "lock bit programmed");
}

bool BootLoader::BlockLocked(uint32_t address) const {
    const Block* block = BlockAt(address);
    return block != nullptr && locked_[static_cast<size_t>(block - blocks_.data())];
}

bool BootLoader::UserAreaBlank() const {
    auto end = flash_.begin() + (kLoaderStart - flashStart_);
    return std::all_of(flash_.begin(), end, [](uint8_t b) { return b == 0xFF; });
}

uint32_t BootLoader::Sum(uint32_t from, uint32_t to) const {
    uint32_t sum = 0;
    for (uint64_t a = from; a <= to; ++a)
        sum += flash_[static_cast<size_t>(a - flashStart_)];
    return sum;
}

uint16_t BootLoader::UserAreaCrc() const {
    auto from = flash_.begin() + (userAreaStart_ - flashStart_);
    auto to = flash_.begin() + (kCrcEnd - flashStart_) + 1;
    return SimCrc16X25(&*from, static_cast<size_t>(to - from));
}

uint8_t BootLoader::StatusCode() const {
    switch (state_) {
    case State::WaitDevice:
        return 0x11;
    case State::WaitClock:
        return 0x12;
    case State::WaitBitRate:
    case State::WaitConfirm:
        return 0x13;
    case State::WaitTransition:
    case State::WaitIdCode:
        return 0x1F;
    case State::ProgErase:
        return 0x3F;
    case State::ProgramWait:
        return 0x4F;
    case State::EraseWait:
        return 0x5F;
    default:
        return 0x00;
    }
}

} // namespace vx7sim
