#include "app/MainWindowState.h"

#include "paths/Utf8Paths.h"

#include <filesystem>

namespace {
constexpr const char* kDropRefusedWhileBusy =
    "NG: Read ROM Data (処理中のため、ドロップされたファイルは読み込みません)";
}

MainWindowState::MainWindowState(Environment environment)
    : clock_(environment.clock), ui_(environment.ui), memo_(environment.memo) {
    controller_ =
        std::make_unique<TFlashWrRXCont>(std::move(environment.port), clock_, ui_, memo_, env_);
    ApplyDisplayFlags();
    controller_->SetProductConfiguration(
        ProductConfiguration::LoadFile(environment.productConfigPath));
    controller_->LoadEmbeddedImage();
    controller_->Reader().OpMode = &opMode_;
    controller_->ReportDiscoveryTo({[this](const TEnvSettings& found) { env_ = found; },
                                    [this](bool answers) { ifbFound_ = answers; }});
    controller_->SetPortSource(std::move(environment.portSource));
}

MainWindowState::~MainWindowState() = default;

void MainWindowState::AddLog(const std::string& text, bool force) {
    WriteLogLine(memo_, settings_.fDispDebugInfo, text, force);
}

void MainWindowState::MnClearClick() {
    // Like F9: a running command's lines stay where the user can read them.
    if (memo_ != nullptr && !Busy())
        memo_->Clear();
}

void MainWindowState::ApplySettings(const TEnvSettings& env, const TMainSettings& settings) {
    env_ = env;
    settings_ = settings;
    if (!controller_)
        return;
    ApplyDisplayFlags();
    controller_->SetEnvSettings(env_);
    controller_->SetDeviceProfile(env_.fCPUType, env_.fROMSize);
}

void MainWindowState::ApplyDisplayFlags() {
    controller_->SetDebugDisplay(settings_.fDispDebugInfo);
    controller_->SetTxDisplay(settings_.fDispTxInfo);
    controller_->SetRxDisplay(settings_.fDispRecInfo);
    controller_->SetFastWait(settings_.fFastWait);
}

void MainWindowState::ChangeSettings(
    const std::function<void(TEnvSettings&, TMainSettings&)>& change) {
    TEnvSettings env = env_;
    TMainSettings settings = settings_;
    change(env, settings);
    ApplySettings(env, settings);
}

bool MainWindowState::ChangePlan(const std::function<void(UpdatePlan&)>& change) {
    UpdatePlan plan = plan_;
    change(plan);
    return SetPlan(std::move(plan));
}

bool MainWindowState::SetPlan(UpdatePlan plan) {
    if (updateRunning_)
        return false;
    plan_ = std::move(plan);
    return true;
}

MainWindowState::OperationScope::OperationScope(MainWindowState& state) : state_(state) {
    ++state_.operationDepth_;
}

MainWindowState::OperationScope::~OperationScope() {
    if (--state_.operationDepth_ == 0 && state_.closePending_ && state_.onDeferredClose_)
        state_.onDeferredClose_();
}

bool MainWindowState::Busy() const {
    return operationDepth_ > 0 || (controller_ && controller_->IsWaiting());
}

bool MainWindowState::CloseQuery() {
    if (Busy()) {
        closePending_ = true;
        return false;
    }
    closePending_ = false;
    controller_.reset();
    return true;
}

bool MainWindowState::StartupDiscovery() {
    OperationScope command(*this);
    std::optional<UnitStart> start = FlashWrRXCont()->AskForStart();
    if (!start)
        return false;
    StartUnit(*start);
    return true;
}

void MainWindowState::StartUnit(const UnitStart& start) {
    OperationScope command(*this);
    FlashWrRXCont()->ReportDiscoveryResult(FlashWrRXCont()->FindReaderFrom(start));
}

void MainWindowState::MnSetCOMPortClick() {
    OperationScope command(*this);
    TFlashWrRXCont& c = *FlashWrRXCont();
    TEnumCom ports(c.PortSource());
    ports.Enumerate();
    std::vector<std::string> names;
    for (size_t i = 0; i < ports.Count(); ++i)
        names.push_back(ports.Item(i).Name);
    std::optional<std::string> chosen = ui_.ShowPortSetDialog(c.PortName(), names);
    if (!chosen || *chosen == c.PortName())
        return;
    bool ok = false;
    try {
        ok = c.OpenPort(static_cast<uint8_t>(TSerialLink::PortNumberOfName(*chosen)));
    } catch (const EConvertError&) {
        ok = false; // not a port name: nothing was opened
    }
    std::string line = "Open " + c.PortName() + (ok ? " : OK" : " : NG");
    if (ok) {
        env_.Port = c.PortNumber();
        c.SetEnvSettings(env_);
    }
    AddLog(line);
}

bool MainWindowState::WMDropFiles(const std::vector<std::string>& files) {
    if (FlashWrRXCont() == nullptr)
        return false;
    // The running command may be writing this very buffer to the module.
    if (Busy()) {
        if (!files.empty())
            AddLog(kDropRefusedWhileBusy, true);
        return false;
    }
    const std::string dropped = files.empty() ? std::string() : files.front();
    if (dropped.empty())
        return false;
    OperationScope command(*this);
    bool loaded = FlashWrRXCont()->LoadProgramFile(dropped);
    AddLog(loaded ? "OK: Read ROM Data" : "NG: Read ROM Data", true);
    if (loaded) {
        std::error_code error;
        auto path = std::filesystem::absolute(PathFromUtf8(dropped), error);
        imageSource_ = error ? dropped : Utf8FromPath(path);
    }
    return loaded;
}
