#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What one firmware update did, kept apart from the controller (which holds secrets):
// only these fields ever reach a record.
struct UpdateReport {
    // What tells this record from every other, in every copy of it (the journal, the
    // records place, a database): a random UUID made when the unit begins.
    std::string id;

    struct Step {
        std::string name; // "link", "program-mode", "connect", "id-check", "erase", ...
        bool ok = false;
        uint32_t ms = 0;
    };

    std::string toolVersion;
    std::string startedUtc; // ISO 8601, e.g. 2026-12-15T18:44:00Z
    std::string endedUtc;
    std::string host;
    std::string port;
    int readerSpeed = 0; // the speed the reader was found at
    std::string model;
    std::string romBefore;
    std::string romAfter;    // empty when it could not be read
    std::string imageSource; // "built-in" or the loaded file's path
    uint16_t imageCrc = 0;
    std::optional<uint16_t> deviceCrc;
    std::string cpuType;
    // The boot session's bit rate as the port's driver ran it, 0 when it was never reached.
    int bootRate = 0;
    // A rate the target took that the line did not carry (then no rate is recorded), or 0.
    int bootRateFailed = 0;
    std::string bootRateBy; // "board" when an interface board fixed the rate, or empty
    std::vector<Step> steps;
    // How the power cycle after the write was done ("switch", "operator", "confirmed");
    // empty when there was none.
    std::string powerCycle;
    bool ok = false;
    std::string failureStage; // empty for OK
    std::vector<std::string> advice;
    bool interrupted = false;
    // A station's unit whose module already held the lot's version: nothing was written.
    bool skipped = false;
    // A station's unit whose process ended before it did, recorded when a station next
    // started on the records file.
    bool abandoned = false;
    // A unit of a production station: its lot, the station (host), its number in the lot
    // and the mode ("station"); none of them in a record when mode is empty.
    struct StationFields {
        std::string lot;
        std::string station;
        int sequence = 0;
        std::string mode;
        // The version a module must report after its update.
        std::string expectedVersion;
        std::string serial;  // 製造番号, when the lot reads them
        bool repeat = false; // a rework lot: its serial numbers may have records already
        // What tells this module from others: a digest of its factory data, read without
        // changing anything ("factory:…"); empty when none could be read.
        std::string moduleId;
        // The evidence that the module at the end is the one the unit began with:
        // "factory-data", or "none" where nothing told modules apart; empty when not asked.
        std::string identity;
        // The target's own CRC of its user area, read before anything was erased.
        std::optional<uint16_t> proofCrc;
        // The reader's operation-mode byte as the unit found it, restored on its rework.
        std::optional<int> readerMode;
        // The sequence of the earlier NG record of the same module, when this is its rework.
        int reworkOf = 0;
        // Found in its boot loader (no reader firmware) and written as rewrite mode writes.
        bool rewrite = false;
    } station;
};

// The current time as ISO 8601 UTC with seconds.
std::string UtcNow();
// A moment as UtcNow writes it.
std::string UtcText(std::time_t seconds);
// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SSZ"; none for anything else.
std::optional<std::time_t> UtcSeconds(const std::string& stamp);
// This computer's name, or empty.
std::string HostName();

// A new record id: a random UUID (version 4), lowercase 8-4-4-4-12, from the system's
// random source.
std::string NewRecordId();
// Where NewRecordId takes its ids from instead, so that a test's records stay the same
// from run to run; an empty function goes back to the random ones.
void SetRecordIdSource(std::function<std::string()> source);

// Any text as a file name: its 64-bit FNV-1a hash in 16 lowercase hex digits.
std::string NameHash(std::string_view text);

// The report as one line of JSON (a single object and a line feed).
std::string RecordLine(const UpdateReport& report);

