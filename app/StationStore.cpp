#include "app/StationStore.h"

#include "app/CompactRecord.h"
#include "paths/Utf8Paths.h"
#include "platform/FileLock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string_view>

#ifdef _WIN32
#include <process.h>
#define VX7_PROCESS_ID _getpid()
#else
#include <unistd.h>
#define VX7_PROCESS_ID ::getpid()
#endif

namespace {

namespace fs = std::filesystem;

// What a tally needs of one record.
struct StationRecordFields {
    std::string lot;
    std::string verdict;
    bool interrupted = false;
    std::optional<int> sequence;
};

// The records this program writes are read by their keys in one pass, which keeps a year of
// records within a second; anything else (hand-made, another layout) is parsed as JSON.
std::optional<bool> CompactFields(std::string_view line, StationRecordFields& out) {
    CompactRecord record;
    // Three answers: no value means the layout is not the compact one and the caller must parse
    // the line as JSON; false means it was read but is no station's record; true means out is
    // filled.
    if (!record.Read(line))
        return std::nullopt;
    using K = CompactRecord;
    const auto mode = record.String(K::Mode);
    const auto lot = record.String(K::Lot);
    const auto verdict = record.String(K::Verdict);
    if (mode != "station" || !lot || !verdict)
        return false;
    out.lot.assign(lot->data(), lot->size());
    out.verdict.assign(verdict->data(), verdict->size());
    out.interrupted = record.True(K::Interrupted);
    out.sequence = record.Integer(K::Sequence);
    return true;
}

bool ParsedFields(std::string_view line, StationRecordFields& out) {
    // With exceptions turned off, a broken or cut-off line gives a discarded value, which is not
    // an object and so is refused just below.
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object())
        return false;
    const auto text = [&record](const char* key) -> const nlohmann::json* {
        const auto it = record.find(key);
        return it != record.end() && it->is_string() ? &*it : nullptr;
    };
    const auto* mode = text("mode");
    const auto* lot = text("lot");
    const auto* verdict = text("verdict");
    if (mode == nullptr || *mode != "station" || lot == nullptr || verdict == nullptr)
        return false;
    out.lot = lot->get<std::string>();
    out.verdict = verdict->get<std::string>();
    const auto interrupted = record.find("interrupted");
    out.interrupted =
        interrupted != record.end() && interrupted->is_boolean() && interrupted->get<bool>();
    const auto sequence = record.find("sequence");
    // Callers such as ReadLotTallies pass the same object for line after line, so a record without
    // a sequence must clear the number left by the one before.
    out.sequence.reset();
    if (sequence != record.end() && sequence->is_number_integer())
        out.sequence = sequence->get<int>();
    return true;
}

// False for a line that is no station's record.
bool ReadStationFields(std::string_view line, StationRecordFields& out) {
    // The file is read in binary and cut at the line feed, so a line that ended in CR LF still
    // carries its CR here.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (const auto compact = CompactFields(line, out))
        return *compact;
    // A cheap text search spares the full JSON parse for lines that do not contain the word at
    // all.
    if (line.find("station") == std::string_view::npos)
        return false;
    return ParsedFields(line, out);
}

void Count(const StationRecordFields& fields, LotTally& tally) {
    ++tally.counts.total;
    switch (VerdictOf(fields.verdict, fields.interrupted)) {
    case Verdict::Skip:
        ++tally.counts.skipped;
        break;
    case Verdict::Ok:
        ++tally.counts.ok;
        break;
    case Verdict::Ng:
        ++tally.counts.ng;
        break;
    }
    if (fields.sequence)
        tally.lastSequence = std::max(tally.lastSequence, *fields.sequence);
}

// Hands each whole line of a file read in pieces to take; a last line without its end
// waits for the next piece.
template <typename Take> void EachLine(std::string& partial, std::string_view bytes, Take take) {
    // With "ab" held over and "c", line feed, "de", line feed, "f" coming in, take gets "abc" and
    // "de", and "f" is held for the next call. The views passed to take are valid only during that
    // call.
    size_t start = 0;
    if (!partial.empty()) {
        const size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            partial.append(bytes);
            return;
        }
        partial.append(bytes.substr(0, end));
        take(std::string_view(partial));
        partial.clear();
        start = end + 1;
    }
    for (size_t end; (end = bytes.find('\n', start)) != std::string_view::npos; start = end + 1)
        take(bytes.substr(start, end - start));
    partial.assign(bytes.substr(start));
}

