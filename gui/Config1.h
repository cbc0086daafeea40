#pragma once

#include "app/RecordsPlace.h"
#include "settings/EnvSettings.h"

#include <QDialog>

#include <string>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QButtonGroup;
class QTabWidget;

// The environment settings dialog: two pages, "マイコン設定" and "プログラム設定".
class TConfigDlg : public QDialog {
    Q_OBJECT
public:
    explicit TConfigDlg(QWidget* owner = nullptr);

    // Puts the settings into the controls.
    void Fill(const TEnvSettings& env, const TMainSettings& main);
    // Reads the controls back into the settings (only what the dialog edits).
    void ReadBack(TEnvSettings& env, TMainSettings& main) const;
    // Where the records go: a file or a folder; empty: defaultPath, shown greyed.
    void FillRecordsPlace(const std::string& place, const std::string& defaultPath);
    // A folder that exists ends in a separator, so that it stays a folder while a share
    // is away.
    std::string RecordsPlace() const;
    // The fixture's power switch: its program (empty: none) and its off time.
    void FillPowerSwitch(const PowerSwitchSetting& setting);
    PowerSwitchSetting PowerSwitch() const;

    QComboBox* CBSelCPU = nullptr;
    QComboBox* CBRomSize = nullptr;
    QDoubleSpinBox* EdFreq = nullptr;
    QSpinBox* EdTeibai1 = nullptr;
    QSpinBox* EdTeibai2 = nullptr;
    QSpinBox* EdSpeed = nullptr;
    QSpinBox* EdResTime = nullptr;
    QButtonGroup* RGProgSpeed = nullptr;
    QCheckBox* CBDispDebugInfo = nullptr;
    QCheckBox* CBDispTxInfo = nullptr;
    QCheckBox* CBDispRecInfo = nullptr;
    QCheckBox* CBInit = nullptr;
    QCheckBox* CBInitScanMode = nullptr;
    QCheckBox* CBFastWait = nullptr;
    QLineEdit* EdRecords = nullptr;
    QPushButton* BtnRecordsFolder = nullptr;
    QLineEdit* EdPowerCommand = nullptr;
    QPushButton* BtnPowerCommand = nullptr;
    QSpinBox* EdPowerOffMs = nullptr;

    QTabWidget* PageControl1 = nullptr;
    QPushButton* OKBtn = nullptr;
    QPushButton* CancelBtn = nullptr;
};
