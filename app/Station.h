#pragma once

#include "app/MainWindowState.h"
#include "app/PowerSwitch.h"
#include "app/SerialNumbers.h"
#include "app/StationStore.h"
#include "app/UpdateReport.h"
#include "link/ClockPump.h"
#include "link/ComPort.h"
#include "link/EnumCom.h"
#include "link/LogSink.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// A production station: every port, on its own thread, round and round: wait for a
// supported reader, update it with the very same sequence as the window, wait for the
// power cycle (proven, not guessed), check that the module reports the lot's version,
// show the result, wait for the module to be removed, start over. A module that already
// reports the lot's version is not written. No dialog is ever shown; the window and the
// console only draw what the station reports.

// Where a port of the station is.
enum class StationStep {
    Stopped,
    Waiting,
    Writing,
    PowerCycle,
    Remove,
    NoPort,
    NotRecorded,  // a record could not be written: no unit starts until it can
    PortInUse,    // another station holds the port
    SerialWanted, // the module waits for its serial number (a scan)
};
// How a record names a module: "factory:" and a digest of its factory data (the 124 bytes
// the reader's factory read gives), which differ between modules and no update changes.
std::string ModuleIdOfFactoryData(const uint8_t* data, size_t size);
struct StationTile;
// The tile's large text for the step: "待機中", "書き込み中", ...
const char* StationStepText(StationStep step);
// The same for a tile: where the fixture switches the power, its power cycle asks nobody.
const char* StationStepText(const StationTile& tile);
// What a tile's port line adds where the fixture switches its module's power.
constexpr const char* kPowerSwitchedNote = "電源: 治具";

// What a port's tile shows.
struct StationTile {
    std::string port;
    StationStep step = StationStep::Stopped;
    int percent = 0;
    std::string romBefore; // the running or last unit's
    std::string romAfter;
    double seconds = 0;
    int sequence = 0;   // the running or last unit's number in the lot, 0 before any
    std::string serial; // the running or last unit's serial number (製造番号), if any
    // While the module waits for its serial number: its turn; the lowest turn waiting takes
    // the next scan.
    uint64_t serialTurn = 0;
    // The last result: OK or NG, or neither for a module that was up to date already.
    std::optional<bool> lastOk;
    bool skipped = false;
    std::string resultLine;
    std::vector<std::string> advice;
    // The last unit's NG when its module was swapped at the prompt for the one now in the
    // socket, whose unit follows at once: said until the next unit starts.
    std::string earlier;
    // The fixture switches this port's module's power: nobody is asked to.
    bool powerSwitched = false;
};

// The counts since a reset: the lot's counts less those at its last reset.
StationCounts CountsSince(const StationCounts& counts, const StationCounts& atReset);

// What the station window keeps between runs: the ports ticked, the lot, and for each lot
// its version and its counts at its last counter reset (the records stay as they are).
struct StationChoice {
    std::vector<std::string> ports;
    std::string lot;
    std::map<std::string, StationCounts> resets;
    std::map<std::string, std::string> versions;      // the version each lot writes
    std::map<std::string, bool> rewriteCurrent;       // lots that rewrite up-to-date modules
    std::map<std::string, bool> serialScan;           // lots whose units take a scanned number
    std::map<std::string, std::string> serialPattern; // empty: the default
    std::map<std::string, bool> serialRepeat;         // rework lots: numbers taken again
    // Where the line's equipment drives the station (see ParseControlPlace); empty: the
    // operator does. The token file asked of connections from other computers.
    std::string control;
    std::string controlToken;
};
// station.json in the folder of the records file; station-<computer>.json beside a
// computer's records-<computer>.jsonl in a shared folder.
std::string StationChoicePath(const std::string& recordsPath);
// An empty choice when the file is missing or unreadable; values of the wrong type are
// left out, each said in warnings when given.
StationChoice LoadStationChoice(const std::string& path,
                                std::vector<std::string>* warnings = nullptr);
// Written to a file beside it and renamed over it, so that a crash leaves the old one.
bool SaveStationChoice(const std::string& path, const StationChoice& choice);

// Where the station marks the ports it holds, for every station of this computer.
std::string DefaultPortLockFolder();

