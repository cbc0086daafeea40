#pragma once

#include "app/MainWindowState.h"
#include "app/PowerSwitch.h"
#include "app/RecordsPlace.h"
#include "app/UpdateUnits.h"
#include "gui/QtClockPump.h"

#include <QByteArray>
#include <QMainWindow>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

class BackgroundForwarding;
class LogSink;
class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QToolBar;
class TStationForm;
class TAboutBox;
class TComPort;
class UiCallbacks;

// The main window: a thin shell over MainWindowState that owns the widgets.
class TRXProgAppForm : public QMainWindow {
    Q_OBJECT
public:
    // What the window runs on. Empty members get the real thing: the OS clock, the
    // serial port, Qt message boxes and the configuration beside the executable.
    struct Environment {
        ClockPump* clock = nullptr;
        UiCallbacks* ui = nullptr;
        std::unique_ptr<TComPort> port;
        std::string productConfigPath;
        std::string portsDirectory;
        TEnumCom::Source portSource;
    };

    static constexpr const char* kStoredCaption = "VX7 ファームウェアアップデート";

    explicit TRXProgAppForm(Environment environment, QWidget* parent = nullptr);
    ~TRXProgAppForm() override;

    MainWindowState& State() { return *state_; }
    void SetAboutBox(TAboutBox* about) { aboutBox_ = about; }
    void AddLog(const std::string& text, bool force = false) { state_->AddLog(text, force); }

    // Runs the command a menu entry names; unknown names do nothing.
    void RunCommand(const std::string& handler);
    QAction* ActionForHandler(const std::string& handler) const;
    QMenu* MenuNamed(const std::string& name) const;

    // Handlers.
    void FileExit1Execute();
    void HelpAbout1Execute();
    void MnClearClick();
    void TB_WriteClick();
    void MnSetConfigClick();
    // 量産モード: the station's window over this one, with this window's settings, image
    // and records; the port this window holds is let go first.
    void MnStationClick();
    // The lots' reports from the records (any lot), with their CSV.
    void MnLotReportClick();
    // The session ends (SIGTERM, SIGHUP, logout): a running update stops as interrupted, with
    // its record; an open station stops as its 停止 does; then the window closes.
    void EndOnRequest();

    // Controls.
    QToolBar* ToolBar1 = nullptr;
    QAction* TB_Write = nullptr;
    QLabel* STAddr = nullptr;
    QLabel* STTitle = nullptr;
    QProgressBar* CGauge1 = nullptr;
    QPlainTextEdit* SPTMemo = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QMenu* MnFarm = nullptr;

    // The two sounds, held in memory for the whole run.
    QByteArray SoundRing5;
    QByteArray SoundAlarm1;

protected:
    void showEvent(QShowEvent* event) override;
    // A file dropped from the desktop replaces the firmware image.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void BuildControls();
    void BuildMenus();
    void BuildEditActions();
    void RegisterHandlers();
    void FormShow();
    bool FormCloseQuery();

    std::string portsDirectory_;
    std::string productConfigPath_;
    // The records place of the settings (a file or a folder), or the default records file.
    std::string recordSource_;
    // The records of a place elsewhere, forwarded while the window is open.
    std::unique_ptr<BackgroundForwarding> forwarding_;
    // The fixture's switch of the module's power, when the settings name its program.
    PowerSwitchSetting powerSetting_;
    std::shared_ptr<PowerSwitch> powerSwitch_;
    std::unique_ptr<SwitchedPowerCycle> powerGate_;
    void ApplyRecordsPlace(const std::string& place);
    void ApplyPowerSwitch(const PowerSwitchSetting& setting);
    // The window's plan, from its records place and power switch.
    void ApplyPlan();
    std::unique_ptr<QtClockPump> ownClock_;
    // Every wait of the window's commands raises once the session ends under it.
    std::atomic<bool> endRequested_{false};
    std::unique_ptr<StoppableClock> stoppableClock_;
    TStationForm* activeStation_ = nullptr; // the station window while it is open
    std::unique_ptr<UiCallbacks> ownUi_;
    std::unique_ptr<LogSink> memoSink_;
    std::unique_ptr<MainWindowState> state_;
    TAboutBox* aboutBox_ = nullptr;
    bool firstShowDone_ = false;
    std::map<std::string, std::function<void()>> handlers_;
    std::multimap<std::string, QAction*> actionsByHandler_;
    std::map<std::string, QMenu*> menusByName_;
};
