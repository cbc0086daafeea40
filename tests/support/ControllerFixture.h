#pragma once

#include "controller/FlashWrRXCont.h"
#include "link/InProcessComPort.h"
#include "link/VirtualClockPump.h"
#include "support/ControllerParts.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Message boxes and other user interaction, recorded instead of shown.
class RecordingUi : public UiCallbacks {
public:
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    void SetGauge(int percent) override { gauge.push_back(percent); }
    void SetAddressText(const std::string& text) override { addresses.push_back(text); }
    // The port dialog: by default OK on the entry the tool selected.
    PortDialogAnswer ShowPortDialog(const PortDialogRequest& request) override {
        portRequests.push_back(request);
        if (answerPortDialog)
            return answerPortDialog(request);
        return {true, request.entries, request.selected, false, request.rewriteMode};
    }
    std::optional<std::string> ShowPortSetDialog(const std::string& current,
                                                 const std::vector<std::string>& names) override {
        (void)current;
        portSetNames = names;
        return portSetChoice;
    }
    void ShowProgress(const std::string& caption, const std::string& label) override {
        progress.push_back("show " + caption + " / " + label);
    }
    void SetProgressLabel(const std::string& label) override { progress.push_back(label); }
    void CloseProgress() override { progress.push_back("close"); }
    void SetStatusText(const std::string& text) override { status.push_back(text); }
    void ShowErrorMessage(const std::string& text) override { errors.push_back(text); }
    void SetUpdateCommandsEnabled(bool enabled) override { updateEnabled = enabled; }
    void SetMainWindowEnabled(bool enabled) override { windowEnabled.push_back(enabled); }
    void SetStatusTitle(const std::string& text) override { titles.push_back(text); }
    void OpenUpdateDialog() override {
        dialog.push_back("open");
        if (onOpenUpdateDialog)
            onOpenUpdateDialog();
    }
    void SetUpdateBigText(const std::string& text) override { dialog.push_back("big " + text); }
    void SetUpdateHint(const std::string& text) override { dialog.push_back("hint " + text); }
    void ShowUpdateResult(bool ok, const std::string& hint) override {
        dialog.push_back(std::string("result ") + (ok ? "OK" : "NG") + " " + hint);
    }
    void EnableUpdateConfirmation() override { dialog.push_back("confirm"); }
    bool UpdateConfirmationPending() override { return confirmationPolls-- > 0; }
    void CloseUpdateDialog() override { dialog.push_back("close"); }
    void ShowPowerCyclePrompt(const std::string& caption, const std::string& line1,
                              const std::string& line2) override {
        prompts.push_back(caption + "|" + line1 + "|" + line2);
        if (onPowerCyclePrompt)
            onPowerCyclePrompt();
    }
    void PlaySound(const std::string& name) override { sounds.push_back(name); }

    std::vector<std::string> messages;
    std::vector<int> gauge;
    std::vector<std::string> addresses;
    std::function<PortDialogAnswer(const PortDialogRequest&)> answerPortDialog;
    std::vector<PortDialogRequest> portRequests;
    std::optional<std::string> portSetChoice;
    std::vector<std::string> portSetNames;
    std::vector<std::string> progress;
    std::vector<std::string> status;
    std::vector<std::string> errors;
    bool updateEnabled = true;
    std::vector<bool> windowEnabled;
    std::vector<std::string> titles;
    std::vector<std::string> dialog;
    int confirmationPolls = 3; // the user confirms after a few passes
    std::vector<std::string> prompts;
    std::function<void()> onPowerCyclePrompt;
    std::function<void()> onOpenUpdateDialog;
    std::vector<std::string> sounds;
};

// Answers each write through a function of the test: a device scripted byte by byte.
class ScriptedPeer : public SerialPeer {
public:
    using Script = std::function<void(InProcessComPort&, const std::vector<uint8_t>&)>;
    void OnHostBytes(InProcessComPort& line, const uint8_t* data, size_t count,
                     const LineSettings&) override {
        if (script)
            script(line, std::vector<uint8_t>(data, data + count));
    }
    Script script;
};

// Answers every write with fixed bytes after a delay; silent when it has none.
class CannedPeer : public SerialPeer {
public:
    void OnHostBytes(InProcessComPort& line, const uint8_t*, size_t, const LineSettings&) override {
        if (!reply.empty())
            line.SendToHost(reply, delayMs);
    }
    std::vector<uint8_t> reply;
    uint32_t delayMs = 0;
};

// A controller on an in-process line, in virtual time, logging into memory.
class ControllerFixture : public ::testing::Test {
protected:
    explicit ControllerFixture(uint32_t startTick = 0) : clock(startTick) {
        auto owned = std::make_unique<InProcessComPort>(clock);
        port = owned.get();
        port->AttachDevice("COM3", &peer);
        controller =
            std::make_unique<TFlashWrRXCont>(std::move(owned), clock, ui, &memo, TEnvSettings{});
    }

    void ShowEverything() {
        controller->SetDebugDisplay(true);
        controller->SetTxDisplay(true);
        controller->SetRxDisplay(true);
    }

    VirtualClockPump clock;
    RecordingUi ui;
    MemoryLogSink memo;
    CannedPeer peer;
    InProcessComPort* port = nullptr;
    std::unique_ptr<TFlashWrRXCont> controller;
};