// Returns the bytes read; a last line without its end is left in rest, when given.
template <typename Take>
uint64_t ReadWholeFile(const std::string& path, Take take, std::string* rest = nullptr) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    std::string partial;
    std::string chunk(1 << 20, '\0');
    uint64_t size = 0;
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last piece is usually shorter than the chunk: the read then fails the stream but has
        // still delivered bytes, so gcount decides and the loop ends afterwards. A file that
        // cannot be opened gives 0 and no lines.
        const auto got = static_cast<size_t>(in.gcount());
        if (got == 0)
            break;
        size += got;
        EachLine(partial, std::string_view(chunk.data(), got), take);
    }
    if (rest != nullptr)
        *rest = std::move(partial);
    return size;
}

// Shared by all stores of the process and therefore atomic: together with the process id it keeps
// mark names distinct even where two lots hand out the same sequence.
std::atomic<int> unitMarks{0};

// When the unit of a dead process was last known to be alive: the end its mark says, else
// the mark's last change (a mark of an older version), else now.
std::string LastAlive(const nlohmann::ordered_json& record, const fs::path& mark) {
    if (const auto end = record.find("end");
        end != record.end() && end->is_string() && !end->get<std::string>().empty())
        return end->get<std::string>();
    std::error_code error;
    const auto changed = fs::last_write_time(mark, error);
    if (error)
        return UtcNow();
    return UtcText(std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(changed))));
}

} // namespace

// Skipped units are left out of the share: 39 OK, 1 NG and 10 skipped give 100 * 39 / 40, "97.5%".
// With nothing written the division is avoided.
std::string YieldText(const StationCounts& counts) {
    const int written = counts.ok + counts.ng;
    if (written == 0)
        return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * counts.ok / written);
    return text;
}

bool ReadLines(const std::string& path, const std::function<void(std::string_view)>& take) {
    std::error_code error;
    if (!fs::is_regular_file(PathFromUtf8(path), error))
        return false;
    std::string rest;
    ReadWholeFile(path, take, &rest);
    // A file that ends with a line feed leaves nothing over, so no extra empty line is handed on.
    if (!rest.empty())
        take(rest);
    return true;
}

std::map<std::string, LotTally> ReadLotTallies(const std::string& recordsPath) {
    std::map<std::string, LotTally> tallies;
    StationRecordFields fields;
    ReadWholeFile(recordsPath, [&](std::string_view line) {
        if (ReadStationFields(line, fields))
            Count(fields, tallies[fields.lot]);
    });
    return tallies;
}

LotTally ReadLotTally(const std::string& recordsPath, const std::string& lot) {
    const auto tallies = ReadLotTallies(recordsPath);
    const auto it = tallies.find(lot);
    return it == tallies.end() ? LotTally{} : it->second;
}

std::string TrimmedLot(const std::string& lot) {
    // Blanks, and the ideographic space of a Japanese keyboard.
    static constexpr std::string_view blanks[] = {" ",  "\t", "\r",          "\n",
                                                  "\f", "\v", "\xE3\x80\x80"};
    std::string_view text = lot;
    // Each pass cuts a given blank at most once from each end, so passes repeat until one cuts
    // nothing. A tab, a space and "A" need three: the first cuts the tab, the second the space,
    // the third finds nothing.
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view blank : blanks) {
            if (text.size() >= blank.size() && text.substr(0, blank.size()) == blank) {
                text.remove_prefix(blank.size());
                cut = true;
            }
            if (text.size() >= blank.size() && text.substr(text.size() - blank.size()) == blank) {
                text.remove_suffix(blank.size());
                cut = true;
            }
        }
    }
    return std::string(text);
}

// The running folder is built from path_, and CountLine compares with lot_, so both members must
// stay declared before what uses them.
StationStore::StationStore(std::string recordsPath, std::string lot)
    : path_(std::move(recordsPath)), lot_(std::move(lot)), runningFolder_(path_ + ".running") {
    offset_ = ReadWholeFile(path_, [this](std::string_view line) { CountLine(line); });
}

