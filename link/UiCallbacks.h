#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the start-up port dialog is shown with and what it answers.
struct PortDialogRequest {
    std::string caption;
    std::vector<std::string> entries; // "COM3(USB Serial Port)"
    int selected = -1;
    bool rewriteMode = false;
    // Lists the present ports again (the dialog refreshes itself when devices change).
    std::function<std::vector<std::string>()> listEntries;
};

struct PortDialogAnswer {
    bool ok = false;
    std::vector<std::string> entries; // the list as it was when the dialog closed
    int selected = -1;                // -1: nothing selected
    bool autoCheck = false;
    bool rewriteMode = false; // as the rewrite-mode dialog left it
};

// What the core asks of whoever shows things to the user. The Qt front end answers with
// dialogs, the console front end with text, tests with a recorder.
class UiCallbacks {
public:
    virtual ~UiCallbacks() = default;

    // A plain message box with an OK button; returns when the user has seen it.
    virtual void ShowMessage(const std::string& text) = 0;

    // The main window's progress gauge, 0-100.
    virtual void SetGauge(int percent) { (void)percent; }
    // The main window's address text (the page being written or compared).
    virtual void SetAddressText(const std::string& text) { (void)text; }

    // The start-up port dialog.
    virtual PortDialogAnswer ShowPortDialog(const PortDialogRequest& request) = 0;
    // The port-setting dialog: the chosen port name, or nothing on cancel.
    virtual std::optional<std::string> ShowPortSetDialog(const std::string& current,
                                                         const std::vector<std::string>& names) {
        (void)current;
        (void)names;
        return std::nullopt;
    }
    // The wait window of the searches: shown, relabelled, closed.
    virtual void ShowProgress(const std::string& caption, const std::string& label) {
        (void)caption;
        (void)label;
    }
    virtual void SetProgressLabel(const std::string& label) { (void)label; }
    virtual void CloseProgress() {}
    // The main window's status bar text.
    virtual void SetStatusText(const std::string& text) { (void)text; }
    // A modal error box with a Yes button.
    virtual void ShowErrorMessage(const std::string& text) = 0;
    // The update command's tool button and menu.
    virtual void SetUpdateCommandsEnabled(bool enabled) { (void)enabled; }

    // --- The firmware update's windows ---
    virtual void SetMainWindowEnabled(bool enabled) { (void)enabled; }
    // The main window's step title.
    virtual void SetStatusTitle(const std::string& text) { (void)text; }
    // The progress dialog: shown modeless and disabled, with empty texts at 18 points.
    virtual void OpenUpdateDialog() {}
    virtual void SetUpdateBigText(const std::string& text) { (void)text; }
    virtual void SetUpdateHint(const std::string& text) { (void)text; }
    // The result: "OK" in blue or "NG" in red at 72 points, with its hint line.
    virtual void ShowUpdateResult(bool ok, const std::string& hint) {
        (void)ok;
        (void)hint;
    }
    // Lets the user confirm the result; pending until "確認" or the close box.
    virtual void EnableUpdateConfirmation() {}
    virtual bool UpdateConfirmationPending() { return false; }
    virtual void CloseUpdateDialog() {}
    // The modal power-cycle prompt; returns when the user has answered it.
    virtual void ShowPowerCyclePrompt(const std::string& caption, const std::string& line1,
                                      const std::string& line2) {
        (void)caption;
        (void)line1;
        (void)line2;
    }
    // Starts an embedded sound ("Sound_ring5", "Sound_alarm1") and returns at once.
    virtual void PlaySound(const std::string& name) { (void)name; }
};
