#include "app/RecordsForwarder.h"

#include "app/JsonFile.h"
#include "app/UpdateReport.h"
#include "paths/Utf8Paths.h"
#include "platform/FileLock.h"
#include "platform/SystemClockPump.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

// What was forwarded so far, kept beside the journal: the journal's bytes whose records the
// place holds, the size the place's file had after them, and the folder they went to.
struct ForwardState {
    uint64_t journalDone = 0;
    uint64_t placeSize = 0;
    std::string folder;
    // The folder was seen as a mount of its own (a share mounted there).
    bool mountRoot = false;
};

std::string StatePath(const RecordsRoute& route) {
    return route.journal + ".forwarded";
}

ForwardState LoadState(const RecordsRoute& route) {
    ForwardState state;
    bool readable = false;
    const auto json = ReadJsonFile(StatePath(route), readable);
    // The journal is the place's own: its state needs no check of the place's name.
    if (!readable || !json.is_object())
        return state;
    const auto number = [&json](const char* key) -> uint64_t {
        const auto it = json.find(key);
        return it != json.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
    };
    state.journalDone = number("journal");
    state.placeSize = number("place_size");
    state.folder = json.value("folder", "");
    state.mountRoot = json.value("mount_root", false);
    return state;
}

bool SaveState(const RecordsRoute& route, const ForwardState& state) {
    return ReplaceJsonFile(StatePath(route), {{"place", route.place},
                                              {"journal", state.journalDone},
                                              {"place_size", state.placeSize},
                                              {"folder", state.folder},
                                              {"mount_root", state.mountRoot}});
}

// What tells the place's folder from another one put where it was (the empty mount point
// of a share that is away): its device and file number. Empty where the system does not
// tell (a share on Windows is gone as a whole when it is away).
std::string FolderIdentity(const fs::path& folder) {
#ifdef _WIN32
    // The volume and the file's number, from a handle on the folder itself.
    HANDLE handle = ::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {};
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = ::GetFileInformationByHandle(handle, &info) != 0;
    ::CloseHandle(handle);
    if (!read)
        return {};
    return std::to_string(info.dwVolumeSerialNumber) + ":" +
           std::to_string((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) |
                          info.nFileIndexLow);
#else
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0)
        return {};
    return std::to_string(static_cast<unsigned long long>(status.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(status.st_ino));
#endif
}

// Whether something is mounted on the folder (a share), bind mounts included; false where
// the system cannot tell.
bool IsMountRoot(const fs::path& folder) {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx status {};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_BASIC_STATS, &status) == 0 &&
        (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
#ifdef _WIN32
    (void)folder;
    return false;
#else
    struct stat here {};
    struct stat above {};
    return ::stat(folder.c_str(), &here) == 0 && ::stat((folder / "..").c_str(), &above) == 0 &&
           here.st_dev != above.st_dev;
#endif
}

// Why the place cannot be written now, or empty. The folder left where a share was
// mounted, or another one put where the records went before, is the share away: nothing is
// written there.
std::string AwayFrom(const RecordsRoute& route, const ForwardState& state) {
    const fs::path place = PathFromUtf8(route.place);
    const fs::path folder = place.parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return "記録の保存先がありません: " + Utf8FromPath(folder);
    if (state.mountRoot && !IsMountRoot(folder))
        return "記録の保存先がマウントされていません: " + Utf8FromPath(folder);
    if (state.placeSize > 0 && !state.folder.empty() && !fs::exists(place, ec) &&
        FolderIdentity(folder) != state.folder)
        return "記録の保存先が別のフォルダーです: " + Utf8FromPath(folder);
    return {};
}

struct JournalLine {
    std::string text; // with its line feed
    std::string id;
};

struct JournalTail {
    std::vector<JournalLine> lines;
    uint64_t end = 0; // the journal's offset after the last whole line
};

// The journal's whole lines from offset on; a last line without its end is still being
// written and waits.
JournalTail JournalLines(const std::string& path, uint64_t offset) {
    JournalTail tail;
    tail.end = offset;
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    if (!in)
        return tail;
    in.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof())
            break; // no line feed after it
        tail.end += line.size() + 1;
        if (line.empty() || line == "\r")
            continue;
        JournalLine taken;
        taken.id = RecordIdOf(line);
        taken.text = std::move(line) + "\n";
        tail.lines.push_back(std::move(taken));
    }
    return tail;
}

