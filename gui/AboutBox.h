#pragma once

#include <QDialog>
#include <QIcon>

class QLabel;

// The program's icon (made by the resource generator): windows, the about box and the
// desktop entry all show this one.
QIcon ProgramIcon();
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
