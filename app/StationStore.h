#pragma once

#include "app/UpdateReport.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class LockedFile;

// A lot's counts: every unit handled, those that ended OK, NG (stopped and abandoned ones
// included), and those skipped because the module already held the lot's version.
struct StationCounts {
    int total = 0;
    int ok = 0;
    int ng = 0;
    int skipped = 0;
};
// The share of OK among the units written (OK and NG), "97.5%"; "-" before the first.
std::string YieldText(const StationCounts& counts);

struct LotTally {
    StationCounts counts;
    int lastSequence = 0;
};
// Every lot's counts and last number, from one reading of the records file. Lines that are
// not a station's record, cut short or with values of the wrong type are skipped.
std::map<std::string, LotTally> ReadLotTallies(const std::string& recordsPath);
// Hands each line of a file (without its end; a last one without an end too) to take,
// reading the file in large pieces. False when there is no such file.
bool ReadLines(const std::string& path, const std::function<void(std::string_view)>& take);
LotTally ReadLotTally(const std::string& recordsPath, const std::string& lot);

// A lot name as the operator meant it: without the blanks around it.
std::string TrimmedLot(const std::string& lot);

// The records file as a station's store. Every process that runs a station on the file
// takes its turns under the file's lock: a unit's number is taken there, and its record
// appended there, so the window and several consoles never hand out a number twice.
// While a unit runs it is marked by a small file in the folder "<records>.running", held
// under a lock of the system and rewritten as the unit goes (its serial number, its steps):
// a station that starts finds the marks whose process died and records those units as
// abandoned, as far as they got, ended when last seen alive. The lot's counts are read
// once and then follow what is appended (by this process or any other): a unit counts once
// its record is in the file, never before.
class StationStore {
public:
    StationStore(std::string recordsPath, std::string lot);
    ~StationStore();
    StationStore(const StationStore&) = delete;
    StationStore& operator=(const StationStore&) = delete;

    StationCounts Counts() const;
    int LastSequence() const;

    // A unit under way: its number and its mark.
    class Unit {
    public:
        ~Unit();
        int Sequence() const { return sequence_; }
        // What an abandoned record of the unit names as its stage.
        void SetStage(const std::string& stage);
        // The unit's serial number, once it is taken.
        void SetSerial(const std::string& serial, bool repeat);
        // What the unit has done so far (its steps, its boot rate), for its abandoned
        // record; running names the step under way as its stage (empty: the stage stays).
        void Progress(const UpdateReport& report, const std::string& running);
        // The unit never began (nothing was sent): its mark goes, its number is free.
        // A unit dropped without End or GiveBack keeps its mark, to be recorded as
        // abandoned by the next station.
        void GiveBack();

    private:
        friend class StationStore;
        // Rewrites the mark with the abandoned record as it would be written now: its end is
        // the last moment the unit was known to be alive.
        bool WriteMark();
        std::string recordsPath_;
        int sequence_ = 0;
        UpdateReport record_; // the abandoned record
        std::unique_ptr<LockedFile> mark_;
    };

    // Takes the lot's next number and marks the unit as under way; report is the unit as
    // known at its start. Null with the reason when the file or the mark cannot be written.
    std::unique_ptr<Unit> Begin(UpdateReport report, std::string& error);
    // Appends the unit's record and ends its mark; the counts take it in. False with the
    // reason when the record was not written: nothing is counted, the mark stays.
    bool End(Unit& unit, const std::string& line, std::string& error);
    // Units of processes that died while they ran: each recorded NG, "abandoned". How
    // many were recorded.
    int RecordAbandoned(std::string& error);

    const std::string& RunningFolder() const { return runningFolder_; }

private:
    void Absorb(const std::string& bytes);
    void CountLine(std::string_view line);
    bool CatchUp(RecordsTurn& turn, std::string& error);
    int RunningSequenceMax() const;

    std::string path_;
    std::string lot_;
    std::string runningFolder_;
    mutable std::mutex mutex_;
    uint64_t offset_ = 0;
    std::string partialLine_;
    LotTally tally_;
};

// What the lot's records say of one module (told by its module_id): the speed and
// operation-mode byte it was first found with, and its last unit.
struct ModuleHistory {
    int firstReaderSpeed = 0;
    std::optional<int> firstReaderMode;
    int lastSequence = 0;
    std::string lastVerdict; // "OK", "NG" or "SKIP"
    std::string lastSerial;
};
// Null when no record of the lot names the module.
std::optional<ModuleHistory> ReadModuleHistory(const std::string& recordsPath,
                                               const std::string& lot, const std::string& moduleId);
