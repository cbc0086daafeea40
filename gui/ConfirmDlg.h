#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

// The update's modeless progress and result dialog: a hint line, a big text and "確認".
class TConfirm1Dlg : public QDialog {
    Q_OBJECT
public:
    explicit TConfirm1Dlg(QWidget* owner = nullptr);

    void FormShow();
    void OKBtnClick();
    bool FormCloseQuery();
    // Big text size in points: 18 while the steps run, 72 for the result.
    void SetBigTextPointSize(int points);

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* OKBtn = nullptr;
    int ConfirmWaiting = 1;

public slots:
    // Escape dismisses the dialog like its close box, so it also ends the wait.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};
