#include "app/MainWindowState.h"

MainWindowState::MainWindowState(Environment environment)
    : Clock(environment.clock), Ui(environment.ui), Memo(environment.memo) {
    EnvSettings = TEnvSettings{};
    Settings = TMainSettings{};
    controller_ =
        std::make_unique<TFlashWrRXCont>(std::move(environment.port), Clock, Ui, Memo, EnvSettings);
    CopyDisplayFlagsToController();
    controller_->Product = ProductConfiguration::LoadFile(environment.productConfigPath);
    controller_->LoadEmbeddedImage();
    OpMode = ReaderOperationMode{};
    controller_->OpMode = &OpMode;
}

MainWindowState::~MainWindowState() = default;

void MainWindowState::AddLog(const std::string& text, bool force) {
    WriteLogLine(Memo, Settings.fDispDebugInfo, text, force);
}

void MainWindowState::MnClearClick() {
    if (Memo != nullptr)
        Memo->Clear();
}

void MainWindowState::CopyDisplayFlagsToController() {
    if (!controller_)
        return;
    controller_->fDispDebugInfo = Settings.fDispDebugInfo;
    controller_->fDispTxInfo = Settings.fDispTxInfo;
    controller_->fDispRecInfo = Settings.fDispRecInfo;
}

MainWindowState::OperationScope::OperationScope(MainWindowState& state) : state_(state) {
    ++state_.operationDepth_;
}

MainWindowState::OperationScope::~OperationScope() {
    if (--state_.operationDepth_ == 0 && state_.closePending_ && state_.OnDeferredClose)
        state_.OnDeferredClose();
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
