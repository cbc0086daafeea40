#include "gui/OpenCom1.h"

#include "gui/ConfErr1.h"
#include "link/EnumCom.h"
#include "platform/SerialPortList.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#ifdef _WIN32
#include <windows.h>

#include <dbt.h>
#include <shellapi.h>
#endif

namespace {

const char* kCaption = "シリアルポートのオープン";
const char* kRewriteCaption = "シリアルポートのオープン［再書込みモード］";

} // namespace

TOpenCom1Dlg::TOpenCom1Dlg(QWidget* owner, EntrySource listEntries, std::string portsDirectory)
    : QDialog(owner), listEntries_(std::move(listEntries)),
      portsDirectory_(std::move(portsDirectory)) {
    setObjectName("OpenCom1Dlg");
    setWindowTitle(QString::fromUtf8(kCaption));
    Label1 = new QLabel(QStringLiteral("COMポート"), this);
    STComPort = new QLabel(this);
    STComPort->setObjectName("STComPort");
    STComPort->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    STComPort->setAlignment(Qt::AlignCenter);
    LBComPort = new QListWidget(this);
    LBComPort->setObjectName("LBComPort");
    LBComPort->setSelectionMode(QAbstractItemView::SingleSelection);
    CBAutoCheck = new QCheckBox(QStringLiteral("Auto Check"), this);
    CBAutoCheck->setObjectName("CBAutoCheck");
    Button1 = new QPushButton(QStringLiteral("ポートの確認..."), this);
    MnBtErr = new QPushButton(QStringLiteral("再書込み設定..."), this);
    MnBtErr->setObjectName("MnBtErr");
    OKBtn = new QPushButton(QStringLiteral("Open"), this);
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("キャンセル"), this);

    // The box shows the port that Open will use, however the highlight moved: a click,
    // the arrow keys or typing a letter.
    connect(LBComPort, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row < 0)
            return;
        STComPort->setText(LBComPort->item(row)->text());
        missingPort_.clear();
        OKBtn->setEnabled(true);
    });
    connect(Button1, &QPushButton::clicked, this,
            [this] { OpenDeviceManager(this, portsDirectory_); });
    connect(MnBtErr, &QPushButton::clicked, this, &TOpenCom1Dlg::MnBtErrClick);
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Button1);
    buttons->addWidget(MnBtErr);
    buttons->addStretch();
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(STComPort);
    layout->addWidget(LBComPort);
    layout->addWidget(CBAutoCheck);
    layout->addLayout(buttons);
    resize(420, 300);

#ifndef _WIN32
    // No device-change message here: watch the list while the dialog is open.
    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(1000);
    connect(pollTimer_, &QTimer::timeout, this, &TOpenCom1Dlg::PollPortList);
    pollTimer_->start();
#endif
}

void TOpenCom1Dlg::SetEntries(const std::vector<std::string>& entries, int selected) {
    LBComPort->clear();
    for (const auto& entry : entries)
        LBComPort->addItem(QString::fromStdString(entry));
    lastSeen_ = entries;
    if (selected >= 0 && selected < LBComPort->count()) {
        LBComPort->setCurrentRow(selected);
        STComPort->setText(LBComPort->item(selected)->text());
        missingPort_.clear();
        OKBtn->setEnabled(true);
    }
}

std::vector<std::string> TOpenCom1Dlg::Entries() const {
    std::vector<std::string> entries;
    for (int i = 0; i < LBComPort->count(); ++i)
        entries.push_back(LBComPort->item(i)->text().toStdString());
    return entries;
}

int TOpenCom1Dlg::SelectedIndex() const {
    auto selected = LBComPort->selectedItems();
    return selected.isEmpty() ? -1 : LBComPort->row(selected.first());
}

void TOpenCom1Dlg::RefreshPortList() {
    if (!listEntries_)
        return;
    // The port the operator chose stays chosen, by its name, wherever the new list puts it;
    // Open must never take another port than the box shows.
    const int row = SelectedIndex();
    const std::string chosen =
        row >= 0 ? EntryPortName(LBComPort->item(row)->text().toStdString()) : missingPort_;
    const std::vector<std::string> entries = listEntries_();
    int keep = -1;
    for (size_t i = 0; i < entries.size(); ++i)
        if (!chosen.empty() && EntryPortName(entries[i]) == chosen)
            keep = static_cast<int>(i);
    SetEntries(entries, keep);
    if (keep < 0 && !chosen.empty()) {
        missingPort_ = chosen;
        STComPort->setText(QString::fromStdString(chosen) +
                           QStringLiteral(" が見つかりません。ポートを選んでください。"));
        OKBtn->setEnabled(false);
    }
}

void TOpenCom1Dlg::PollPortList() {
    if (listEntries_ && listEntries_() != lastSeen_)
        RefreshPortList();
}

void TOpenCom1Dlg::MnBtErrClick() {
    TConfErrDlg dialog(this);
    dialog.CBReWrite->setChecked(RewriteMode);
    if (dialog.exec() != QDialog::Accepted)
        return;
    RewriteMode = dialog.CBReWrite->isChecked();
    ApplyRewriteMode();
}

void TOpenCom1Dlg::ApplyRewriteMode() {
    if (RewriteMode) {
        CBAutoCheck->setChecked(false);
        CBAutoCheck->setEnabled(false);
        setWindowTitle(QString::fromUtf8(kRewriteCaption));
    } else {
        CBAutoCheck->setEnabled(true);
        setWindowTitle(QString::fromUtf8(kCaption));
    }
}

bool TOpenCom1Dlg::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
#ifdef _WIN32
    auto* msg = static_cast<MSG*>(message);
    if (eventType == "windows_generic_MSG" && msg->message == WM_DEVICECHANGE &&
        msg->wParam == DBT_DEVNODES_CHANGED)
        RefreshPortList();
#endif
    return QDialog::nativeEvent(eventType, message, result);
}

void OpenDeviceManager(QWidget* owner, const std::string& portsDirectory) {
#ifdef _WIN32
    (void)portsDirectory;
    ShellExecuteW(reinterpret_cast<HWND>(owner->winId()), L"open", L"devmgmt.msc", L"", L"",
                  SW_SHOW);
#else
    QDialog window(owner);
    window.setWindowTitle(QStringLiteral("シリアルポート一覧"));
    auto devices = PresentSerialDevices(portsDirectory);
    auto* table = new QTableWidget(static_cast<int>(devices.size()), 6, &window);
    table->setHorizontalHeaderLabels({QStringLiteral("ポート"), QStringLiteral("デバイス"),
                                      QStringLiteral("説明"), QStringLiteral("メーカー"),
                                      QStringLiteral("USB ID"), QStringLiteral("シリアル番号")});
    for (int row = 0; row < static_cast<int>(devices.size()); ++row) {
        const auto& d = devices[static_cast<size_t>(row)];
        const std::string cells[] = {d.name,         d.path,  d.description,
                                     d.manufacturer, d.usbId, d.serialNumber};
        for (int column = 0; column < 6; ++column)
            table->setItem(row, column,
                           new QTableWidgetItem(QString::fromStdString(cells[column])));
    }
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setStretchLastSection(true);
    table->resizeColumnsToContents();
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close, &window);
    QObject::connect(close, &QDialogButtonBox::rejected, &window, &QDialog::reject);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(table);
    layout->addWidget(close);
    window.resize(720, 300);
    window.exec();
#endif
}
