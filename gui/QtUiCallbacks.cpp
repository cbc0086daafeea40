/*
 * Puts the core's requests on screen: some calls block in a dialog until the operator answers,
 * others set one value on a main window control and return. Two windows outlive the call that
 * opens them, held in progress_ and confirm_, and their setters do nothing while no such window
 * exists. The update window follows an order: opened disabled, fed with step texts, given its
 * result, enabled for confirmation, polled, then closed. Where a caller goes on without returning
 * to the event loop, events are processed here so that the window gets painted.
 */
#include "gui/QtUiCallbacks.h"

#include "gui/ConfirmDlg.h"
#include "gui/Guage1.h"
#include "gui/OpenCom1.h"
#include "gui/Popform.h"
#include "gui/SetPort.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>

QtUiCallbacks::QtUiCallbacks(QMainWindow* window, MainWindowControls controls,
                             std::string portsDirectory)
    : window_(window), controls_(controls), portsDirectory_(std::move(portsDirectory)) {}

// Defined here because the header only forward-declares the two dialog classes, and unique_ptr
// needs their full types to delete them.
QtUiCallbacks::~QtUiCallbacks() = default;

void QtUiCallbacks::ShowMessage(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(),
                    QString::fromStdString(text), QMessageBox::Ok, window_);
    box.exec();
}

void QtUiCallbacks::SetGauge(int percent) {
    controls_.gauge->setValue(percent);
}

void QtUiCallbacks::SetAddressText(const std::string& text) {
    controls_.addressText->setText(QString::fromStdString(text));
}

PortDialogAnswer QtUiCallbacks::ShowPortDialog(const PortDialogRequest& request) {
    TOpenCom1Dlg dialog(window_, request.listEntries, portsDirectory_);
    dialog.setWindowTitle(QString::fromStdString(request.caption));
    dialog.SetEntries(request.entries, request.selected);
    dialog.RewriteMode = request.rewriteMode;
    PortDialogAnswer answer;
    // The other fields are filled in after a cancel too, so the caller has to look at ok before
    // using them.
    answer.ok = dialog.exec() == QDialog::Accepted;
    answer.entries = dialog.Entries();
    answer.selected = dialog.SelectedIndex();
    answer.autoCheck = dialog.CBAutoCheck->isChecked();
    answer.rewriteMode = dialog.RewriteMode;
    return answer;
}

std::optional<std::string> QtUiCallbacks::ShowPortSetDialog(const std::string& current,
                                                            const std::vector<std::string>& names) {
    TPortSetDlg dialog(window_, names, current, portsDirectory_);
    // An empty optional means cancelled, which keeps it apart from an accepted but empty port
    // name.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.ComComboBox1->currentText().toStdString();
}

void QtUiCallbacks::ShowProgress(const std::string& caption, const std::string& label) {
    // A second call replaces the window that is still open.
    progress_ = std::make_unique<TGuage1Dlg>(window_);
    progress_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // The searches cannot be cancelled: no button and no bar.
    progress_->Button1->hide();
    progress_->Panel2->hide();
    progress_->ProgressBar1->hide();
    progress_->setWindowTitle(QString::fromStdString(caption));
    progress_->Label1->setText(QString::fromStdString(label));
    progress_->show();
    progress_->raise();
    QApplication::processEvents();
}

// Does not process events itself: the new text is painted at the next pump.
void QtUiCallbacks::SetProgressLabel(const std::string& label) {
    if (progress_)
        progress_->Label1->setText(QString::fromStdString(label));
}

void QtUiCallbacks::CloseProgress() {
    if (progress_)
        progress_->close();
    progress_.reset();
}

void QtUiCallbacks::SetStatusText(const std::string& text) {
    window_->statusBar()->showMessage(QString::fromStdString(text));
}

void QtUiCallbacks::ShowErrorMessage(const std::string& text) {
    // Yes is the only button, so the result of exec is not looked at.
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(),
                    QString::fromStdString(text), QMessageBox::Yes, window_);
    box.exec();
}

