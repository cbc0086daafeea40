#pragma once

#include "app/UpdatePlan.h"
#include "app/UpdateReport.h"
#include "controller/FlashWrRXCont.h"
#include "link/ClockPump.h"
#include "link/ComPort.h"
#include "link/LogSink.h"
#include "link/UiCallbacks.h"
#include "reader/ReaderOperationMode.h"
#include "settings/EnvSettings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the main window holds and does, without any widget: settings, the reader's
// operation-mode values, the controller and the log rule. The Qt window and the console
// front end both own one; tests drive it directly.
class MainWindowState {
public:
    struct Environment {
        ClockPump& clock;
        UiCallbacks& ui;
        LogSink* memo;
        std::unique_ptr<TComPort> port;
        std::string productConfigPath;
        TEnumCom::Source portSource; // the present COM ports
    };

    explicit MainWindowState(Environment environment);
    ~MainWindowState();
    MainWindowState(const MainWindowState&) = delete;
    MainWindowState& operator=(const MainWindowState&) = delete;

    // Null once the window has been allowed to close.
    TFlashWrRXCont* FlashWrRXCont() const { return controller_.get(); }

    void AddLog(const std::string& text, bool force = false);
    void MnClearClick();

    // --- Settings ---
    const TEnvSettings& EnvSettings() const { return env_; }
    const TMainSettings& Settings() const { return settings_; }
    // The window's settings, and with them the controller's: its port, speeds, device
    // profile, display flags and fast mode. The one way settings reach an update.
    void ApplySettings(const TEnvSettings& env, const TMainSettings& settings);
    void ChangeSettings(const std::function<void(TEnvSettings&, TMainSettings&)>& change);

    // Start-up in the window: the port dialog, then StartUnit with its answer. False when
    // the user cancelled the dialog (the window then closes).
    bool StartupDiscovery();
    // A unit's start from data (the dialog's answer, the console's options): the search for
    // the reader and its result.
    void StartUnit(const UnitStart& start);
    void MnSetCOMPortClick();
    // Files dropped on the window: the first one is loaded as the firmware image. True
    // when it was loaded; a refused or failed file leaves the image as it was or cleared.
    bool WMDropFiles(const std::vector<std::string>& files);

    // --- The firmware update ---
    // BitRate: the port or the target refused the new bit rate command; the controller's
    // BitRateRefusedSetting tells which setting the advice and the record name.
    enum class TFailStage { None, IdCheck, Erase, Write, Verify, IfbRestore, BitRate };
    // The reader's speed while it is updated, and after the update until its own speed
    // is restored behind the power cycle.
    static constexpr int kUpdateSpeed = 19200;
    void TB_WriteClick();
    // Whether the image and the product configuration let an update run; logs why not.
    bool UpdatePreconditionsHold();
    void RunFirmwareUpdate();
    bool UpdateRunning() const { return updateRunning_; }
    TFailStage FailStage() const { return failStage_; }
    // What the next update is to do; kept as it is while one runs (refused then).
    bool SetPlan(UpdatePlan plan);
    bool ChangePlan(const std::function<void(UpdatePlan&)>& change);
    const UpdatePlan& Plan() const { return plan_; }
    // Whether the last update found the image there already (the step "proof").
    bool ProvenHeld() const { return provenHeld_; }
    // What the last update or search recorded.
    const UpdateReport& Report() const { return report_; }
    // What a record of a unit starting now says before anything is done: tool, start,
    // host, port, image, CPU, and the reader as it was found.
    UpdateReport UnitReport() const;
    // A record for a unit stopped while its reader was still being looked for.
    const UpdateReport& RecordInterruptedSearch();
    // A unit ended by an unexpected error: the update's record finished as NG with the
    // reason among its advice, or, before any update, one for the search; nothing when the
    // update had written its record already.
    const UpdateReport& RecordUnitError(const std::string& reason);
    // "built-in", or the path of the file that was loaded into the image buffer.
    const std::string& ImageSource() const { return imageSource_; }
    // The reader's own speed, as the update restores it behind the power cycle.
    int32_t SavedBaudRate() const { return savedBaudRate_; }

    // --- Reader maintenance (settings menu) ---
    void Open1Click();
    void Clsoe1Click();
    void Rom1Click();
    void Boot1Click();
    void MnInitClick();
    void MngetInitDataClick();
    void mnSetFactInitClick();
    void MnGetPowerClick();
    bool WriteFactorySettings();
    bool ReadPowerValue();

    // --- Boot-mode diagnostics (command menu) ---
    void MnBitRateClick();
    void MnSupportDeviceClick();
    void MnDeviceSelectClick();
    void MnClockInfoClick();
    void MnSelectClockModeClick();
    void MnTeibaiInfoClick();
    void MnGetClockInfoClick();
    void MnBootAreaInfoClick();
    void MnUserAreaInfoClick();
    void MnEraseBlockInfoClick();
    void MnWriteSizeinfoClick();
    void MnDataAreaChkClick();
    void MnDataAreaInfoClick();
    void MnSelectBitRateClick();
    void MnEraseStatusSetClick();
    void MnBootProgInfoClick();
    void MnRX210_IDCheckClick();
    void MnSelUserBootAreaClick();
    void MnSelUSerAreaClick();
    void MnWrite256BytesClick();
    void MnSelEraseClick();
    void MnBlockEraseClick();
    void MnMemReadClick();
    void MnUserBootSumCheckClick();
    void MnUserAreaSumCheckClick();
    void MnDataSumCheckClick();
    void MnUserBootBlankCheckClick();
    void MnUserAreaBlankCheckClick();
    void MnReadLockBitStatusClick();
    void MnProgLockBitClick();
    void MnEnLockBitClick();
    void MnDisaLockBitClick();
    void MnCmdCheckClick();

