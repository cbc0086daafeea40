#pragma once

#include "link/LogSink.h"
#include "link/UiCallbacks.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QWidget;

// Message boxes as Qt dialogs over the main window; the gauge and the address text are
// the window's own controls.
class QtUiCallbacks : public UiCallbacks {
public:
    QtUiCallbacks(QWidget* parent, QProgressBar* gauge, QLabel* addressText)
        : parent_(parent), gauge_(gauge), addressText_(addressText) {}
    void ShowMessage(const std::string& text) override;
    void SetGauge(int percent) override;
    void SetAddressText(const std::string& text) override;

private:
    QWidget* parent_;
    QProgressBar* gauge_;
    QLabel* addressText_;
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