// The ids the place's file holds, and where its last whole line ends.
std::set<std::string> PlaceIds(const std::string& path, uint64_t& wholeEnd) {
    std::set<std::string> ids;
    wholeEnd = 0;
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    std::string line;
    uint64_t at = 0;
    while (std::getline(in, line)) {
        if (in.eof())
            break;
        at += line.size() + 1;
        wholeEnd = at;
        if (std::string id = RecordIdOf(line); !id.empty())
            ids.insert(std::move(id));
    }
    return ids;
}

} // namespace

std::string RecordIdOf(const std::string& line) {
    // Written by this tool, the id comes first; anything else is read as JSON.
    constexpr std::string_view lead = "{\"id\":\"";
    if (line.compare(0, lead.size(), lead) == 0) {
        const size_t end = line.find('"', lead.size());
        if (end != std::string::npos)
            return line.substr(lead.size(), end - lead.size());
    }
    if (line.find("\"id\"") == std::string::npos)
        return {};
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object())
        return {};
    const auto id = record.find("id");
    return id != record.end() && id->is_string() ? id->get<std::string>() : std::string();
}

RecordsRoute RouteOfRecords(const std::string& setting, const std::string& computer,
                            const std::string& journalFolder) {
    if (setting.empty())
        return {DefaultRecordsPath(), {}};
    const std::string file = RecordsFileFor(setting, computer);
    if (file == setting)
        return {setting, {}}; // a file is written as it is
    const fs::path folder = journalFolder.empty() ? PathFromUtf8(DefaultRecordsPath()).parent_path()
                                                  : PathFromUtf8(journalFolder);
    // One journal per place, named after the place's file however the folder was written
    // ("share", "./share/").
    std::error_code ec;
    fs::path named = fs::absolute(PathFromUtf8(file), ec);
    if (ec)
        named = PathFromUtf8(file);
    const std::string key = Utf8FromPath(named.lexically_normal());
    return {Utf8FromPath(folder / "journals" / ("records-" + NameHash(key) + ".jsonl")), file};
}

RecordsForwarder::RecordsForwarder(RecordsRoute route) : route_(std::move(route)) {
    backlog_ = ForwardBacklog(route_);
}

size_t RecordsForwarder::Backlog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return backlog_;
}

std::string RecordsForwarder::Away() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return away_;
}

bool RecordsForwarder::Forward(std::string& why) {
    why.clear();
    if (!route_.Forwarded())
        return true;
    const auto finish = [&](size_t backlog, const std::string& reason) {
        std::lock_guard<std::mutex> lock(mutex_);
        backlog_ = backlog;
        away_ = reason;
        why = reason;
        return reason.empty();
    };
    if (!notedFolder_)
        NoteFolder();
    std::error_code ec;
    if (!fs::exists(PathFromUtf8(route_.journal), ec))
        return finish(0, {});
    // One round at a time for the journal, whoever forwards it.
    LockedFile::Outcome outcome;
    std::string error;
    const auto rounds = LockedFile::Open(route_.journal + ".forwarding", true, outcome, error);
    if (!rounds)
        return finish(Backlog(), "cannot lock " + route_.journal + ".forwarding: " + error);
    ForwardState state = LoadState(route_);
    const uint64_t journalSize = fs::file_size(PathFromUtf8(route_.journal), ec);
    if (ec || journalSize <= state.journalDone)
        return finish(0, {});
    const JournalTail tail = JournalLines(route_.journal, state.journalDone);
    const size_t pending = tail.lines.size();
    if (tail.end == state.journalDone)
        return finish(0, {});
    const fs::path folder = PathFromUtf8(route_.place).parent_path();
    if (const std::string away = AwayFrom(route_, state); !away.empty())
        return finish(pending, away);
    const std::string identity = FolderIdentity(folder);
    const bool mounted = IsMountRoot(folder);
    const auto turn = RecordsTurn::AtPlace(route_.place);
    if (!turn->IsOpen())
        return finish(pending, turn->Error());
    const auto size = turn->Size();
    if (!size)
        return finish(pending, "cannot read " + route_.place);
    std::set<std::string> held;
    if (*size != state.placeSize) {
        // Someone else wrote there, or a round ended before its state was kept: what the
        // place holds decides.
        uint64_t wholeEnd = 0;
        held = PlaceIds(route_.place, wholeEnd);
        // A last line cut short (the share went away in the middle of it) is no record:
        // it goes, and its record is sent again whole.
        if (wholeEnd < *size && !turn->TruncateTo(wholeEnd))
            return finish(pending, "cannot repair " + route_.place);
    }
    std::string batch;
    for (const auto& line : tail.lines)
        if (line.id.empty() || held.insert(line.id).second)
            batch += line.text;
    if (!batch.empty() && !turn->Append(batch, error))
        return finish(pending, error);
    state.journalDone = tail.end;
    state.placeSize = turn->Size().value_or(0);
    state.folder = identity;
    state.mountRoot = state.mountRoot || mounted;
    SaveState(route_, state);
    return finish(0, {});
}