// What a unit came to. A record keeps the update's own word ("verdict": OK, NG or SKIP)
// beside whether the unit was stopped or abandoned; every reader of records, counts,
// reports and tiles takes the unit's verdict from this one rule.
enum class Verdict { Ok, Ng, Skip };
// SKIP: a module proven up to date, nothing written. OK: an update that ended OK and was
// neither stopped nor abandoned. Anything else is NG: a failed step, a stop, a death.
Verdict VerdictOf(std::string_view recorded, bool interrupted, bool abandoned = false);
// A report's OK also needs the module's own answers to bear it out (ContradictedStep).
Verdict VerdictOf(const UpdateReport& report);
// The step whose OK the module's own answers contradict: "verify" where a write ran and
// the target's CRC of its user area is missing or not the image's, "version" where the
// version read after the update is not the one the lot expects. Empty when none is.
std::string ContradictedStep(const UpdateReport& report);
// "OK", "NG" or "SKIP", as records say it.
const char* VerdictText(Verdict verdict);

class RecordFile;
// One turn at the records file: it is open to append and locked (against the other
// threads of this process and, through a lock of the system, other processes), so what
// others appended can be read and lines appended with no writer in between. One turn at a
// time per thread: a turn taken inside another waits for ever.
class RecordsTurn {
public:
    explicit RecordsTurn(const std::string& path);
    // A turn at a file in a records place elsewhere (a folder on a file server): its folder
    // must be there and is never made (a share that is away is not made again on this
    // disk), the file may be; the turn is the system's lock only, so that a share that
    // hangs never holds up this process's own records.
    static std::unique_ptr<RecordsTurn> AtPlace(const std::string& path);
    ~RecordsTurn();
    RecordsTurn(const RecordsTurn&) = delete;
    RecordsTurn& operator=(const RecordsTurn&) = delete;

    bool IsOpen() const;
    const std::string& Error() const;
    // The file's bytes from offset to its end.
    bool ReadFrom(uint64_t offset, std::string& bytes);
    // Appends the line whole, as AppendRecord does; false with a reason when it was not.
    bool Append(const std::string& line, std::string& error);
    // The file's size now, if it can be told.
    std::optional<uint64_t> Size();
    // Cuts the file back to size (a last line cut short, taken away before it is sent
    // again whole).
    bool TruncateTo(uint64_t size);

private:
    RecordsTurn() = default;
    std::unique_lock<std::mutex> turn_;
    std::unique_ptr<RecordFile> file_;
};

// Appends the line to the records file in one piece, then flushes it to the disk. Writers
// in other processes take turns through a lock on the file, and each append goes to the
// end of the file as one operation of the system, so records never mix or overwrite one
// another. A write cut short (a full disk) is taken back, so the file still ends on a
// whole line, and a cut last line it finds is ended first. The folder is made when missing. False
// with a reason when the record was not written.
bool AppendRecord(const std::string& path, const std::string& line, std::string& error);

// records.jsonl in the user's state folder: $XDG_STATE_HOME/vx7update (when absolute),
// else $HOME/.local/state/vx7update; %LOCALAPPDATA%\vx7update on Windows. The environment
// is passed in for tests; without a usable value the current folder is taken.
std::string DefaultRecordsPath(const std::function<std::string(const char*)>& environment,
                               bool windowsLayout);
// The same with the process environment, for the running system.
std::string DefaultRecordsPath();
// Where this computer appends its records when given fileOrFolder: a file as it is; a
// folder (one that exists, or any path ending in a separator, so that a share that is away
// for now still names a folder) holds one file per computer, records-<computer>.jsonl, so
// that two computers never append to one file over a network.
std::string RecordsFileFor(const std::string& fileOrFolder, const std::string& computer);
// The computer's part of those names: ASCII letters, digits, dots and dashes as they are and
// any other ASCII as '_' (as it always was); other characters kept as they are, but what no
// file name may hold (bytes that are not UTF-8, control characters), which becomes '_' with
// a short hash of the name after it. "unknown" for no name.
std::string ComputerFileName(const std::string& computer);