void StationStore::CountLine(std::string_view line) {
    StationRecordFields fields;
    if (ReadStationFields(line, fields) && fields.lot == lot_)
        Count(fields, tally_);
}

StationStore::~StationStore() = default;

StationCounts StationStore::Counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tally_.counts;
}

int StationStore::LastSequence() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tally_.lastSequence;
}

// A line cut off at the end of one catch-up stays in partialLine_ and is completed by the next.
void StationStore::Absorb(const std::string& bytes) {
    EachLine(partialLine_, bytes, [this](std::string_view line) { CountLine(line); });
}

// Reads only what was appended since the last time: with offset_ at 500 and 120 new bytes, it
// moves to 620. On failure the offset stays, so the same bytes are asked for again. The caller
// holds the mutex and an open turn.
bool StationStore::CatchUp(RecordsTurn& turn, std::string& error) {
    std::string bytes;
    if (!turn.ReadFrom(offset_, bytes)) {
        error = turn.Error();
        return false;
    }
    offset_ += bytes.size();
    Absorb(bytes);
    return true;
}

// Numbers of units under way are not in the records file yet, so they are looked up in the marks.
// Marks of other lots or without a readable record are passed over; with no folder the answer is
// 0.
int StationStore::RunningSequenceMax() const {
    int highest = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(PathFromUtf8(runningFolder_), ec)) {
        const auto record =
            nlohmann::json::parse(LockedFile::Peek(Utf8FromPath(entry.path())), nullptr, false);
        if (!record.is_object())
            continue;
        const auto lot = record.find("lot");
        const auto sequence = record.find("sequence");
        if (lot != record.end() && lot->is_string() && *lot == lot_ && sequence != record.end() &&
            sequence->is_number_integer())
            highest = std::max(highest, sequence->get<int>());
    }
    return highest;
}

// Defined here because destroying mark_ needs the complete LockedFile, which the header only
// declares.
StationStore::Unit::~Unit() = default;

bool StationStore::Unit::WriteMark() {
    if (!mark_)
        return false;
    record_.endedUtc = UtcNow();
    // Rewritten in the records file's turn: a station taking a number reads every mark in
    // its turn, and must never find this one half written.
    RecordsTurn turn(recordsPath_);
    return mark_->Write(RecordLine(record_));
}

void StationStore::Unit::SetStage(const std::string& stage) {
    record_.failureStage = stage;
    WriteMark();
}

void StationStore::Unit::SetSerial(const std::string& serial, bool repeat) {
    record_.station.serial = serial;
    record_.station.repeat = repeat;
    WriteMark();
}

void StationStore::Unit::Progress(const UpdateReport& report, const std::string& running) {
    UpdateReport record = report;
    record.station.sequence = sequence_;
    if (record.station.serial.empty()) {
        record.station.serial = record_.station.serial;
        record.station.repeat = record_.station.repeat;
    }
    record.ok = false;
    record.interrupted = false;
    record.skipped = false;
    record.abandoned = true;
    record.failureStage = running.empty() ? record_.failureStage : running;
    record_ = std::move(record);
    WriteMark();
}

void StationStore::Unit::GiveBack() {
    if (mark_) {
        mark_->Remove();
        mark_.reset();
    }
}

std::unique_ptr<StationStore::Unit> StationStore::Begin(UpdateReport report, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    RecordsTurn turn(path_);
    if (!turn.IsOpen()) {
        error = turn.Error();
        return nullptr;
    }
    if (!CatchUp(turn, error))
        return nullptr;
    auto unit = std::make_unique<Unit>();
    unit->recordsPath_ = path_;
    unit->sequence_ = std::max(tally_.lastSequence, RunningSequenceMax()) + 1;
    report.station.sequence = unit->sequence_;
    report.ok = false;
    report.abandoned = true;
    report.failureStage = "find";
    report.endedUtc = UtcNow();
    unit->record_ = std::move(report);
    const std::string markPath =
        Utf8FromPath(PathFromUtf8(runningFolder_) /
                     (std::to_string(VX7_PROCESS_ID) + "-" + std::to_string(++unitMarks) + "-" +
                      std::to_string(unit->sequence_) + ".unit"));
    LockedFile::Outcome outcome;
    unit->mark_ = LockedFile::Open(markPath, false, outcome, error);
    if (!unit->mark_ || !unit->mark_->Write(RecordLine(unit->record_))) {
        if (unit->mark_) {
            error = "cannot write " + markPath;
            unit->mark_->Remove();
        }
        return nullptr;
    }
    // The number is the mark's now: the next one is higher whoever asks.
    tally_.lastSequence = std::max(tally_.lastSequence, unit->sequence_);
    return unit;
}

