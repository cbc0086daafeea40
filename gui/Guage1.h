#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;

// A small stay-on-top wait window with one line of text.
class TGuage1Dlg : public QDialog {
    Q_OBJECT
public:
    explicit TGuage1Dlg(QWidget* owner = nullptr);

    void FormShow();
    void Button1Click();

    QLabel* Label1 = nullptr;
    QPushButton* Button1 = nullptr;
    QFrame* Panel2 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
    int GaugeRunning = 1;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};
