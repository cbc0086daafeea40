/*
 * Runs the host side of a request-and-reply serial link. CommX1RxChar copies arriving bytes into a
 * ring, and callers take them out with RxGetByte once WaitForRx or WaitUntil finds enough of them.
 * These waits poll and pump messages, so the port's events can run in between. A request sent with
 * clearFirst resets both ring indexes, so its reply is counted from zero.
 */
#include "link/FlashWrRXCont.h"

#include "settings/DeviceProfile.h"

#include <charconv>

TFlashWrRXCont::TFlashWrRXCont(std::unique_ptr<TComPort> port, ClockPump& clock, UiCallbacks& ui,
                               LogSink* memo, const TEnvSettings& settings)
    : CommX1(std::move(port)), Clock(clock), Ui(ui), Memo(memo), EnvSettings(settings) {
    // The component's stored defaults, before the settings are applied.
    CommX1->SetPort("COM1");
    CommX1->SetBaudRate(9600);
    CommX1->SetParity(TParityBits::None);
    CommX1->SetFlowControl(TFlowControl::None);
    CommX1->OnRxChar = [this](int count) { CommX1RxChar(count); };
    CommX1->OnError = [this](unsigned errors) { CommX1Error(errors); };

    SetDeviceProfile(EnvSettings.fCPUType, EnvSettings.fROMSize);
    ReaderReady = false;
    RewriteMode = false;
    fDispDebugInfo = false;
    fDispTxInfo = true;
    fDispRecInfo = true;
    PrepareImageBuffer(ImageBuffer);
    if (EnvSettings.Port == 0)
        EnvSettings.Port = 1;
    ApplyPortSettings();
}

TFlashWrRXCont::~TFlashWrRXCont() {
    // Both handlers capture this, so they are detached before Close and no event raised while
    // closing can reach the controller.
    CommX1->OnRxChar = nullptr;
    CommX1->OnError = nullptr;
    try {
        CommX1->Close();
    } catch (const EComPort&) {
        // Going away: nothing left to report to.
    }
}

void TFlashWrRXCont::ApplyPortSettings() {
    CommX1->SetPort(PortNameOfNumber(EnvSettings.Port));
    CommX1->SetBaudRate(EnvSettings.BaudRate);
    ApplyLineSettings();
}

bool TFlashWrRXCont::OpenPort(uint8_t portNumber) {
    if (CommX1->Connected()) {
        try {
            CommX1->Close();
        } catch (const EComPort&) {
            // A port that will not close keeps its handle; only its name changes below.
        }
    }
    std::string name = PortNameOfNumber(portNumber);
    SpeedBeforeSwitch = 0; // a new line, at the speed the caller set
    try {
        RxClear();
        CommX1->SetPort(name);
        if (!CommX1->Connected()) {
            CommX1->Open();
            CommX1->SetRTS(true);
            CommX1->SetDTR(true);
        }
    } catch (const EComPort& error) {
        std::string message =
            name + "がオープン出来ません!!\n\n  ポートを及びパラメータ設定を再確認してください。";
        if (std::string advice = OpenFailureAdvice(name, error); !advice.empty())
            message += "\n" + advice;
        Ui.ShowMessage(message);
        return false;
    }
    return CommX1->Connected();
}

void TFlashWrRXCont::ClosePort() {
    EndSpeedSwitch();
    try {
        if (CommX1->Connected())
            CommX1->Close();
    } catch (const EComPort&) {
        // Closing is best effort.
    }
}

// Returns 0 for a closed port as well as for a failed write; clearFirst empties the ring in either
// case.
int TFlashWrRXCont::SendBytes(const uint8_t* bytes, int count, bool clearFirst) {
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

int TFlashWrRXCont::RxCount() const {
    // Adding the size keeps the difference from going negative after a wrap: write index 5 and
    // read index 16380 give (5 - 16380 + 16384) % 16384 = 9. Equal indexes mean empty, so at most
    // 16383 unread bytes can be counted.
    return (RxWriteIndex - RxReadIndex + kRxBufferSize) % kRxBufferSize;
}

// The caller makes sure that RxCount() is above zero first.
uint8_t TFlashWrRXCont::RxGetByte() {
    uint8_t byte = RxBuffer[static_cast<size_t>(RxReadIndex)];
    RxReadIndex = (RxReadIndex + 1) % kRxBufferSize;
    return byte;
}

void TFlashWrRXCont::RxClear() {
    RxWriteIndex = 0;
    RxReadIndex = 0;
}

void TFlashWrRXCont::StartTimeout() {
    TimeoutStart = Clock.GetTickCount();
}

bool TFlashWrRXCont::TimedOut(uint32_t ms) {
    // The unsigned difference survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x00000010
    // it is 0x20, or 32 ms.
    uint32_t elapsed = Clock.GetTickCount() - TimeoutStart; // modulo 2^32
    return elapsed >= ms;
}

void TFlashWrRXCont::AddLog(const std::string& text, bool force) {
    WriteLogLine(Memo, fDispDebugInfo, text, force);
}

std::string TFlashWrRXCont::PortNameOfNumber(int n) {
    return "COM" + std::to_string(n);
}

int TFlashWrRXCont::PortNumberOfName(const std::string& name) {
    // The first three characters are skipped without being compared with "COM"; a name no longer
    // than that leaves no digits and ends in the exception below.
    std::string digits = name.size() > 3 ? name.substr(3) : std::string();
    int value = 0;
    const char* first = digits.data();
    const char* last = first + digits.size();
    // std::from_chars accepts no leading plus sign, so one is stepped over.
    if (first != last && *first == '+')
        ++first;
    auto [end, ec] = std::from_chars(first, last, value);
    // The whole rest must be a number: "COM12" gives 12, while "COM3x" stops at the x and throws,
    // as does a value too large for int.
    if (digits.empty() || ec != std::errc() || end != last)
        throw EConvertError("'" + digits + "' is not a valid integer value");
    return value;
}

void TFlashWrRXCont::CommX1RxChar(int count) {
    if (count <= 0)
        return;
    std::vector<uint8_t> received(static_cast<size_t>(count));
    int taken = CommX1->Read(received.data(), count);
    // Read may deliver fewer bytes than announced, so only those really taken go into the ring and
    // the trace.
    received.resize(static_cast<size_t>(taken > 0 ? taken : 0));
    for (uint8_t byte : received) {
        RxBuffer[static_cast<size_t>(RxWriteIndex)] = byte;
        RxWriteIndex = (RxWriteIndex + 1) % kRxBufferSize;
    }
    if (fDispRecInfo && !received.empty())
        AddLog(HexTrace("RX: ", received.data(), received.size()));
}

void TFlashWrRXCont::CommX1Error(unsigned errors) {
    if (fDispDebugInfo)
        AddLog(ComErrorsToStr(errors));
}

bool TFlashWrRXCont::WaitForRx(int threshold, uint32_t limitMs) {
    return WaitUntil([this, threshold] { return RxCount() >= threshold; }, limitMs);
}

bool TFlashWrRXCont::WaitUntil(const std::function<bool()>& ready, uint32_t limitMs,
                               bool restartTimeout) {
    // A counter rather than a flag, because a handler run by ProcessMessages may start a nested
    // wait. The destructor restores it on every way out, exceptions included.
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
        // Tested before the time-out, so a reply that arrives in the last cycle still counts, and
        // even a limit of 0 gets one poll.
        if (ready())
            return true;
        Clock.ProcessMessages();
        if (TimedOut(limitMs)) {
            // Adds the nominal limit, not the measured time.
            ExpiredTimeoutMs += limitMs;
            return false;
        }
    }
}
