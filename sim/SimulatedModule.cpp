/*
 * Simulates a whole module on a serial line. HostBytes takes what the host sends, and Feed decides
 * byte by byte whether it is heard and whether it belongs to the boot loader or to a frame.
 * FeedFrame gathers and checks frames, which HandleFrame passes to the interface board or the
 * reader firmware. Reply adds faults, timing and the line speed on the way back. Nothing waits:
 * time is kept as deadlines, inputDoneAtUs_ and busyUntilUs_ in microseconds but deafUntil_ in
 * milliseconds. mcu_ tells which program runs, and firmwareIntact_ whether a restart can reach the
 * firmware.
 */
#include "sim/SimulatedModule.h"

#include <algorithm>

namespace vx7sim {

namespace {
constexpr uint8_t kStx = 0x02;
constexpr int kIfbBootLinkSpeed = 19200;
constexpr uint64_t kFrameGapMs = 500;
} // namespace

// The callbacks capture `this`, and reader_ keeps references to config_ and to this object, so all
// of them are tied to this one address.
SimulatedModule::SimulatedModule(ModuleConfig config)
    : config_(std::move(config)), reader_(config_, *this), loader_(config_, *this) {
    firmwareIntact_ = !config_.startInBootMode;
    mcu_ = firmwareIntact_ ? Mcu::Firmware : Mcu::Loader;
    reader_.OnRestart = [this] {
        // Taking the maximum means that a short wait cannot cut off a longer one already running.
        deafUntil_ = std::max(deafUntil_, Now() + config_.timing.readerRestart);
    };
    reader_.OnEnterProgramMode = [this] {
        mcu_ = Mcu::Loader;
        loader_.Reset();
        // The reader has queued its acknowledgement before this call, so busyUntilUs_ already
        // includes it and the deaf time starts when it has been sent.
        deafUntil_ = std::max(deafUntil_, busyUntilUs_ / 1000 + config_.timing.enterLoader);
        records_.Note(Now(), "reader hands the line to the boot loader");
    };
    loader_.OnLeave = [this] {
        leftLoaderSincePowerUp_ = true;
        RestartMcu(config_.timing.firmwareBoot);
    };
    // From the first change until the image is complete, every restart ends in the boot loader.
    loader_.OnFlashChanged = [this] { firmwareIntact_ = false; };
    loader_.OnImageComplete = [this] {
        firmwareIntact_ = true;
        if (!config_.romVersionAfterUpdate.empty())
            reader_.romVersion = config_.romVersionAfterUpdate;
    };
}

// Without a link the clock stands at zero.
uint64_t SimulatedModule::Now() const {
    return link_ != nullptr ? link_->NowMs() : 0;
}

uint64_t SimulatedModule::NowUs() const {
    return link_ != nullptr ? link_->NowUs() : 0;
}

// Ten bits per byte, rounded up to a whole microsecond: one byte at 19200 takes 521. A speed of
// zero or less costs no time and avoids the division.
uint64_t SimulatedModule::WireUs(size_t bytes, int baud) {
    if (baud <= 0)
        return 0;
    return (uint64_t{bytes} * 10 * 1000000 + static_cast<uint64_t>(baud) - 1) /
           static_cast<uint64_t>(baud);
}

// The remainder is kept in microseconds, so short transfers add up: two of 521 make 1 ms, where
// rounding each one down would give 0.
void SimulatedModule::AddWire(uint64_t us) {
    wireUs_ += us;
    records_.wireMs = wireUs_ / 1000;
}

// Also sets the speed of replies. With an interface board the loader is reached at the board's
// fixed speed, otherwise at the loader's own.
int SimulatedModule::ListeningSpeed() const {
    if (mcu_ == Mcu::Firmware)
        return reader_.Speed();
    return config_.ifbPresent ? kIfbBootLinkSpeed : loader_.Speed();
}

void SimulatedModule::HostBytes(const uint8_t* data, size_t count, int baud) {
    uint64_t now = Now();
    if (!powered_) {
        records_.transcript.push_back({now, Direction::HostToDevice,
                                       std::vector<uint8_t>(data, data + count),
                                       "lost: the module is switched off"});
        return;
    }
    bool wire = link_ == nullptr || link_->InputNeedsWireTime();
    // Reply starts no answer before this moment. Bytes from a real line have already spent their
    // wire time, so nothing is added for them.
    inputDoneAtUs_ = NowUs() + (wire ? WireUs(count, baud) : 0);
    AddWire(WireUs(count, baud));
    if (config_.lineMaxBaud > 0 && baud > config_.lineMaxBaud) {
        records_.transcript.push_back(
            {now, Direction::HostToDevice, std::vector<uint8_t>(data, data + count),
             "at " + std::to_string(baud) + ", garbled: the line " + "carries at most " +
                 std::to_string(config_.lineMaxBaud)});
        records_.garbledBytes += count;
        // A frame begun earlier cannot be completed by garbled bytes, so its start is dropped.
        frame_.clear();
        return;
    }
    records_.transcript.push_back({now, Direction::HostToDevice,
                                   std::vector<uint8_t>(data, data + count),
                                   "at " + std::to_string(baud)});
    // Each byte is heard when its stop bit has crossed the line: a module that wakes while
    // a frame crosses hears only the frame's end.
    const uint64_t sentUs = wire ? NowUs() : NowUs() - std::min(NowUs(), WireUs(count, baud));
    // On a real line sentUs lies back by the block's wire time, so the last byte arrives now; the
    // minimum there keeps the unsigned subtraction from wrapping. Times are reckoned from the
    // block's start so that rounding does not pile up: ten bytes at 19200 take 5209 us, not ten
    // times 521.
    for (size_t i = 0; i < count; ++i)
        Feed(data[i], baud, sentUs + WireUs(i + 1, baud));
}

void SimulatedModule::Feed(uint8_t byte, int baud, uint64_t arrivedUs) {
    const uint64_t now = arrivedUs / 1000;
    ++hostBytes_;
    // With a limit of 10, the eleventh byte is the first one lost. PowerCycle does not reset the
    // count, so the line stays dead.
    if (auto dead = faults_.DeadAfter(); dead && hostBytes_ > *dead) {
        if (!deadNoted_)
            records_.Note(now, "line dead (fault)");
        deadNoted_ = true;
        return;
    }
    // The flag lets FeedFrame tell the tail of a half-heard frame from ordinary stray bytes.
    if (arrivedUs < deafUntil_ * 1000) {
        records_.garbledBytes++;
        lostToDeafness_ = true;
        return;
    }
    // Loader bytes go straight to it, except an interface-board frame between commands.
    bool toLoader = mcu_ == Mcu::Loader && frame_.empty() &&
                    !(config_.ifbPresent && byte == kStx && loader_.AtBoundary());
    // Once a board frame has begun, frame_ is not empty and its remaining bytes stay away from the
    // loader. Inside a loader command 0x02 may be plain data, hence the boundary test.
    if (toLoader) {
        // The violation is recorded once, but each such byte is counted as garbled.
        if (config_.ifbPresent && baud != kIfbBootLinkSpeed) {
            // The board's serial settings are fixed for the rewrite: it cannot follow.
            if (!ifbSpeedNoted_)
                records_.Violation(now, "boot byte at " + std::to_string(baud) +
                                            " through the interface board, which relays at " +
                                            std::to_string(kIfbBootLinkSpeed) + " only");
            ifbSpeedNoted_ = true;
            records_.garbledBytes++;
            return;
        }
        if (!loader_.Hears(baud)) {
            records_.garbledBytes++;
            return;
        }
        loader_.Feed(byte, baud);
        return;
    }
    if (baud != ListeningSpeed()) {
        records_.garbledBytes++;
        frame_.clear();
        return;
    }
    FeedFrame(byte, now);
}

void SimulatedModule::FeedFrame(uint8_t byte, uint64_t now) {
    // The time runs from the frame's first byte, not from the latest one. An overdue frame is
    // noticed only when another byte comes, and that byte may then start a new frame.
    if (!frame_.empty() && now - frameStartedAt_ > kFrameGapMs) {
        records_.Violation(now, "incomplete frame " + HexBytes(frame_));
        frame_.clear();
    }
    if (frame_.empty()) {
        if (byte != kStx) {
            records_.strayBytes++;
            // The rest of a frame whose start the module did not hear: a reader that waits
            // for the next 0x02 may take a byte of it for one.
            if (lostToDeafness_) {
                records_.frameTails++;
                records_.Violation(now, "frame without its start (its first bytes came while "
                                        "the module was deaf), from " +
                                            HexBytes({byte}));
            }
            // Cleared at the first stray byte, so one tail counts once and its other bytes are
            // plain strays.
            lostToDeafness_ = false;
            return;
        }
        frameStartedAt_ = now;
        lostToDeafness_ = false;
    }
    frame_.push_back(byte);
    // LEN is the fourth byte, so the size is unknown before that. Four leading bytes, the data,
    // ETX, SUM and CR make LEN + 7: a LEN of 2 means 9 bytes.
    if (frame_.size() < 4 || frame_.size() < frame_[3] + 7u)
        return;
    std::vector<uint8_t> frame;
    // frame_ is emptied before any checking, so the next byte starts afresh even after a malformed
    // frame, and a restart during handling can clear frame_ without touching this one.
    frame.swap(frame_);
    size_t len = frame[3];
    unsigned sum = 0;
    for (size_t i = 0; i < 5 + len; ++i)
        sum += frame[i];
    if (frame[1] != 0x00 || frame[4 + len] != 0x03 || frame[5 + len] != static_cast<uint8_t>(sum) ||
        frame[6 + len] != 0x0D) {
        records_.Violation(now, "malformed frame " + HexBytes(frame));
        return;
    }
    HandleFrame(frame);
}

void SimulatedModule::HandleFrame(const std::vector<uint8_t>& frame) {
    uint8_t command = frame[2];
    std::vector<uint8_t> data(frame.begin() + 4, frame.begin() + 4 + frame[3]);
    // Board commands are taken before mcu_ is looked at, so the board answers even while the boot
    // loader runs.
    if (command == 'E') {
        if (config_.ifbPresent)
            HandleIfb(data);
        else
            records_.Note(Now(), "interface-board frame, but there is no board");
        return;
    }
    // The loader does not understand reader frames, so they count as stray and get no reply.
    if (mcu_ != Mcu::Firmware) {
        records_.strayBytes += frame.size();
        return;
    }
    reader_.HandleFrame(command, data);
}

void SimulatedModule::HandleIfb(const std::vector<uint8_t>& data) {
    if (data.empty()) {
        records_.Violation(Now(), "interface-board frame without data");
        return;
    }
    const Fault* fault = faults_.OnCommand(Domain::Ifb, 'E', data[0]);
    uint8_t status = '0';
    if (fault != nullptr && fault->kind == FaultKind::ErrorReply) {
        status = fault->arg != 0 ? static_cast<uint8_t>(fault->arg) : '1';
        fault = nullptr;
    }
    bool refused = status != '0';
    // Everything is captured by reference, so a status changed later, as in the default case,
    // still reaches the frame.
    auto answer = [&](const std::vector<uint8_t>& reply, const std::string& meaning) {
        Reply(ReaderFrame(status, reply), config_.timing.command, meaning, ReplyShape::ReaderFrame,
              fault);
    };
    switch (data[0]) {
    case 0x0A:
        // The reply has to be queued before the restart, which may change the running program and
        // with it the speed, and whose deaf time counts from the end of the reply.
        answer({0x0A}, "interface board restarts");
        if (!refused) {
            ifbUartMode_ = ifbPendingUartMode_;
            RestartMcu(config_.timing.ifbRestart);
            deafUntil_ = std::max(deafUntil_, busyUntilUs_ / 1000 + config_.timing.ifbRestart);
        }
        return;
    case 0x04:
        if (data.size() == 3 && data[1] == 0x08) {
            answer({0x04, 0x08}, "ESP32 system mode");
            return;
        }
        if (data.size() == 4 && data[1] == 0x01) {
            // The low four bits only wait here; command 0A puts them into force. A value of 0x12
            // gives 2, with which RestartMcu goes to the boot loader.
            if (!refused)
                ifbPendingUartMode_ = data[2] & 0x0F;
            answer({0x04, 0x01}, "ESP32 UART setting " + std::to_string(data[2] & 0x0F));
            return;
        }
        records_.Violation(Now(), "ESP32 parameter frame " + HexBytes(data));
        return;
    case 0x90: {
        std::vector<uint8_t> reply(config_.ifbVersion.begin(), config_.ifbVersion.end());
        reply.resize(9, ' ');
        reply.insert(reply.begin(), 0x90);
        answer(reply, "IFB ROM version");
        return;
    }
    default:
        status = '1';
        answer({}, "unknown interface-board command");
        return;
    }
}

// The firmware runs only if it is intact and the board, when there is one, is not in UART mode 2.
// Either program starts from its reset state.
void SimulatedModule::RestartMcu(uint32_t delayMs) {
    bool toLoader = !firmwareIntact_ || (config_.ifbPresent && ifbUartMode_ == 2);
    mcu_ = toLoader ? Mcu::Loader : Mcu::Firmware;
    if (toLoader)
        loader_.Reset();
    else
        reader_.PowerUp();
    frame_.clear();
    // The delay begins when the reply under way has ended, and a longer deaf time already set is
    // kept.
    deafUntil_ = std::max(deafUntil_, std::max(Now(), busyUntilUs_ / 1000) + delayMs);
    records_.Note(Now(), toLoader ? "microcontroller restarts into the boot loader"
                                  : "microcontroller restarts into the reader firmware");
}

void SimulatedModule::PowerCycle() {
    records_.powerCycles++;
    records_.Note(Now(), "power cycle");
    leftLoaderSincePowerUp_ = false;
    // Both deadlines are reset first because RestartMcu only extends them; an old delay would
    // otherwise outlive the loss of power.
    busyUntilUs_ = NowUs();
    deafUntil_ = 0;
    RestartMcu(config_.timing.firmwareBoot);
}

// While the power is off, HostBytes logs input as lost and Reply sends nothing. A second call has
// no effect.
void SimulatedModule::PowerOff() {
    if (!powered_)
        return;
    powered_ = false;
    records_.Note(Now(), "power off");
    frame_.clear();
}

void SimulatedModule::PowerOn() {
    if (powered_)
        return;
    powered_ = true;
    // Switching on is therefore counted in powerCycles as well.
    PowerCycle();
}

void SimulatedModule::HostClosed() {
    records_.Note(Now(), "host closed the port");
    frame_.clear();
}

// Leaving the loader is not enough to clear this; it stays true until PowerCycle resets the flag.
bool SimulatedModule::PowerCycleExpected() const {
    return mcu_ == Mcu::Loader || leftLoaderSincePowerUp_;
}

void SimulatedModule::Reply(std::vector<uint8_t> bytes, uint32_t deviceMs,
                            const std::string& meaning, ReplyShape shape, const Fault* fault) {
    uint64_t now = Now();
    if (!powered_) {
        records_.Note(now, "no reply, switched off: " + meaning);
        return;
    }
    std::string note = meaning;
    if (fault != nullptr) {
        switch (fault->kind) {
        case FaultKind::Silence:
            // A withheld reply returns before the timing below, so it costs neither device nor
            // wire time.
            records_.Note(now, "reply withheld (fault): " + meaning);
            return;
        case FaultKind::CorruptSum:
            // A reader frame ends with SUM and CR, so its sum is the last byte but one; in the
            // short form it is the last. There 0x35 turns into 0x6F.
            if (shape == ReplyShape::SumLast)
                bytes.back() ^= 0x5A;
            else if (shape == ReplyShape::ReaderFrame && bytes.size() >= 2)
                bytes[bytes.size() - 2] ^= 0x5A;
            note += " (checksum spoiled)";
            break;
        case FaultKind::Truncate:
            // A cut longer than the reply leaves it empty; it is then still recorded, but nothing
            // is sent.
            bytes.resize(bytes.size() - std::min<size_t>(bytes.size(), fault->arg));
            note += " (truncated)";
            break;
        default:
            break;
        }
    }
    // Sent at the module's own speed: a host that has moved to another does not hear it.
    const int speed = ListeningSpeed();
    note += " at " + std::to_string(speed);
    if (config_.lineMaxBaud > 0 && speed > config_.lineMaxBaud) {
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(~byte);
        note += ", garbled by the line";
    }
    // Work begins when the input is in and the previous reply is out, so replies queue up. With
    // input done at 5000 us, busy until 8000 and 2 ms of work, ten bytes at 19200 start at 10000
    // and are due at 15209.
    const uint64_t start = std::max(inputDoneAtUs_, busyUntilUs_) + uint64_t{deviceMs} * 1000;
    const uint64_t due = start + WireUs(bytes.size(), speed);
    records_.deviceMs += deviceMs;
    AddWire(WireUs(bytes.size(), speed));
    busyUntilUs_ = due;
    // The transcript time is rounded up to the millisecond, 15209 us to 16, and the bytes are
    // shown as they leave, with faults applied.
    records_.transcript.push_back({(due + 999) / 1000, Direction::DeviceToHost, bytes, note});
    if (link_ != nullptr && !bytes.empty())
        link_->SendToHostUs(bytes, due, speed);
}

} // namespace vx7sim
