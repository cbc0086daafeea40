#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

// The version window, created once at start and shown modally from the help menu.
class TAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TAboutBox(QWidget* parent = nullptr);

    QLabel* ProgramIcon;
    QLabel* ProductName;
    QLabel* Version;
    QLabel* Notice;
    QPushButton* OKButton;
};
