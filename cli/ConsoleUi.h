#pragma once

#include "link/ClockPump.h"
#include "link/LogSink.h"
#include "link/UiCallbacks.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// The log memo of the console: every line to standard output (clearing the progress bar
// first when there is one).
class ConsoleLog : public LogSink {
public:
    explicit ConsoleLog(class ConsoleUi& ui) : ui_(ui) {}
    int LineCount() const override { return lines_; }
    void Clear() override { lines_ = 0; }
    void AppendLine(const std::string& text) override;

    // Whether a result line said NG ("NG: subject", "subject : NG") since the start.
    bool SawNg() const { return sawNg_; }
    // Whether a line began with this text since the start.
    bool SawLineStarting(const std::string& prefix) const;

private:
    ConsoleUi& ui_;
    int lines_ = 0;
    bool sawNg_ = false;
    std::vector<std::string> history_;
};

// The windows of the tool as console text. A console unit starts from its options, not
// through the port dialog; the power-cycle prompt waits for Enter (or a stop of the run)
// unless told not to.
class ConsoleUi : public UiCallbacks {
public:
    struct Options {
        bool assumeYes = false; // no waiting for Enter
        bool terminal = false;  // progress as a bar
        // One unit of several: output goes through the shared board, as this unit's.
        class UnitBoard* board = nullptr;
        size_t unit = 0;
    };
    explicit ConsoleUi(Options options) : options_(std::move(options)) {}

    void ShowMessage(const std::string& text) override;
    void ShowErrorMessage(const std::string& text) override;
    PortDialogAnswer ShowPortDialog(const PortDialogRequest& request) override;
    void SetProgressLabel(const std::string& label) override;
    void SetGauge(int percent) override;
    void SetAddressText(const std::string& text) override;
    void SetStatusTitle(const std::string& text) override;
    void SetUpdateBigText(const std::string& text) override;
    void ShowUpdateResult(bool ok, const std::string& hint) override;
    void ShowPowerCyclePrompt(const std::string& caption, const std::string& line1,
                              const std::string& line2) override;

    // Erases the progress bar before other output.
    void ClearBar();
    // One whole line of output (to standard error when error is set).
    void Line(const std::string& text, bool error = false);

    bool messagesShown = false;
    bool resultShown = false;
    bool resultOk = false;

private:
    void DrawBar();

    Options options_;
    std::string step_;
    int percent_ = 0;
    bool barVisible_ = false;
    uint64_t bytesDone_ = 0;
    std::chrono::steady_clock::time_point stepStarted_ = std::chrono::steady_clock::now();
};
