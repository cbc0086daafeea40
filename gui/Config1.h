#pragma once

#include "settings/EnvSettings.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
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

    QTabWidget* PageControl1 = nullptr;
    QPushButton* OKBtn = nullptr;
    QPushButton* CancelBtn = nullptr;
};
