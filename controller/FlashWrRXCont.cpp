#include "controller/FlashWrRXCont.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace {

// Whether this is the first time the process says text of port: the adapter's latency is
// said once per port, not at every open (a station opens each port many times).
bool FirstTimeSaid(const std::string& port, const std::string& text) {
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::string>> said;
    std::lock_guard<std::mutex> lock(mutex);
    return said.emplace(port, text).second;
}

} // namespace

TFlashWrRXCont::TFlashWrRXCont(std::unique_ptr<TComPort> port, ClockPump& clock, UiCallbacks& ui,
                               LogSink* memo, const TEnvSettings& settings)
    : ui_(ui), envSettings_(settings), link_(std::move(port), clock, memo),
      image_(profile_, ui, memo, link_.fDispDebugInfo), reader_(link_),
      boot_(link_, profile_, envSettings_, image_, ui) {
    // The component's stored defaults, before the settings are applied.
    TComPort& line = *link_.CommX1;
    line.SetPort("COM1");
    line.SetBaudRate(9600);
    line.SetParity(TParityBits::None);
    line.SetFlowControl(TFlowControl::None);

    SetDeviceProfile(envSettings_.fCPUType, envSettings_.fROMSize);
    image_.PrepareImageBuffer(image_.ImageBuffer);
    if (envSettings_.Port == 0)
        envSettings_.Port = 1;
    ApplyPortSettings();
}

TFlashWrRXCont::~TFlashWrRXCont() = default;

void TFlashWrRXCont::ApplyPortSettings() {
    link_.CommX1->SetPort(TSerialLink::PortNameOfNumber(envSettings_.Port));
    link_.CommX1->SetBaudRate(envSettings_.BaudRate);
    ApplyLineSettings();
}

bool TFlashWrRXCont::OpenPort(uint8_t portNumber) {
    if (link_.CommX1->Connected()) {
        try {
            link_.CommX1->Close();
        } catch (const EComPort&) {
            // A port that will not close keeps its handle; only its name changes below.
        }
    }
    std::string name = TSerialLink::PortNameOfNumber(portNumber);
    boot_.SpeedBeforeSwitch = 0; // a new line, at the speed the caller set
    try {
        link_.RxClear();
        link_.CommX1->SetPort(name);
        if (!link_.CommX1->Connected()) {
            link_.CommX1->Open();
            link_.CommX1->SetRTS(true);
            link_.CommX1->SetDTR(true);
        }
    } catch (const EComPort& error) {
        // The system's own reason, for whoever looks with the debug display on.
        link_.AddLog(error.what());
        std::string message =
            name + "がオープン出来ません!!\n\n  ポートを及びパラメータ設定を再確認してください。";
        if (std::string advice = OpenFailureAdvice(name, error); !advice.empty())
            message += "\n" + advice;
        ui_.ShowMessage(message);
        return false;
    }
    if (!link_.CommX1->Connected())
        return false;
    SayLatency(name);
    return true;
}

void TFlashWrRXCont::SayLatency(const std::string& port) {
    const TPortLatency latency = link_.CommX1->Latency();
    auto say = [&](const std::string& text, bool force) {
        if (FirstTimeSaid(port, text))
            link_.AddLog(port + ": " + text, force);
    };
    if (latency.lowLatencyAsked)
        say(latency.lowLatencyTaken ? "ドライバに低遅延を指定しました"
                                    : "ドライバは低遅延の指定を受け付けません",
            false);
    if (latency.timerMs < 0)
        return;
    const std::string ms = std::to_string(latency.timerMs);
    say("USB変換アダプタの待ち時間 " + ms + " ms", false);
    // Every page and every erased block waits for a one-byte answer: a long timer
    // nearly doubles a fast update.
    if (latency.timerMs > 2)
        say("USB変換アダプタの待ち時間 (Latency Timer) が " + ms + " ms です。短い応答ごとに最大 " +
                ms + " ms 待つため、書き込みが遅くなります。1 ms にすると速くなります: " +
                latency.timerSetting,
            true);
}