    // Every command of the window by its handler name (menus, the console front end).
    using Command = void (MainWindowState::*)();
    static const std::vector<std::pair<std::string, Command>>& Commands();

    // Marks a command that may wait (and so pump messages) as running. While any runs,
    // a close request is deferred, never carried out under it.
    class OperationScope {
    public:
        explicit OperationScope(MainWindowState& state);
        ~OperationScope();
        OperationScope(const OperationScope&) = delete;
        OperationScope& operator=(const OperationScope&) = delete;

    private:
        MainWindowState& state_;
    };
    bool Busy() const;

    // True when the window may close now; the controller is released then, once.
    // False while a command runs: the request is remembered and OnDeferredClose is
    // called when the last command ends, so the front end can ask again.
    bool CloseQuery();
    bool ClosePending() const { return closePending_; }
    void SetOnDeferredClose(std::function<void()> onDeferredClose) {
        onDeferredClose_ = std::move(onDeferredClose);
    }

    // The reader's operation mode, as last read or set.
    const ReaderOperationMode& OpMode() const { return opMode_; }
    // Whether the search found an interface board in front of the reader.
    bool IfbFound() const { return ifbFound_; }

    ClockPump& Clock() const { return clock_; }
    UiCallbacks& Ui() const { return ui_; }

private:
    // The display flags (and fast mode) go to the controller with the window's own.
    void ApplyDisplayFlags();

    ClockPump& clock_;
    UiCallbacks& ui_;
    LogSink* memo_;
    TEnvSettings env_;
    TMainSettings settings_;
    ReaderOperationMode opMode_;
    bool ifbFound_ = false;
    std::string imageSource_ = "built-in";
    UpdatePlan plan_;
    PromptedPowerCycle promptGate_{ui_};
    UpdateReport report_;
    TFailStage failStage_ = TFailStage::None;
    int32_t savedBaudRate_ = 0;
    uint8_t savedModeByte_ = 0;
    std::function<void()> onDeferredClose_;

    // Runs one diagnostic: "OK: " + label and the detail lines (unforced), or "NG: " +
    // label (forced).
    void RunDiagnostic(const std::string& label,
                       const std::function<bool(std::vector<std::string>&)>& command);

    // The step "proof": asks the target's own CRC, keeps whether it shows the image there
    // already (ProvenHeld) and the CRC for the record; true when the target answered.
    bool ProveHeldImage();
    // The boot session's connect at the rate 自動 learnt for this port's line (or the one
    // set), keeping what this connect learns for the next update.
    bool ConnectAtTheLinesRate(bool board, uint32_t matchLongerMs);
    bool LinkUp(bool& speedChanged, bool& ifbSwitched);
    // Whether an interface board answers, asked once per update (twice before its absence
    // is believed) in fast mode and wherever the boot rate may leave 19200. In fast mode,
    // where none does, its restart frame and the silence after it are left out, and the
    // pause after the reader's restart shrinks to the frame's way out: the reader's answer
    // is waited for.
    bool FastWithoutBoard() const;
    void RestartInterfaceBoard();
    std::optional<bool> ifbAnswers_;
    // Both end the unit where its power cycle does (ended); false otherwise when the
    // reader (or board) is not back as it was.
    bool RestoreReaderSpeed(bool flashOk, std::optional<UnitEnd>& ended);
    bool RestoreInterfaceBoard(std::optional<UnitEnd>& ended);
    std::optional<UnitEnd> AwaitPowerCycle();
    bool ReadVersionAfterUpdate(bool ok, bool bootModeLeft);
    void ShowResult(bool ok);
    std::vector<std::string> FailureAdvice() const;
    void StartReport();
    // A fresh report with the fields every record has: tool, start, host, port, image, CPU.
    UpdateReport FreshReport() const;
    void ResetReport();
    void RecordSearchEnd(bool interrupted, const std::string& reason);
    void FinishReport(bool ok);
    void WriteRecord();
    std::string FailureStageName() const;
    void WaitForConfirmation();
    void Step(const std::string& bigText, const std::string& title);
    void Wait(int32_t ms);
    // The pause after 0x9D (ResWaitTime); in fast mode, after an acknowledged 0x9D, until
    // the reader answers.
    void SettleAfterLeaving(bool leaveAcknowledged);

    std::unique_ptr<TFlashWrRXCont> controller_;
    bool updateRunning_ = false;
    bool reportOpen_ = false;               // an update's report started and not yet recorded
    std::vector<std::string> promptAdvice_; // from a power cycle that ended the unit
    bool provenHeld_ = false;               // the last update found the image there
    int operationDepth_ = 0;
    bool closePending_ = false;
};
