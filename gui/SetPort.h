#pragma once

#include <QDialog>

#include <string>
#include <vector>

class QComboBox;
class QPushButton;

// The port-setting dialog: a drop-down of the present port names.
class TPortSetDlg : public QDialog {
    Q_OBJECT
public:
    TPortSetDlg(QWidget* owner, const std::vector<std::string>& names, const std::string& current,
                std::string portsDirectory);

    QComboBox* ComComboBox1 = nullptr;
    QPushButton* BTCheckPort = nullptr;
    QPushButton* OKBtn = nullptr;
    QPushButton* CancelBtn = nullptr;
};