void QtUiCallbacks::SetUpdateCommandsEnabled(bool enabled) {
    // The tool button, the menu and its entry in the menu bar switch together, so these ways to an
    // update open and close as one.
    controls_.updateButton->setEnabled(enabled);
    controls_.updateMenu->setEnabled(enabled);
    controls_.updateMenu->menuAction()->setEnabled(enabled);
}

void QtUiCallbacks::SetMainWindowEnabled(bool enabled) {
    for (QWidget* area : controls_.commandAreas)
        area->setEnabled(enabled);
}

void QtUiCallbacks::SetStatusTitle(const std::string& text) {
    controls_.title->setText(QString::fromStdString(text));
}

void QtUiCallbacks::OpenUpdateDialog() {
    confirm_ = std::make_unique<TConfirm1Dlg>(window_);
    confirm_->OKBtn->setEnabled(false);
    confirm_->Label1->clear();
    confirm_->Label2->clear();
    // Disabled while the steps run: neither "確認" nor the close box can end it early.
    confirm_->setEnabled(false);
    // Small type for the step texts; ShowUpdateResult raises it to 72 for the two-letter verdict.
    confirm_->SetBigTextPointSize(18);
    confirm_->show();
    confirm_->raise();
    QApplication::processEvents();
}

void QtUiCallbacks::SetUpdateBigText(const std::string& text) {
    if (confirm_)
        confirm_->Label1->setText(QString::fromStdString(text));
}

void QtUiCallbacks::SetUpdateHint(const std::string& text) {
    if (confirm_)
        confirm_->Label2->setText(QString::fromStdString(text));
}

void QtUiCallbacks::ShowUpdateResult(bool ok, const std::string& hint) {
    if (!confirm_)
        return;
    confirm_->SetBigTextPointSize(72);
    confirm_->Label2->setText(QString::fromStdString(hint));
    confirm_->Label1->setText(ok ? QStringLiteral("OK") : QStringLiteral("NG"));
    QPalette palette = confirm_->Label1->palette();
    // Sets the colour for all colour groups, so blue or red also shows while the window is still
    // disabled.
    palette.setColor(QPalette::WindowText, ok ? Qt::blue : Qt::red);
    confirm_->Label1->setPalette(palette);
}

void QtUiCallbacks::EnableUpdateConfirmation() {
    if (!confirm_)
        return;
    confirm_->raise();
    confirm_->activateWindow();
    // Must come before enabling: clicks and keys queued during the steps reach a disabled window
    // and are dropped, instead of being taken as the confirmation.
    QApplication::processEvents();
    confirm_->setEnabled(true);
    confirm_->OKBtn->setEnabled(true);
}

// False without a window, so a caller polling this does not wait for an answer that cannot come.
bool QtUiCallbacks::UpdateConfirmationPending() {
    return confirm_ && confirm_->ConfirmWaiting != 0;
}

void QtUiCallbacks::CloseUpdateDialog() {
    if (confirm_)
        confirm_->close();
    confirm_.reset();
}

void QtUiCallbacks::ShowPowerCyclePrompt(const std::string& caption, const std::string& line1,
                                         const std::string& line2) {
    TPopformDlg prompt(window_);
    prompt.setWindowTitle(QString::fromStdString(caption));
    prompt.Label1->setText(QString::fromStdString(line1));
    prompt.Label2->setText(QString::fromStdString(line2));
    prompt.exec(); // the update goes on however the prompt was closed
}

void QtUiCallbacks::PlaySound(const std::string& name) {
    sound_.Play(name);
}

int MemoLogSink::LineCount() const {
    // Qt keeps one block even in an empty document, so blockCount alone would give 1 for a cleared
    // memo. An empty string appended first still counts as 0 lines.
    return memo_->document()->isEmpty() ? 0 : memo_->document()->blockCount();
}

void MemoLogSink::Clear() {
    memo_->clear();
}

void MemoLogSink::AppendLine(const std::string& text) {
    // Text with line breaks inside becomes several paragraphs, and LineCount then rises by more
    // than one.
    memo_->appendPlainText(QString::fromStdString(text));
}
