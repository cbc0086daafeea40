#include "gui/Config1.h"

#include "settings/SettingLimits.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

namespace {

// Fill and ReadBack map these positions to CPU types by number (0, 1, 2), so a change of order or
// a new name needs both adapted.
const QStringList kCpuNames{"RX630", "RX63T", "RX231"};
// fROMSize holds the position in this list, for example 5 for "32K". Inserting an entry anywhere
// but at the end changes what settings already stored mean.
const QStringList kRomSizes{"4K",   "8K",   "12K",  "16K",  "24K",  "32K",  "48K",
                            "64K",  "96K",  "128K", "192K", "256K", "320K", "384K",
                            "512K", "768K", "1M",   "1.5M", "2M"};
// The position here becomes the radio button's id and, through it, the value of BpsMode.
const QStringList kProgSpeeds{"9600bps", "19.2kbps", "38.4kbps", "56.7kbps", "115.2kbps"};

// The combo boxes take typed text: the text decides, whatever item was chosen before.
int ItemIndexOfText(const QComboBox* box) {
    // Gives -1 for a text not in the list. The default match is exact and case-sensitive, so a
    // typed "rx630" is not found.
    return box->findText(box->currentText());
}

QComboBox* MakeEditableCombo(const QString& name, const QStringList& items, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setObjectName(name);
    box->setEditable(true);
    // Typing a text and pressing Enter must not grow the list.
    box->setInsertPolicy(QComboBox::NoInsert);
    box->addItems(items);
    return box;
}

// 通信スピード: any number may be typed; the up and down buttons go through the rates that
// make sense, and 0 reads "自動" (the fastest the port and the target take).
class BootSpeedEdit : public QSpinBox {
public:
    using QSpinBox::QSpinBox;
    // Moves from whatever number is entered to the neighbouring table rate, once per step: from
    // 10000, up gives 19200 and down gives 9600. The table must stay in ascending order for the
    // binary searches. At either end the rate stays put; from 5000000, up changes nothing and down
    // gives 1000000.
    void stepBy(int steps) override {
        static constexpr int kRates[] = {kBootSpeedAuto, 9600,   19200,  38400,  57600,
                                         115200,         230400, 500000, 1000000};
        int rate = value();
        for (; steps > 0; --steps) {
            // upper_bound finds the first rate strictly greater, so a value that is itself in the
            // table still moves on.
            const int* next = std::upper_bound(std::begin(kRates), std::end(kRates), rate);
            rate = next != std::end(kRates) ? *next : rate;
        }
        for (; steps < 0; ++steps) {
            // lower_bound finds the first rate not below the value, so the entry before it is
            // strictly smaller: 9600 steps down to the automatic setting.
            const int* next = std::lower_bound(std::begin(kRates), std::end(kRates), rate);
            rate = next != std::begin(kRates) ? *(next - 1) : rate;
        }
        setValue(rate);
    }
};

// The widget type is a parameter so that the speed field can have its own stepping and share this
// setup.
template <typename Edit = QSpinBox>
Edit* MakeNumberEdit(const QString& name, int minimum, int maximum, QWidget* parent) {
    auto* edit = new Edit(parent);
    edit->setObjectName(name);
    edit->setRange(minimum, maximum);
    return edit;
}

// An index outside the list leaves the box with no item and no text. ReadBack then finds no match:
// a fROMSize of 19, one past the last entry, is shown empty and comes back as -1.
void SelectItem(QComboBox* box, int index) {
    if (index >= 0 && index < box->count()) {
        box->setCurrentIndex(index);
    } else {
        box->setCurrentIndex(-1);
        box->setEditText(QString());
    }
}

} // namespace

