#pragma once

#include "link/LogSink.h"
#include "link/UiCallbacks.h"

class QPlainTextEdit;
class QWidget;

// Message boxes as Qt dialogs over the main window.
class QtUiCallbacks : public UiCallbacks {
public:
    explicit QtUiCallbacks(QWidget* parent) : parent_(parent) {}
    void ShowMessage(const std::string& text) override;

private:
    QWidget* parent_;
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
