#pragma once

#include "gui/ResourceSound.h"
#include "link/LogSink.h"
#include "link/UiCallbacks.h"

#include <memory>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMainWindow;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QWidget;
class TConfirm1Dlg;
class TGuage1Dlg;

// The main window's controls that the core drives.
struct MainWindowControls {
    QProgressBar* gauge = nullptr;
    QLabel* addressText = nullptr;
    QAction* updateButton = nullptr;
    QMenu* updateMenu = nullptr;
    QLabel* title = nullptr;
    // What "the main window disabled" covers: its menus, tool bar and client area, so that
    // the progress dialog it owns stays usable.
    std::vector<QWidget*> commandAreas;
};

// The core's questions and notices as Qt dialogs over the main window.
class QtUiCallbacks : public UiCallbacks {
public:
    QtUiCallbacks(QMainWindow* window, MainWindowControls controls, std::string portsDirectory);
    ~QtUiCallbacks() override;

    void ShowMessage(const std::string& text) override;
    void SetGauge(int percent) override;
    void SetAddressText(const std::string& text) override;
    PortDialogAnswer ShowPortDialog(const PortDialogRequest& request) override;
    std::optional<std::string> ShowPortSetDialog(const std::string& current,
                                                 const std::vector<std::string>& names) override;
    void ShowProgress(const std::string& caption, const std::string& label) override;
    void SetProgressLabel(const std::string& label) override;
    void CloseProgress() override;
    void SetStatusText(const std::string& text) override;
    void ShowErrorMessage(const std::string& text) override;
    void SetUpdateCommandsEnabled(bool enabled) override;
    void SetMainWindowEnabled(bool enabled) override;
    void SetStatusTitle(const std::string& text) override;
    void OpenUpdateDialog() override;
    void SetUpdateBigText(const std::string& text) override;
    void SetUpdateHint(const std::string& text) override;
    void ShowUpdateResult(bool ok, const std::string& hint) override;
    void EnableUpdateConfirmation() override;
    bool UpdateConfirmationPending() override;
    void CloseUpdateDialog() override;
    void ShowPowerCyclePrompt(const std::string& caption, const std::string& line1,
                              const std::string& line2) override;
    void PlaySound(const std::string& name) override;

private:
    QMainWindow* window_;
    MainWindowControls controls_;
    std::string portsDirectory_;
    std::unique_ptr<TGuage1Dlg> progress_;
    std::unique_ptr<TConfirm1Dlg> confirm_;
    ResourceSoundPlayer sound_;
};

// The log memo as a log sink: one line per paragraph of the text edit.
class MemoLogSink : public LogSink {
public:
    explicit MemoLogSink(QPlainTextEdit* memo) : memo_(memo) {}
    int LineCount() const override;
    void Clear() override;
    void AppendLine(const std::string& text) override;

private:
    QPlainTextEdit* memo_;
};