void RecordsForwarder::NoteFolder() {
    // A share mounted on the folder that drops before the first record is told from the
    // empty folder left where it was, as one that drops later is.
    notedFolder_ = true;
    const fs::path folder = PathFromUtf8(route_.place).parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return;
    fs::create_directories(PathFromUtf8(route_.journal).parent_path(), ec);
    LockedFile::Outcome outcome;
    std::string error;
    const auto rounds = LockedFile::Open(route_.journal + ".forwarding", true, outcome, error);
    ForwardState state = LoadState(route_);
    if (!rounds || state.mountRoot || !IsMountRoot(folder))
        return;
    state.mountRoot = true;
    SaveState(route_, state);
}

void RecordsForwarder::Run(ClockPump& clock, const std::atomic<bool>& stop,
                           const std::function<void(size_t, const std::string&)>& changed,
                           const std::function<void()>& eachRound) {
    size_t lastBacklog = Backlog();
    std::string lastAway;
    for (bool last = false; !last;) {
        last = stop.load();
        std::string why;
        const bool done = Forward(why);
        const size_t backlog = Backlog();
        if (changed && (backlog != lastBacklog || why != lastAway))
            changed(backlog, why);
        lastBacklog = backlog;
        lastAway = why;
        if (eachRound)
            eachRound();
        // In short slices, so that a stop is seen at once.
        const uint32_t wait = done ? kRoundMs : kRetryMs;
        const uint32_t from = clock.GetTickCount();
        while (!stop.load() && clock.GetTickCount() - from < wait) {
            clock.ProcessMessages();
            clock.Sleep(100);
        }
    }
}

BackgroundForwarding::BackgroundForwarding(RecordsRoute route) {
    thread_ = std::thread([this, route = std::move(route)] {
        SystemClockPump clock;
        RecordsForwarder(route).Run(clock, stop_);
    });
}

BackgroundForwarding::~BackgroundForwarding() {
    stop_ = true;
    thread_.join();
}

std::string PlaceAway(const RecordsRoute& route) {
    return route.Forwarded() ? AwayFrom(route, LoadState(route)) : std::string();
}

size_t ForwardBacklog(const RecordsRoute& route) {
    if (!route.Forwarded())
        return 0;
    return JournalLines(route.journal, LoadState(route).journalDone).lines.size();
}

std::string NotYetForwardedNote(const std::string& source, const std::string& computer,
                                const std::string& journalFolder) {
    const RecordsRoute route = RouteOfRecords(source, computer, journalFolder);
    const size_t backlog = ForwardBacklog(route);
    if (backlog == 0)
        return {};
    return "未転送 " + std::to_string(backlog) +
           ": このコンピューターの記録がまだ保存先に届いていません (この集計に含まれていません)";
}

void AdoptPlaceRecords(const RecordsRoute& route) {
    if (!route.Forwarded())
        return;
    std::error_code ec;
    const fs::path journal = PathFromUtf8(route.journal);
    if (fs::exists(journal, ec) || !fs::is_regular_file(PathFromUtf8(route.place), ec))
        return;
    fs::create_directories(journal.parent_path(), ec);
    LockedFile::Outcome outcome;
    std::string error;
    const auto rounds = LockedFile::Open(route.journal + ".forwarding", true, outcome, error);
    if (!rounds || fs::exists(journal, ec))
        return;
    uint64_t wholeEnd = 0;
    PlaceIds(route.place, wholeEnd);
    std::ifstream in(PathFromUtf8(route.place), std::ios::binary);
    std::string bytes(wholeEnd, '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(wholeEnd)))
        return;
    // Written beside and renamed: a journal is either whole or not there.
    const fs::path made = PathFromUtf8(route.journal + ".new");
    {
        std::ofstream out(made, std::ios::binary | std::ios::trunc);
        if (!(out << bytes) || !out.flush())
            return;
    }
    ForwardState state;
    state.journalDone = wholeEnd;
    // Its whole lines only: a cut last line there is taken away by the first round.
    state.placeSize = wholeEnd;
    state.folder = FolderIdentity(PathFromUtf8(route.place).parent_path());
    if (!SaveState(route, state))
        return;
    fs::rename(made, journal, ec);
}
