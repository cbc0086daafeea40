#include "app/MainWindowState.h"

#include "paths/Utf8Paths.h"

#include <filesystem>

namespace {
constexpr const char* kDropRefusedWhileBusy =
    "NG: Read ROM Data (処理中のため、ドロップされたファイルは読み込みません)";
}

MainWindowState::MainWindowState(Environment environment)
    : Clock(environment.clock), Ui(environment.ui), Memo(environment.memo) {
    EnvSettings = TEnvSettings{};
    Settings = TMainSettings{};
    controller_ =
        std::make_unique<TFlashWrRXCont>(std::move(environment.port), Clock, Ui, Memo, EnvSettings);
    CopyDisplayFlagsToController();
    controller_->Product = ProductConfiguration::LoadFile(environment.productConfigPath);
    controller_->Image.LoadEmbeddedImage();
    OpMode = ReaderOperationMode{};
    controller_->Reader.OpMode = &OpMode;
    controller_->WindowSettings = &EnvSettings;
    controller_->WindowIfbFound = &IfbFound;
    controller_->PortSource = std::move(environment.portSource);
}

MainWindowState::~MainWindowState() = default;

void MainWindowState::AddLog(const std::string& text, bool force) {
    WriteLogLine(Memo, Settings.fDispDebugInfo, text, force);
}

void MainWindowState::MnClearClick() {
    // Like F9: a running command's lines stay where the user can read them.
    if (Memo != nullptr && !Busy())
        Memo->Clear();
}

void MainWindowState::CopyDisplayFlagsToController() {
    if (!controller_)
        return;
    controller_->Link.fDispDebugInfo = Settings.fDispDebugInfo;
    controller_->Link.fDispTxInfo = Settings.fDispTxInfo;
    controller_->Link.fDispRecInfo = Settings.fDispRecInfo;
    controller_->FastWait = Settings.fFastWait;
}

MainWindowState::OperationScope::OperationScope(MainWindowState& state) : state_(state) {
    ++state_.operationDepth_;
}

MainWindowState::OperationScope::~OperationScope() {
    if (--state_.operationDepth_ == 0 && state_.closePending_ && state_.OnDeferredClose)
        state_.OnDeferredClose();
}

bool MainWindowState::Busy() const {
    return operationDepth_ > 0 || (controller_ && controller_->Link.IsWaiting());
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
    TEnumCom ports(c.PortSource);
    ports.Enumerate();
    std::vector<std::string> names;
    for (size_t i = 0; i < ports.Count(); ++i)
        names.push_back(ports.Item(i).Name);
    std::optional<std::string> chosen = Ui.ShowPortSetDialog(c.Link.CommX1->Port(), names);
    if (!chosen || *chosen == c.Link.CommX1->Port())
        return;
    bool ok = false;
    try {
        ok = c.OpenPort(static_cast<uint8_t>(TSerialLink::PortNumberOfName(*chosen)));
    } catch (const EConvertError&) {
        ok = false; // not a port name: nothing was opened
    }
    std::string line = "Open " + c.Link.CommX1->Port() + (ok ? " : OK" : " : NG");
    if (ok) {
        EnvSettings.Port = TSerialLink::PortNumberOfName(c.Link.CommX1->Port());
        c.EnvSettings = EnvSettings;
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
    DroppedFileName = files.empty() ? std::string() : files.front();
    if (DroppedFileName.empty())
        return false;
    OperationScope command(*this);
    bool loaded = FlashWrRXCont()->Image.LoadProgramFile(DroppedFileName);
    AddLog(loaded ? "OK: Read ROM Data" : "NG: Read ROM Data", true);
    if (loaded) {
        std::error_code error;
        auto path = std::filesystem::absolute(PathFromUtf8(DroppedFileName), error);
        ImageSource = error ? DroppedFileName : Utf8FromPath(path);
    }
    return loaded;
}
