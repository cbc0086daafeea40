#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

// A stay-on-top modal prompt of two lines with an OK button (the power-cycle prompt).
class TPopformDlg : public QDialog {
    Q_OBJECT
public:
    explicit TPopformDlg(QWidget* owner = nullptr);

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* Button1 = nullptr;
};
