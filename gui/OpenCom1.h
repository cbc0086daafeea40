#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class QTimer;

// The start-up port dialog: the present ports, "Auto Check", the rewrite-mode button.
// The list follows devices being plugged in or removed while it is open.
class TOpenCom1Dlg : public QDialog {
    Q_OBJECT
public:
    using EntrySource = std::function<std::vector<std::string>()>;

    TOpenCom1Dlg(QWidget* owner, EntrySource listEntries, std::string portsDirectory);

    void SetEntries(const std::vector<std::string>& entries, int selected);
    std::vector<std::string> Entries() const;
    int SelectedIndex() const;
    // Fills the list anew and keeps the chosen port chosen, by name. When that port has
    // gone, the box says so and Open is refused until a port is chosen (or it comes back).
    void RefreshPortList();
    void MnBtErrClick();
    // Caption and "Auto Check" as rewrite mode wants them.
    void ApplyRewriteMode();

    QLabel* Label1 = nullptr;
    QLabel* STComPort = nullptr;
    QListWidget* LBComPort = nullptr;
    QCheckBox* CBAutoCheck = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* MnBtErr = nullptr;
    QPushButton* OKBtn = nullptr;
    QPushButton* CancelBtn = nullptr;
    bool RewriteMode = false;

protected:
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void PollPortList();

    EntrySource listEntries_;
    std::string portsDirectory_;
    QTimer* pollTimer_ = nullptr;
    std::vector<std::string> lastSeen_;
    std::string missingPort_; // the chosen port, while it is not in the list
};

// Opens what lets a user see which COM number a device got: the Device Manager on Windows,
// a list of the serial devices (name, path, description, maker, USB id) elsewhere.
void OpenDeviceManager(QWidget* owner, const std::string& portsDirectory);
