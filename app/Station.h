#pragma once

#include "app/MainWindowState.h"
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
// power cycle by watching the reader go silent and answer again, show the result, wait for
// the module to be removed, start over. No dialog is ever shown; the window and the
// console only draw what the station reports.

// Where a port of the station is.
enum class StationStep { Stopped, Waiting, Writing, PowerCycle, Remove, NoPort };
// The tile's large text for the step: "待機中", "書き込み中", ...
const char* StationStepText(StationStep step);

// What a port's tile shows.
struct StationTile {
    std::string port;
    StationStep step = StationStep::Stopped;
    int percent = 0;
    std::string romBefore; // the running or last unit's
    std::string romAfter;
    double seconds = 0;
    int sequence = 0; // the running or last unit's number in the lot, 0 before any
    // The last result, as the single window shows it.
    std::optional<bool> lastOk;
    std::string resultLine;
    std::vector<std::string> advice;
};

struct StationCounts {
    int total = 0;
    int ok = 0;
    int ng = 0;
};
// "97.5%", or "-" before the first unit.
std::string YieldText(const StationCounts& counts);

// The counts of a lot and the number of its last unit, from the records file: a station
// that starts again continues where the lot stood. Units stopped by the operator count
// as NG.
struct LotTally {
    StationCounts counts;
    int lastSequence = 0;
};
LotTally ReadLotTally(const std::string& recordsPath, const std::string& lot);

// The counts since a reset: the lot's counts less those at its last reset.
StationCounts CountsSince(const StationCounts& counts, const StationCounts& atReset);

// What the station window keeps between runs: the ports ticked, the lot, and for each lot
// its counts at its last counter reset (the records stay as they are).
struct StationChoice {
    std::vector<std::string> ports;
    std::string lot;
    std::map<std::string, StationCounts> resets;
};
// station.json in the folder of the records file.
std::string StationChoicePath(const std::string& recordsPath);
// An empty choice when the file is missing or unreadable.
StationChoice LoadStationChoice(const std::string& path);
bool SaveStationChoice(const std::string& path, const StationChoice& choice);

// Called from the ports' threads; a front end hands them on to its own thread.
class StationView {
public:
    virtual ~StationView() = default;
    virtual void TileChanged(size_t port, const StationTile& tile) = 0;
    // A unit ended (its record written): the tile with the result, and the lot's counts.
    virtual void UnitEnded(size_t port, const StationTile& tile, const UpdateReport& report,
                           const StationCounts& counts) = 0;
    // The result's sound, as the single window plays it.
    virtual void PlaySound(const std::string& name) { (void)name; }
};

// One port as a front end provides it.
struct StationPort {
    std::string name; // "COM7"
    ClockPump* clock; // this port's thread's own clock
    std::function<std::unique_ptr<TComPort>()> makePort;
    LogSink* log = nullptr;
    TEnumCom::Source portSource; // the present ports: without this one, "ポートがありません"
};

// What the station takes when it starts and keeps until it stops.
struct StationSetup {
    std::string productConfigPath;
    TEnvSettings env;
    TMainSettings settings;
    std::string imagePath; // empty: the built-in image
    std::string recordsPath;
    std::string lot;
    std::string station; // this computer's name
    // The station ends once this many units have ended (0: never by itself); no unit
    // starts past it.
    int maxUnits = 0;
};

class Station {
public:
    Station(StationSetup setup, std::vector<StationPort> ports, StationView& view);
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // The lot's counts so far, from its records; Run continues them.
    const StationCounts& Counts() const { return counts_; }
    // Runs every port on its own thread until stop is set (every running unit ends
    // interrupted, recorded) or maxUnits units have ended; returns when all have ended.
    void Run(const std::atomic<bool>& stop);
    // The operator's click on a tile: the power cycle is done, the station goes on.
    void ClickTile(size_t port);
    // Units that ended in this run, and how many of them ended NG (stopped ones included).
    int UnitsEnded() const;
    int UnitsNg() const;
    // A port found at its start that no update could run (no image, no product values):
    // its log said why.
    bool SetupRefused() const { return setupRefused_.load(); }

    // How often an empty port is looked at, and a powered or removed module asked.
    static constexpr uint32_t kWaitingPollMs = 1000;
    static constexpr uint32_t kProbeIntervalMs = 500;
    // A module counts as removed once it has not answered for this long.
    static constexpr uint32_t kRemovedAfterMs = 2000;

private:
    class PortUi;
    struct PortRun;
    void RunPort(size_t index, const std::atomic<bool>& stop);
    bool RunOneUnit(PortRun& run);
    void WaitForPowerCycle(PortRun& run);
    void WaitForRemoval(PortRun& run);
    void Pause(PortRun& run, uint32_t ms);
    void Show(PortRun& run);
    // The next unit's number, or 0 when no further unit may start.
    int ReserveUnit();
    void CountUnit(PortRun& run, const UpdateReport& report);
    bool Finished() const;

    StationSetup setup_;
    std::vector<StationPort> ports_;
    StationView& view_;
    std::vector<std::unique_ptr<std::atomic<bool>>> clicked_;

    mutable std::mutex mutex_;
    StationCounts counts_;
    int lastSequence_ = 0;
    int started_ = 0;
    int ended_ = 0;
    int ng_ = 0;
    std::atomic<bool> setupRefused_{false};
};