TConfigDlg::TConfigDlg(QWidget* owner) : QDialog(owner) {
    setObjectName("ConfigDlg");
    setWindowTitle(QStringLiteral("環境設定"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName("PageControl1");

    // Page "マイコン設定": target microcontroller and boot-mode link.
    auto* cpuPage = new QWidget;
    cpuPage->setObjectName("TabSheet1");
    CBSelCPU = MakeEditableCombo("CBSelCPU", kCpuNames, cpuPage);
    CBRomSize = MakeEditableCombo("CBRomSize", kRomSizes, cpuPage);
    EdFreq = new QDoubleSpinBox(cpuPage);
    EdFreq->setObjectName("EdFreq");
    EdFreq->setDecimals(2);
    EdFreq->setRange(0.0, 9999.99);
    // Wide ranges: values are kept as entered and limited where they are used.
    EdTeibai1 = MakeNumberEdit("EdTeibai1", 0, 999, cpuPage);
    EdTeibai2 = MakeNumberEdit("EdTeibai2", 0, 999, cpuPage);
    EdSpeed = MakeNumberEdit<BootSpeedEdit>("EdSpeed", kBootSpeedAuto, 10000000, cpuPage);
    EdSpeed->setSpecialValueText(QStringLiteral("自動"));
    EdResTime = MakeNumberEdit("EdResTime", -1000000, 1000000, cpuPage);

    auto* cpuGrid = new QGridLayout(cpuPage);
    const auto addRow = [&](int row, const QString& label, QWidget* field,
                            const QString& unit = QString()) {
        auto* caption = new QLabel(label, cpuPage);
        caption->setBuddy(field);
        cpuGrid->addWidget(caption, row, 0);
        cpuGrid->addWidget(field, row, 1);
        if (!unit.isEmpty())
            cpuGrid->addWidget(new QLabel(unit, cpuPage), row, 2);
    };
    addRow(0, QStringLiteral("マイコン"), CBSelCPU);
    addRow(1, QStringLiteral("ROMサイズ"), CBRomSize);
    addRow(2, QStringLiteral("入力周波数"), EdFreq, QStringLiteral("MHz"));
    addRow(3, QStringLiteral("逓倍比１"), EdTeibai1);
    addRow(4, QStringLiteral("逓倍比２"), EdTeibai2);
    addRow(5, QStringLiteral("通信スピード"), EdSpeed);
    addRow(6, QStringLiteral("リセット後の待ち時間"), EdResTime);
    cpuGrid->setRowStretch(7, 1);
    cpuGrid->setColumnStretch(3, 1);
    PageControl1->addTab(cpuPage, QStringLiteral("マイコン設定"));

    // Page "プログラム設定": reader speed, log display and factory data.
    auto* progPage = new QWidget;
    progPage->setObjectName("TabSheet2");
    auto* speedBox = new QGroupBox(QStringLiteral("R/Wスピード"), progPage);
    speedBox->setObjectName("RGProgSpeed");
    RGProgSpeed = new QButtonGroup(speedBox);
    auto* speedGrid = new QGridLayout(speedBox);
    for (int i = 0; i < kProgSpeeds.size(); ++i) {
        auto* button = new QRadioButton(kProgSpeeds[i], speedBox);
        RGProgSpeed->addButton(button, i);
        speedGrid->addWidget(button, i / 5, i % 5);
    }

    auto* debugBox = new QGroupBox(QStringLiteral("デバッグ表示"), progPage);
    CBDispDebugInfo = new QCheckBox(QStringLiteral("デバッグ用表示"), debugBox);
    CBDispDebugInfo->setObjectName("CBDispDebugInfo");
    CBDispTxInfo = new QCheckBox(QStringLiteral("送信ログの表示"), debugBox);
    CBDispTxInfo->setObjectName("CBDispTxInfo");
    CBDispRecInfo = new QCheckBox(QStringLiteral("受信ログの表示"), debugBox);
    CBDispRecInfo->setObjectName("CBDispRecInfo");
    auto* debugLayout = new QVBoxLayout(debugBox);
    debugLayout->addWidget(CBDispDebugInfo);
    debugLayout->addWidget(CBDispTxInfo);
    debugLayout->addWidget(CBDispRecInfo);

    auto* bootBox = new QGroupBox(QStringLiteral("User　Bootモード時"), progPage);
    CBInit = new QCheckBox(QStringLiteral("初期化"), bootBox);
    CBInit->setObjectName("CBInit");
    CBInitScanMode = new QCheckBox(QStringLiteral("初期化（ScanMode　G715HX）"), bootBox);
    CBInitScanMode->setObjectName("CBInitScanMode");
    auto* bootLayout = new QVBoxLayout(bootBox);
    bootLayout->addWidget(CBInit);
    bootLayout->addWidget(CBInitScanMode);

    // Off unless asked for: the original pauses are what every module is known to take.
    CBFastWait = new QCheckBox(QStringLiteral("応答を確認して待ち時間を短縮"), progPage);
    CBFastWait->setObjectName("CBFastWait");

    // Records: a folder may be a file server's, where several stations keep theirs.
    auto* recordsBox =
        new QGroupBox(QStringLiteral("記録の保存先 (ファイルまたはフォルダ)"), progPage);
    EdRecords = new QLineEdit(recordsBox);
    EdRecords->setObjectName("EdRecords");
    BtnRecordsFolder = new QPushButton(QStringLiteral("フォルダ..."), recordsBox);
    BtnRecordsFolder->setObjectName("BtnRecordsFolder");
    connect(BtnRecordsFolder, &QPushButton::clicked, this, [this] {
        const QString folder = QFileDialog::getExistingDirectory(
            this, QStringLiteral("記録の保存先"), EdRecords->text());
        if (!folder.isEmpty())
            EdRecords->setText(QDir::toNativeSeparators(folder));
    });
    auto* recordsLayout = new QHBoxLayout(recordsBox);
    recordsLayout->addWidget(EdRecords, 1);
    recordsLayout->addWidget(BtnRecordsFolder);

    // The fixture's switch of the module's power: with a program here, nobody is asked
    // for the power cycle.
    auto* powerBox = new QGroupBox(QStringLiteral("電源の切り替え"), progPage);
    EdPowerCommand = new QLineEdit(powerBox);
    EdPowerCommand->setObjectName("EdPowerCommand");
    EdPowerCommand->setPlaceholderText(QStringLiteral("プログラム (ポート off / on で呼びます)"));
    BtnPowerCommand = new QPushButton(QStringLiteral("参照..."), powerBox);
    BtnPowerCommand->setObjectName("BtnPowerCommand");
    connect(BtnPowerCommand, &QPushButton::clicked, this, [this] {
        const QString program = QFileDialog::getOpenFileName(this, QStringLiteral("電源の切り替え"),
                                                             EdPowerCommand->text());
        if (!program.isEmpty())
            EdPowerCommand->setText(QDir::toNativeSeparators(program));
    });
    EdPowerOffMs = new QSpinBox(powerBox);
    EdPowerOffMs->setObjectName("EdPowerOffMs");
    EdPowerOffMs->setRange(100, 60000);
    EdPowerOffMs->setSingleStep(100);
    EdPowerOffMs->setSuffix(QStringLiteral(" ms"));
    auto* powerLayout = new QGridLayout(powerBox);
    powerLayout->addWidget(EdPowerCommand, 0, 0);
    powerLayout->addWidget(BtnPowerCommand, 0, 1);
    powerLayout->addWidget(new QLabel(QStringLiteral("切っておく時間"), powerBox), 1, 0);
    powerLayout->addWidget(EdPowerOffMs, 1, 1);

    auto* groups = new QHBoxLayout;
    groups->addWidget(debugBox);
    groups->addWidget(bootBox);
    auto* progLayout = new QVBoxLayout(progPage);
    progLayout->addWidget(speedBox);
    progLayout->addLayout(groups);
    progLayout->addWidget(CBFastWait);
    progLayout->addWidget(recordsBox);
    progLayout->addWidget(powerBox);
    progLayout->addStretch();
    PageControl1->addTab(progPage, QStringLiteral("プログラム設定"));

    OKBtn = new QPushButton(QStringLiteral("OK"), this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setDefault(true);
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    CancelBtn = new QPushButton(QStringLiteral("キャンセル"), this);
    CancelBtn->setObjectName("CancelBtn");
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(PageControl1);
    layout->addLayout(buttons);
}

void TConfigDlg::Fill(const TEnvSettings& env, const TMainSettings& main) {
    // Like a radio group's index, an index past the end picks the last choice and a negative
    // one picks none.
    const int choices = static_cast<int>(RGProgSpeed->buttons().size());
    // With five choices a BpsMode of 7 selects id 4, while -1 matches no button.
    const int speedIndex = env.BpsMode >= choices ? choices - 1 : env.BpsMode;
    // An exclusive group does not let its checked button be unchecked, so the rule is lifted while
    // the states are set. Otherwise a choice from an earlier Fill would survive when the new index
    // selects none.
    RGProgSpeed->setExclusive(false);
    for (QAbstractButton* button : RGProgSpeed->buttons())
        button->setChecked(RGProgSpeed->id(button) == speedIndex);
    RGProgSpeed->setExclusive(true);

    CBDispDebugInfo->setChecked(main.fDispDebugInfo);
    CBDispTxInfo->setChecked(main.fDispTxInfo);
    CBDispRecInfo->setChecked(main.fDispRecInfo);
    // The field keeps two decimals, so 12.288 is shown as 12.29 and that is also what ReadBack
    // returns.
    EdFreq->setValue(static_cast<double>(env.freq));
    EdTeibai1->setValue(env.teibai1);
    EdTeibai2->setValue(env.teibai2);
    EdSpeed->setValue(env.BPSspeed);
    EdResTime->setValue(main.ResWaitTime);
    CBInit->setChecked(main.fInit);
    CBInitScanMode->setChecked(main.fInitScanMode);
    CBFastWait->setChecked(main.fFastWait);
    // A type other than the first two is shown as RX231, and ReadBack then stores kCpuRX231 in its
    // place.
    SelectItem(CBSelCPU, env.fCPUType == kCpuRX630 ? 0 : env.fCPUType == kCpuRX63T ? 1 : 2);
    SelectItem(CBRomSize, env.fROMSize);
}

void TConfigDlg::ReadBack(TEnvSettings& env, TMainSettings& main) const {
    // checkedId() is -1 when no button is checked, so a negative mode of any size comes back as
    // -1.
    env.BpsMode = RGProgSpeed->checkedId();
    main.fDispDebugInfo = CBDispDebugInfo->isChecked();
    main.fDispTxInfo = CBDispTxInfo->isChecked();
    main.fDispRecInfo = CBDispRecInfo->isChecked();
    env.freq = static_cast<float>(EdFreq->value());
    // The ratios travel as single bytes: larger values wrap.
    env.teibai1 = static_cast<uint8_t>(EdTeibai1->value());
    // The cast keeps the value modulo 256: 255 stays as it is, 256 becomes 0 and 300 becomes 44.
    env.teibai2 = static_cast<uint8_t>(EdTeibai2->value());
    env.BPSspeed = EdSpeed->value();
    main.ResWaitTime = EdResTime->value();
    main.fInit = CBInit->isChecked();
    main.fInitScanMode = CBInitScanMode->isChecked();
    main.fFastWait = CBFastWait->isChecked();
    // Goes by the text on display, so a listed name typed by hand counts like a chosen one; an
    // empty box gives -1 and lands in the default.
    switch (ItemIndexOfText(CBSelCPU)) {
    case 0:
        env.fCPUType = kCpuRX630;
        break;
    case 1:
        env.fCPUType = kCpuRX63T;
        break;
    default: // RX231, and any name that is not in the list
        env.fCPUType = kCpuRX231;
        break;
    }
    // Stores the position, such as 16 for "1M", or -1 when the text is not in the list. Users of
    // fROMSize must be ready for -1.
    env.fROMSize = ItemIndexOfText(CBRomSize);
}

// The default goes in only as placeholder text, so an untouched empty field still reads back as
// empty and the default path is not stored as a choice.
void TConfigDlg::FillRecordsPlace(const std::string& place, const std::string& defaultPath) {
    EdRecords->setText(QString::fromStdString(place));
    EdRecords->setPlaceholderText(QString::fromStdString(defaultPath));
}

std::string TConfigDlg::RecordsPlace() const {
    QString place = EdRecords->text().trimmed();
    // Asks the file system at this moment. An existing folder "/srv/logs" becomes "/srv/logs/",
    // while a file, or a path that cannot be reached now, is returned as typed apart from the
    // trimmed spaces. Both slash styles are checked so that no second separator is added.
    if (!place.isEmpty() && QFileInfo(place).isDir() && !place.endsWith('/') &&
        !place.endsWith('\\'))
        place += QDir::separator();
    return place.toStdString();
}

void TConfigDlg::FillPowerSwitch(const PowerSwitchSetting& setting) {
    EdPowerCommand->setText(QString::fromStdString(setting.program));
    EdPowerOffMs->setValue(static_cast<int>(setting.offMs));
}

PowerSwitchSetting TConfigDlg::PowerSwitch() const {
    PowerSwitchSetting setting;
    setting.program = EdPowerCommand->text().trimmed().toStdString();
    setting.offMs = static_cast<uint32_t>(EdPowerOffMs->value());
    return setting;
}