bool StationStore::End(Unit& unit, const std::string& line, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    RecordsTurn turn(path_);
    if (!turn.IsOpen()) {
        error = turn.Error();
        return false;
    }
    // After a failure the unit keeps its mark, so End can be called again with the same unit.
    if (!CatchUp(turn, error) || !turn.Append(line, error))
        return false;
    // Counted from the file, as any other process's record is.
    std::string ignored;
    // The record is already in the file, so a failure here must not be returned as one not
    // written; the next catch-up counts it. The mark goes only after the append: a crash in
    // between leaves both, which RecordAbandoned recognises by the key.
    CatchUp(turn, ignored);
    if (unit.mark_) {
        unit.mark_->Remove();
        unit.mark_.reset();
    }
    return true;
}

int StationStore::RecordAbandoned(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    struct Dead {
        std::unique_ptr<LockedFile> mark;
        nlohmann::ordered_json record;
        std::string lastAlive;
    };
    std::vector<Dead> dead;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(PathFromUtf8(runningFolder_), ec)) {
        if (entry.path().extension() != ".unit")
            continue;
        LockedFile::Outcome outcome;
        std::string ignored;
        auto mark = LockedFile::Open(Utf8FromPath(entry.path()), false, outcome, ignored);
        if (!mark)
            continue; // its process still runs the unit
        auto record = nlohmann::ordered_json::parse(mark->Read(), nullptr, false);
        std::string lastAlive = record.is_object() ? LastAlive(record, entry.path()) : "";
        dead.push_back({std::move(mark), std::move(record), std::move(lastAlive)});
    }
    if (dead.empty())
        return 0;
    RecordsTurn turn(path_);
    if (!turn.IsOpen()) {
        error = turn.Error();
        return 0;
    }
    if (!CatchUp(turn, error))
        return 0;
    // A unit whose record made it into the file before its process died is not recorded
    // twice.
    const auto key = [](const auto& record) {
        return record.value("station", nlohmann::json()).dump() + "/" +
               record.value("lot", nlohmann::json()).dump() + "/" +
               record.value("sequence", nlohmann::json()).dump();
    };
    std::set<std::string> recorded;
    ReadWholeFile(path_, [&](std::string_view text) {
        const auto record = nlohmann::json::parse(text, nullptr, false);
        if (record.is_object() && record.contains("sequence"))
            recorded.insert(key(record));
    });
    int written = 0;
    for (Dead& unit : dead) {
        if (unit.record.is_object() && !recorded.count(key(unit.record))) {
            unit.record["end"] = unit.lastAlive;
            const std::string line =
                unit.record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                "\n";
            if (!turn.Append(line, error))
                return written;
            ++written;
        }
        unit.mark->Remove();
    }
    std::string ignored;
    CatchUp(turn, ignored);
    return written;
}

std::optional<ModuleHistory> ReadModuleHistory(const std::string& recordsPath,
                                               const std::string& lot,
                                               const std::string& moduleId) {
    std::optional<ModuleHistory> history;
    if (moduleId.empty())
        return history;
    const std::string key = "\"module_id\":\"" + moduleId + "\"";
    ReadLines(recordsPath, [&](std::string_view line) {
        // Most lines are other modules': only those naming this one are parsed.
        if (line.find(key) == std::string_view::npos)
            return;
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object() || record.value("lot", "") != lot ||
            record.value("module_id", "") != moduleId)
            return;
        if (!history) {
            history.emplace();
            history->firstReaderSpeed = record.value("reader_speed", 0);
            if (const auto mode = record.find("reader_mode");
                mode != record.end() && mode->is_number_integer())
                history->firstReaderMode = mode->get<int>();
        }
        history->lastSequence = record.value("sequence", 0);
        history->lastSerial = record.value("serial", "");
        history->lastVerdict =
            VerdictText(VerdictOf(record.value("verdict", ""), record.value("interrupted", false),
                                  record.value("abandoned", false)));
    });
    return history;
}
