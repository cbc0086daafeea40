#pragma once

#include "app/StationAssembly.h"

#include <QDialog>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTimer;
class ControlChannel;
class ControlledStation;
class StationControl;
class StationViews;

// The production station's window: the ports ticked in the list, the lot, one tile per
// port drawn from what the station reports, the lot's counters. The station runs on
// threads of its own; the window only draws. While it is open over the main window, the
// main window (its settings, file drop and hidden menus) is closed to the operator.
class TStationForm : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxPorts = 8;

    struct Environment {
        // The settings, image, product configuration and records file to run with; the
        // lot and the number of units are the window's.
        StationSetup setup;
        // The ports the list offers.
        TEnumCom::Source portSource;
        // A port of the station; empty: the system's port and clock.
        std::function<StationPort(const std::string& name)> makePort;
        std::string portsDirectory;
        // The records the lot's report and the serial numbers' check read: a records file,
        // or a folder of several stations' files; empty: setup.recordsPath.
        std::string recordSource;
        std::function<void(const std::string&)> playSound;
        // Ends the station by itself after this many units (tests); 0: never.
        int maxUnits = 0;
        // Told of every report too, on the station's own threads (a line's robot, a test's
        // operator).
        StationView* alsoTell = nullptr;
    };

    explicit TStationForm(Environment environment, QWidget* parent = nullptr);
    ~TStationForm() override;

    bool Running() const { return station_ != nullptr || controlled_ != nullptr; }
    // 開始: the ticked ports round and round; false when none is ticked.
    bool Start();
    // 停止: asks first while a module is being written.
    void Stop();
    // The session ends (a signal, logout): what runs stops as 停止 does, without asking, and
    // the window closes once every unit has its record.
    void EndOnRequest();
    void ResetCounters();
    // A scanned number (the serial field's Enter): held for the module waiting longest.
    void OfferSerial();
    void ShowReport();

    struct TileWidgets {
        QFrame* frame = nullptr;
        QLabel* port = nullptr;
        QLabel* step = nullptr;
        QProgressBar* bar = nullptr;
        QLabel* rom = nullptr;
        QLabel* seconds = nullptr;
        QLabel* result = nullptr;
        QLabel* reason = nullptr;
        QLabel* advice = nullptr;
    };

    QListWidget* PortList = nullptr;
    QLineEdit* LotEdit = nullptr;
    QLineEdit* VersionEdit = nullptr;  // 書き込み後のバージョン, kept per lot
    QCheckBox* RewriteCheck = nullptr; // a rework lot writes up-to-date modules too
    QCheckBox* SerialCheck = nullptr;  // 製造番号を読む, kept per lot
    QLineEdit* SerialEdit = nullptr;   // where a barcode scanner types, while running
    QLabel* SerialNote = nullptr;      // the number held, or the last refusal
    QLineEdit* SerialPatternEdit = nullptr;
    QCheckBox* SerialRepeatCheck = nullptr; // a rework lot takes recorded numbers again
    QPushButton* ReportButton = nullptr;    // 記録...
    QLabel* CountsLabel = nullptr;
    QPushButton* StartButton = nullptr;
    QPushButton* StopButton = nullptr;
    QPushButton* ResetButton = nullptr;
    // 外部制御: where the line's equipment drives the station (tcp:PORT, COMn), kept in the
    // station's choice with the token file; while it does, the note says where and by whom.
    QLineEdit* ControlEdit = nullptr;
    QLineEdit* ControlTokenEdit = nullptr;
    QLabel* ControlNote = nullptr;
    std::vector<TileWidgets> Tiles;
    // Set when the last run has ended, for whoever waits on it.
    std::function<void()> OnStopped;

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    class View;
    void FillPortList();
    std::vector<std::string> TickedPorts() const;
    void BuildTiles(const std::vector<std::string>& ports);
    void DrawTile(size_t index, const StationTile& tile);
    void DrawCounts(const StationCounts& lotCounts);
    // Marks the tile the next scan goes to, and says which number waits for a module.
    void DrawSerialWait();
    // A scan's result beside the field: a refusal in red, with the system's beep.
    void NoteSerial(const QString& refusal);
    std::string RecordSource() const;
    std::string Lot() const;
    void LotChanged();
    void SetRunningControls(bool running);
    void SaveChoice();
    bool AnyUnitWriting() const;
    bool ConfirmStop();
    void RunEnded();
    void JoinRunner();
    // 開始 with 外部制御: the ticked ports wait for the equipment's commands.
    bool StartControlled(StationInputs inputs, const std::string& place);
    void DrawControl();
    void EndControl();

    Environment environment_;
    StationChoice choice_;
    // Every lot's counts, read once when the window opens and kept as units end.
    std::map<std::string, LotTally> tallies_;
    std::string choicePath_;
    std::unique_ptr<View> view_;
    // The running station with its ports' clocks; none while stopped.
    std::unique_ptr<StationAssembly> station_;
    std::vector<StationStep> steps_;
    std::vector<uint64_t> serialTurns_; // each tile's turn while it waits for a number
    std::shared_ptr<SerialNumbers> serials_;
    QString serialNote_; // the last scan's refusal
    size_t backlog_ = 0; // records not yet forwarded to the records place
    std::thread runner_;
    std::atomic<bool> stop_{false};
    // While the equipment drives the station: its ports, its connections, where it listens.
    std::unique_ptr<StationViews> controlledView_;
    std::unique_ptr<ControlledStation> controlled_;
    std::unique_ptr<StationControl> control_;
    std::unique_ptr<ControlChannel> channel_;
    QTimer* controlTimer_ = nullptr;
    std::string controlLog_; // the last connection the log named
    std::mutex controlLogMutex_;
    bool closeWhenStopped_ = false;
};