void TFlashWrRXCont::ClosePort() {
    boot_.EndSpeedSwitch();
    try {
        if (link_.CommX1->Connected())
            link_.CommX1->Close();
    } catch (const EComPort&) {
        // Closing is best effort.
    }
}

uint8_t TFlashWrRXCont::PortNumber() const {
    return static_cast<uint8_t>(TSerialLink::PortNumberOfName(PortName()));
}

bool TFlashWrRXCont::ReopenAt(int rate) {
    SetLineRate(rate);
    return OpenPort(PortNumber());
}

void TFlashWrRXCont::SetDeviceProfile(int32_t cpuType, int32_t romSizeIndex) {
    envSettings_.fCPUType = cpuType;
    envSettings_.fROMSize = romSizeIndex;
    profile_ = DeviceProfileFor(cpuType, romSizeIndex);
}

void TFlashWrRXCont::SettleUntilReady(uint32_t limitMs) {
    // A module being recovered may run its boot loader, which a reader frame would confuse.
    if (!fastWait_ || rewriteMode_) {
        link_.Clock.Sleep(limitMs);
        return;
    }
    constexpr uint32_t kAskEveryMs = 100; // a model-name answer takes under 30 ms at 9600
    const uint32_t started = link_.Clock.GetTickCount();
    // Nothing is asked while a restarted module may be waking: it could hear a question
    // without its start. The first question after that is normally answered at once; one
    // answered only after others went unheard shows how long this module sleeps.
    link_.Clock.Sleep(std::min(link_.UntilFarEndListens(), limitMs));
    bool unheard = false;
    for (;;) {
        const uint32_t elapsed = link_.Clock.GetTickCount() - started;
        if (elapsed >= limitMs)
            return;
        const uint32_t wait = std::min(kAskEveryMs, limitMs - elapsed);
        if (!link_.CommX1->Connected()) {
            link_.Clock.Sleep(wait);
            continue;
        }
        const uint32_t asked = link_.Clock.GetTickCount();
        const uint32_t sinceRestart = link_.SinceFarEndRestart();
        if (reader_.ReadModelName(false, wait)) {
            if (unheard && link_.FarEndMayBeRestarting())
                link_.FarEndWokeWithin(sinceRestart);
            link_.FarEndListens();
            link_.RxClear();
            return;
        }
        unheard = true;
        // A question lost to a deaf module ends at once: the next waits its turn.
        const uint32_t spent = link_.Clock.GetTickCount() - asked;
        if (spent < wait)
            link_.Clock.Sleep(wait - spent);
    }
}

bool TFlashWrRXCont::EnterProgramMode() {
    link_.RxClear();
    const SecretBytes* code = product_.Value(ProductConfiguration::Key::ProgramModeAccessCode);
    if (code == nullptr) {
        link_.AddLog("NG: " + product_.Problem(ProductConfiguration::Key::ProgramModeAccessCode),
                     true);
        return false;
    }
    return reader_.EnterProgramMode(*code);
}

bool TFlashWrRXCont::CheckIdCodeFromConfig(ProductConfiguration::Key key) {
    const SecretBytes* code = product_.Value(key);
    if (code == nullptr || code->size() != 16) {
        link_.AddLog("NG: " + product_.Problem(key), true);
        return false;
    }
    return boot_.CheckIdCode(code->data());
}

bool TFlashWrRXCont::PassIdCodeCheck(bool fCpuProg) {
    uint8_t status = 0;
    bool ok = boot_.EnterProgramEraseState(status);
    if (ok && status == 0x16) {
        using Key = ProductConfiguration::Key;
        Key first = fCpuProg ? Key::IdCodeA : Key::IdCodeB;
        Key second = fCpuProg ? Key::IdCodeB : Key::IdCodeA;
        ok = CheckIdCodeFromConfig(first);
        if (!ok)
            ok = CheckIdCodeFromConfig(second);
    }
    if (!ok)
        link_.AddLog("NG: ID コードチェック");
    return ok;
}
