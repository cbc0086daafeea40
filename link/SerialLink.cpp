#include "link/SerialLink.h"

#include <algorithm>
#include <charconv>

TSerialLink::TSerialLink(std::unique_ptr<TComPort> port, ClockPump& clock, LogSink* memo)
    : CommX1(std::move(port)), Clock(clock), Memo(memo) {
    CommX1->OnRxChar = [this](int count) { CommX1RxChar(count); };
    CommX1->OnError = [this](unsigned errors) { CommX1Error(errors); };
}

TSerialLink::~TSerialLink() {
    CommX1->OnRxChar = nullptr;
    CommX1->OnError = nullptr;
    try {
        CommX1->Close();
    } catch (const EComPort&) {
        // Going away: nothing left to report to.
    }
}

int TSerialLink::SendBytes(const uint8_t* bytes, int count, bool clearFirst) {
    if (clearFirst)
        RxClear();
    if (!CommX1->Connected())
        return 0;
    int written = 0;
    try {
        written = CommX1->Write(bytes, count);
    } catch (const EComPort&) {
        // A failed write is no reply: the caller's wait ends by its time-out.
        return 0;
    }
    if (fDispTxInfo)
        AddLog(HexTrace("TX: ", bytes, static_cast<size_t>(count)));
    return written;
}

int TSerialLink::RxCount() const {
    return (RxWriteIndex - RxReadIndex + kRxBufferSize) % kRxBufferSize;
}

uint8_t TSerialLink::RxGetByte() {
    uint8_t byte = RxBuffer[static_cast<size_t>(RxReadIndex)];
    RxReadIndex = (RxReadIndex + 1) % kRxBufferSize;
    return byte;
}

void TSerialLink::RxClear() {
    RxWriteIndex = 0;
    RxReadIndex = 0;
}

void TSerialLink::FarEndRestarts() {
    farEndRestarting_ = true;
    farEndRestartedAt_ = Clock.GetTickCount();
}

uint32_t TSerialLink::SinceFarEndRestart() {
    return farEndRestarting_ ? Clock.GetTickCount() - farEndRestartedAt_ : 0;
}

void TSerialLink::FarEndWokeWithin(uint32_t ms) {
    wakeSeenMs_ = std::max(wakeSeenMs_, std::max<uint32_t>(ms, 1));
}

uint32_t TSerialLink::QuietAfterRestartMs() const {
    return wakeSeenMs_ == 0 ? kFarEndWakeMs : wakeSeenMs_ + kFarEndWakeMarginMs;
}

uint32_t TSerialLink::UntilFarEndListens() {
    if (!farEndRestarting_)
        return 0;
    const uint32_t since = Clock.GetTickCount() - farEndRestartedAt_;
    const uint32_t quiet = QuietAfterRestartMs();
    return since >= quiet ? 0 : quiet - since;
}

void TSerialLink::StartTimeout() {
    TimeoutStart = Clock.GetTickCount();
}

bool TSerialLink::TimedOut(uint32_t ms) {
    uint32_t elapsed = Clock.GetTickCount() - TimeoutStart; // modulo 2^32
    return elapsed >= ms;
}

void TSerialLink::AddLog(const std::string& text, bool force) {
    WriteLogLine(Memo, fDispDebugInfo, text, force);
}

std::string TSerialLink::PortNameOfNumber(int n) {
    return "COM" + std::to_string(n);
}

int TSerialLink::PortNumberOfName(const std::string& name) {
    std::string digits = name.size() > 3 ? name.substr(3) : std::string();
    int value = 0;
    const char* first = digits.data();
    const char* last = first + digits.size();
    if (first != last && *first == '+')
        ++first;
    auto [end, ec] = std::from_chars(first, last, value);
    if (digits.empty() || ec != std::errc() || end != last)
        throw EConvertError("'" + digits + "' is not a valid integer value");
    return value;
}

void TSerialLink::CommX1RxChar(int count) {
    if (count <= 0)
        return;
    std::vector<uint8_t> received(static_cast<size_t>(count));
    int taken = CommX1->Read(received.data(), count);
    received.resize(static_cast<size_t>(taken > 0 ? taken : 0));
    for (uint8_t byte : received) {
        RxBuffer[static_cast<size_t>(RxWriteIndex)] = byte;
        RxWriteIndex = (RxWriteIndex + 1) % kRxBufferSize;
    }
    if (fDispRecInfo && !received.empty())
        AddLog(HexTrace("RX: ", received.data(), received.size()));
}

void TSerialLink::CommX1Error(unsigned errors) {
    if (fDispDebugInfo)
        AddLog(ComErrorsToStr(errors));
}

bool TSerialLink::WaitForRx(int threshold, uint32_t limitMs) {
    return WaitUntil([this, threshold] { return RxCount() >= threshold; }, limitMs);
}

bool TSerialLink::WaitUntil(const std::function<bool()>& ready, uint32_t limitMs,
                            bool restartTimeout) {
    struct DepthGuard {
        int& depth;
        explicit DepthGuard(int& d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    } guard(waitDepth_);

    if (restartTimeout)
        StartTimeout();
    for (;;) {
        Clock.ProcessMessages();
        CommX1->PauseForInput(Clock, kPollIntervalMs);
        if (ready())
            return true;
        Clock.ProcessMessages();
        if (TimedOut(limitMs)) {
            ExpiredTimeoutMs += limitMs;
            return false;
        }
    }
}

uint8_t TSerialLink::RxPeek(int offset) const {
    return RxBuffer[static_cast<size_t>((RxReadIndex + offset) % kRxBufferSize)];
}

void TSerialLink::SkipRx(int count) {
    for (int i = 0; i < count; ++i)
        RxGetByte();
}

std::vector<uint8_t> TSerialLink::TakeRx(int count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    for (auto& byte : bytes)
        byte = RxGetByte();
    return bytes;
}