// Called from the ports' threads; a front end hands them on to its own thread.
class StationView {
public:
    virtual ~StationView() = default;
    virtual void TileChanged(size_t port, const StationTile& tile) = 0;
    // A unit ended (its record written): the tile with the result, and the lot's counts.
    // A skipped unit (module up to date) ends too, with its SKIP record.
    virtual void UnitEnded(size_t port, const StationTile& tile, const UpdateReport& report,
                           const StationCounts& counts) = 0;
    // The result's sound, as the single window plays it.
    virtual void PlaySound(const std::string& name) { (void)name; }
    // What a tile does not say, for whoever follows the station from outside (the line's
    // equipment, a stack light): a module found (its ROM version as found), a unit begun
    // (the tile has its sequence and serial number), a step of its update started, the
    // module gone from the port after its unit.
    virtual void ModuleFound(size_t port, const std::string& romVersion) {
        (void)port;
        (void)romVersion;
    }
    virtual void UnitStarted(size_t port, const StationTile& tile) {
        (void)port;
        (void)tile;
    }
    virtual void StepStarted(size_t port, const std::string& step) {
        (void)port;
        (void)step;
    }
    virtual void ModuleRemoved(size_t port) { (void)port; }
    // The records not yet forwarded to the records place (backlog), and why they wait
    // (the place is away; empty once it is reached), each time either changes.
    virtual void RecordsForwarded(size_t backlog, const std::string& away) {
        (void)backlog;
        (void)away;
    }
};

// One port as a front end provides it.
struct StationPort {
    std::string name; // "COM7"
    ClockPump* clock; // this port's thread's own clock
    std::function<std::unique_ptr<TComPort>()> makePort;
    LogSink* log = nullptr;
    TEnumCom::Source portSource; // the present ports: without this one, "ポートがありません"
    // The name the port's device is held by among the stations of this computer, as the
    // port's name resolves now (PortLockName); asked between units and while the port
    // waits, so that the hold follows the name. Empty: none now. Not set: never held.
    std::function<std::string()> lockName;
};

// What the station takes when it starts and keeps until it stops.
struct StationSetup {
    std::string productConfigPath;
    TEnvSettings env;
    TMainSettings settings;
    std::string imagePath; // empty: the built-in image
    // The journal every record is appended to first (and the lot's store), and the
    // records place's file it is forwarded to (see RecordsRoute); no place: none.
    std::string recordsPath;
    std::string recordsPlace;
    // The forwarder's clock; none: the system's.
    ClockPump* forwardClock = nullptr;
    std::string bootCeilingsPath; // what 自動 learnt of each port (none kept when empty)
    std::string lot;
    std::string station; // this computer's name
    // The station ends once this many units have ended, skipped ones included (0: never
    // by itself); no unit starts past it.
    int maxUnits = 0;
    // The version every module must report after its update. Required.
    std::string expectedVersion;
    // A rework lot: modules that already report the version are written all the same.
    bool rewriteCurrent = false;
    // How long a power cycle is waited for before the unit ends NG.
    uint32_t powerCycleTimeoutMs = 120000;
    // Where ports are held (DefaultPortLockFolder()); empty: not held.
    std::string portLockFolder;
    // The lot's serial numbers, one taken by each unit before it begins; none: the lot
    // has none.
    std::shared_ptr<SerialNumbers> serials;
    // The fixture's switch of each module's power: with one, nobody is asked for the power
    // cycle; it stays off this long.
    std::shared_ptr<PowerSwitch> powerSwitch;
    uint32_t powerOffMs = kDefaultPowerOffMs;
};
// Why a station cannot start with this set-up, or empty.
std::string StationSetupProblem(const StationSetup& setup);

class Station {
public:
    Station(StationSetup setup, std::vector<StationPort> ports, StationView& view);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // The lot's counts so far, from its records; they follow every record written.
    StationCounts Counts() const { return store_.Counts(); }
    // The records not yet forwarded to the records place.
    size_t Backlog() const { return backlog_.load(); }
    // Records the units of this file that a dead process left running (as NG,
    // abandoned), then runs every port on its own thread until stop is set (every running
    // unit ends interrupted, recorded) or maxUnits units have ended; returns when all
    // have ended.
    void Run(const std::atomic<bool>& stop);
    // The operator's click on a tile: the power cycle is done, the station goes on. Taken
    // only while the port asks for it: false otherwise.
    bool ClickTile(size_t port);
    // The same from a typed port name or number ("COM3", "com3", "3"): false when it
    // names no port of the station, or one that asks for nothing.
    bool ConfirmByName(const std::string& typed);
    const std::string& PortName(size_t port) const { return ports_[port].name; }
    // The port a typed name or number names, if any.
    std::optional<size_t> PortNamed(const std::string& typed) const;
    // Units that ended in this run, and how many of them ended NG (stopped ones included).
    int UnitsEnded() const;
    int UnitsNg() const;
    int AbandonedRecorded() const { return abandoned_.load(); }
    // A port found at its start that no update could run (no image, no product values, no
    // version): its log said why.
    bool SetupRefused() const { return setupRefused_.load(); }

