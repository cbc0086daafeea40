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
    : ui_(ui), envSettings_(settings), Link(std::move(port), clock, memo),
      Image(Profile, ui, memo, Link.fDispDebugInfo), Reader(Link),
      Boot(Link, Profile, envSettings_, Image, ui) {
    // The component's stored defaults, before the settings are applied.
    TComPort& line = *Link.CommX1;
    line.SetPort("COM1");
    line.SetBaudRate(9600);
    line.SetParity(TParityBits::None);
    line.SetFlowControl(TFlowControl::None);

    SetDeviceProfile(envSettings_.fCPUType, envSettings_.fROMSize);
    Image.PrepareImageBuffer(Image.ImageBuffer);
    if (envSettings_.Port == 0)
        envSettings_.Port = 1;
    ApplyPortSettings();
}

TFlashWrRXCont::~TFlashWrRXCont() = default;

void TFlashWrRXCont::ApplyPortSettings() {
    Link.CommX1->SetPort(TSerialLink::PortNameOfNumber(envSettings_.Port));
    Link.CommX1->SetBaudRate(envSettings_.BaudRate);
    ApplyLineSettings();
}

bool TFlashWrRXCont::OpenPort(uint8_t portNumber) {
    if (Link.CommX1->Connected()) {
        try {
            Link.CommX1->Close();
        } catch (const EComPort&) {
            // A port that will not close keeps its handle; only its name changes below.
        }
    }
    std::string name = TSerialLink::PortNameOfNumber(portNumber);
    Boot.SpeedBeforeSwitch = 0; // a new line, at the speed the caller set
    try {
        Link.RxClear();
        Link.CommX1->SetPort(name);
        if (!Link.CommX1->Connected()) {
            Link.CommX1->Open();
            Link.CommX1->SetRTS(true);
            Link.CommX1->SetDTR(true);
        }
    } catch (const EComPort& error) {
        // The system's own reason, for whoever looks with the debug display on.
        Link.AddLog(error.what());
        std::string message =
            name + "がオープン出来ません!!\n\n  ポートを及びパラメータ設定を再確認してください。";
        if (std::string advice = OpenFailureAdvice(name, error); !advice.empty())
            message += "\n" + advice;
        ui_.ShowMessage(message);
        return false;
    }
    if (!Link.CommX1->Connected())
        return false;
    SayLatency(name);
    return true;
}

void TFlashWrRXCont::SayLatency(const std::string& port) {
    const TPortLatency latency = Link.CommX1->Latency();
    auto say = [&](const std::string& text, bool force) {
        if (FirstTimeSaid(port, text))
            Link.AddLog(port + ": " + text, force);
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
    Boot.EndSpeedSwitch();
    try {
        if (Link.CommX1->Connected())
            Link.CommX1->Close();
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
    Profile = DeviceProfileFor(cpuType, romSizeIndex);
}

void TFlashWrRXCont::SettleUntilReady(uint32_t limitMs) {
    // A module being recovered may run its boot loader, which a reader frame would confuse.
    if (!fastWait_ || rewriteMode_) {
        Link.Clock.Sleep(limitMs);
        return;
    }
    constexpr uint32_t kAskEveryMs = 100; // a model-name answer takes under 30 ms at 9600
    const uint32_t started = Link.Clock.GetTickCount();
    // Nothing is asked while a restarted module may be waking: it could hear a question
    // without its start. The first question after that is normally answered at once.
    Link.Clock.Sleep(std::min(Link.UntilFarEndListens(), limitMs));
    for (;;) {
        const uint32_t elapsed = Link.Clock.GetTickCount() - started;
        if (elapsed >= limitMs)
            return;
        const uint32_t wait = std::min(kAskEveryMs, limitMs - elapsed);
        if (!Link.CommX1->Connected()) {
            Link.Clock.Sleep(wait);
            continue;
        }
        const uint32_t asked = Link.Clock.GetTickCount();
        if (Reader.ReadModelName(false, wait)) {
            Link.FarEndListens();
            Link.RxClear();
            return;
        }
        // A question lost to a deaf module ends at once: the next waits its turn.
        const uint32_t spent = Link.Clock.GetTickCount() - asked;
        if (spent < wait)
            Link.Clock.Sleep(wait - spent);
    }
}

bool TFlashWrRXCont::EnterProgramMode() {
    Link.RxClear();
    const SecretBytes* code = Product.Value(ProductConfiguration::Key::ProgramModeAccessCode);
    if (code == nullptr) {
        Link.AddLog("NG: " + Product.Problem(ProductConfiguration::Key::ProgramModeAccessCode),
                    true);
        return false;
    }
    return Reader.EnterProgramMode(*code);
}

bool TFlashWrRXCont::CheckIdCodeFromConfig(ProductConfiguration::Key key) {
    const SecretBytes* code = Product.Value(key);
    if (code == nullptr || code->size() != 16) {
        Link.AddLog("NG: " + Product.Problem(key), true);
        return false;
    }
    return Boot.CheckIdCode(code->data());
}

bool TFlashWrRXCont::PassIdCodeCheck(bool fCpuProg) {
    uint8_t status = 0;
    bool ok = Boot.EnterProgramEraseState(status);
    if (ok && status == 0x16) {
        using Key = ProductConfiguration::Key;
        Key first = fCpuProg ? Key::IdCodeA : Key::IdCodeB;
        Key second = fCpuProg ? Key::IdCodeB : Key::IdCodeA;
        ok = CheckIdCodeFromConfig(first);
        if (!ok)
            ok = CheckIdCodeFromConfig(second);
    }
    if (!ok)
        Link.AddLog("NG: ID コードチェック");
    return ok;
}
