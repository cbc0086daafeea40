#include "app/QtUiCallbacks.h"

#include <QApplication>
#include <QMessageBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>

void QtUiCallbacks::ShowMessage(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(),
                    QString::fromStdString(text), QMessageBox::Ok, parent_);
    box.exec();
}

void QtUiCallbacks::SetGauge(int percent) { gauge_->setValue(percent); }

void QtUiCallbacks::SetAddressText(const std::string& text) {
    addressText_->setText(QString::fromStdString(text));
}

int MemoLogSink::LineCount() const {
    return memo_->document()->isEmpty() ? 0 : memo_->document()->blockCount();
}

void MemoLogSink::Clear() {
    memo_->clear();
}

void MemoLogSink::AppendLine(const std::string& text) {
    memo_->appendPlainText(QString::fromStdString(text));
}