    // How often an empty port is looked at, and a powered or removed module asked.
    static constexpr uint32_t kWaitingPollMs = 1000;
    static constexpr uint32_t kProbeIntervalMs = 500;
    // A module counts as removed once it has answered at no speed for this long.
    static constexpr uint32_t kRemovedAfterMs = 2000;
    // Where no mark proves the power cycle, the module must be silent this long first.
    static constexpr uint32_t kPowerOffSilenceMs = 1000;
    // How often a record that could not be written is tried again.
    static constexpr uint32_t kRecordRetryMs = 3000;

private:
    class PortUi;
    class PortGate;
    struct PortRun;
    void RunPort(size_t index, const std::atomic<bool>& stop);
    bool RunOneUnit(PortRun& run);
    // What the station knows of the module just found: its factory data's digest, and
    // when it ended NG in this lot before, what its rework restores.
    struct ModuleSeen {
        std::string moduleId;
        int reworkOf = 0;
        std::string reworkSerial;
        std::optional<int32_t> restoreSpeed;
        std::optional<uint8_t> restoreMode;
    };
    ModuleSeen LookAtModule(PortRun& run);
    // What a unit's phases hand on to each other.
    struct UnitUnderWay {
        UnitStart start;
        bool afterSwap = false; // its module was put in at the last unit's power cycle
        ModuleSeen seen;
        std::string serial;
        int foundSpeed = 0; // the reader's speed as found, to look for its removal at
    };
    // Where a unit's phase leaves the port: on to the next phase, back to looking (after
    // the wait its tile says), or at its end (the station is finished or the set-up
    // refused).
    enum class Go { On, LookAgain, End };
    // A supported reader found on the port, and the station still taking units.
    Go FindModule(PortRun& run, UnitUnderWay& unit);
    // Its factory data, its history in the lot, its serial number.
    Go IdentifyModule(PortRun& run, UnitUnderWay& unit);
    // Its record begun (sequence, serial marked used), its plan handed over, a new tile.
    Go BeginUnit(PortRun& run, const UnitUnderWay& unit);
    UpdatePlan UnitPlan(const PortRun& run, const ModuleSeen& seen) const;
    // The update itself (its power cycle proven through the port's gate), and its record.
    Go UpdateModule(PortRun& run);
    // A unit that may not start after all (no serial number, no record): the port waits a
    // moment and looks again; why is on the tile.
    Go UnitNotStarted(PortRun& run, StationStep step, const std::string& why);
    // The power cycle proven (its mark gone, or the module silent, then back), and the
    // module after it the one written and reporting the lot's version; or the unit's end.
    PowerCycleOutcome WaitForPowerCycle(PortRun& run, const UpdateReport& soFar);
    // After the power cycle: whether the module is the one written, as far as its factory
    // data tell (identity: the evidence, for the record); open opens the port at 19200.
    bool ConfirmSameModule(PortRun& run, const std::function<bool()>& open, std::string& identity);
    void WaitForRemoval(PortRun& run);
    // Whether a reader answers its model-name question at speed (the port reopened at it).
    bool AnswersAt(PortRun& run, int speed);
    // The first discovery speed a reader answers at, if any.
    std::optional<int> SpeedThatAnswers(PortRun& run);
    // A module whose reader firmware is gone, its boot loader answering bit-rate matching;
    // the fixture's switch then starts the loader over for the rewrite.
    bool FoundInBootLoader(PortRun& run);
    // Whether a reader answers at a discovery speed other than speed; the port is left
    // closed, set to speed.
    bool AnswersAtAnotherSpeed(PortRun& run, int speed);
    // Writes the unit's record (trying again until it is written or the station stops),
    // then counts it and tells the front end.
    void EndUnit(PortRun& run, const std::string& line, const UpdateReport& report);
    // Holds the device the port's name points to now, letting go of the one it pointed to
    // before; waits (the tile says who holds it) while another station holds it. False once
    // stop is set meanwhile.
    bool HoldPort(PortRun& run, const std::atomic<bool>& stop);
    void Pause(PortRun& run, uint32_t ms);
    void Show(PortRun& run);
    // Whether a further unit may start now.
    bool MayStartUnit();
    bool Finished() const;

    StationSetup setup_;
    std::vector<StationPort> ports_;
    StationView& view_;
    StationStore store_;
    std::vector<std::unique_ptr<std::atomic<bool>>> clicked_;
    std::vector<std::unique_ptr<std::atomic<bool>>> asking_; // waiting for the power cycle

    mutable std::mutex mutex_;
    int started_ = 0;
    int ended_ = 0;
    int ng_ = 0;
    std::string away_;               // why the records place was not reached, as last told
    std::atomic<int> unrecorded_{0}; // ports holding a record they could not write
    std::atomic<int> abandoned_{0};
    std::atomic<bool> setupRefused_{false};
    std::atomic<size_t> backlog_{0};
};
