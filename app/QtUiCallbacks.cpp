#include "app/QtUiCallbacks.h"

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>

void QtUiCallbacks::ShowMessage(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(),
                    QString::fromStdString(text), QMessageBox::Ok, parent_);
    box.exec();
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
