#pragma once

#include <QDialog>

class QCheckBox;
class QPlainTextEdit;
class QPushButton;

// The rewrite-mode dialog: one check box, nine lines of advice, "設定" and "キャンセル".
class TConfErrDlg : public QDialog {
    Q_OBJECT
public:
    explicit TConfErrDlg(QWidget* owner = nullptr);

    QCheckBox* CBReWrite = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QPushButton* OKBtn = nullptr;
    QPushButton* CancelBtn = nullptr;
};
