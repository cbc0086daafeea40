/*
 * Builds the port dialog in its constructor: the names fill the drop-down and the buttons are
 * wired to accept, reject or the device manager. Nothing is stored on accept, so the choice is
 * whatever ComComboBox1 shows when the dialog ends.
 */
#include "gui/SetPort.h"

#include "gui/OpenCom1.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

TPortSetDlg::TPortSetDlg(QWidget* owner, const std::vector<std::string>& names,
                         const std::string& current, std::string portsDirectory)
    : QDialog(owner) {
    setObjectName("PortSetDlg");
    setWindowTitle(QStringLiteral("COMポートの設定"));
    ComComboBox1 = new QComboBox(this);
    ComComboBox1->setObjectName("ComComboBox1");
    for (const auto& name : names)
        ComComboBox1->addItem(QString::fromStdString(name));
    // The port in use is shown even when it is not among the present ones.
    int index = ComComboBox1->findText(QString::fromStdString(current));
    // With COM3 and COM4 present and COM7 in use, findText gives -1, COM7 is appended, and the
    // index becomes 3 - 1 = 2.
    if (index < 0) {
        ComComboBox1->addItem(QString::fromStdString(current));
        index = ComComboBox1->count() - 1;
    }
    ComComboBox1->setCurrentIndex(index);
    BTCheckPort = new QPushButton(QStringLiteral("ポートの確認..."), this);
    OKBtn = new QPushButton(QStringLiteral("設定"), this);
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("キャンセル"), this);
    // The directory moves into the lambda because a click comes after the constructor's parameter
    // is gone.
    connect(BTCheckPort, &QPushButton::clicked, this,
            [this, dir = std::move(portsDirectory)] { OpenDeviceManager(this, dir); });
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(BTCheckPort);
    buttons->addStretch();
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(ComComboBox1);
    layout->addLayout(buttons);
}
