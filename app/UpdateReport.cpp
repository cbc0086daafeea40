#include "app/UpdateReport.h"

#include "paths/Utf8Paths.h"
#include "settings/ConfigLookup.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <random>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
constexpr const char* kRecordsFileName = "records.jsonl";
#ifdef _WIN32
constexpr bool kWindowsLayout = true;
#else
constexpr bool kWindowsLayout = false;
#endif
} // namespace

#ifdef _WIN32

// The records file, opened to append and held under a lock for one record. Without
// FILE_WRITE_DATA every write goes to the end of the file as one operation, whoever else
// appends; the lock (on a byte far past any record, so readers are never refused) makes
// writers that also repair a cut-short write take turns.
class RecordFile {
public:
    explicit RecordFile(const std::string& path) : path_(WideFromUtf8(path)) {
        handle_ = ::CreateFileW(path_.c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            Fail();
            return;
        }
        OVERLAPPED at = LockPosition();
        // Some shares offer no locks; the append itself still lands whole.
        locked_ = ::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
    }
    ~RecordFile() {
        if (handle_ == INVALID_HANDLE_VALUE)
            return;
        if (locked_) {
            OVERLAPPED at = LockPosition();
            ::UnlockFileEx(handle_, 0, 1, 0, &at);
        }
        ::CloseHandle(handle_);
    }
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    const std::string& Error() const { return error_; }

    std::optional<uint64_t> Size() {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(handle_, &size))
            return std::nullopt;
        return static_cast<uint64_t>(size.QuadPart);
    }
    bool Append(const std::string& bytes, size_t& written) {
        written = 0;
        while (written < bytes.size()) {
            DWORD done = 0;
            if (!::WriteFile(handle_, bytes.data() + written,
                             static_cast<DWORD>(bytes.size() - written), &done, nullptr) ||
                done == 0)
                return Fail();
            written += done;
        }
        return true;
    }
    // Cutting needs write access to the data, which an appending handle lacks.
    bool TruncateTo(uint64_t size) {
        HANDLE writer =
            ::CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (writer == INVALID_HANDLE_VALUE)
            return false;
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
        bool cut = ::SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof end) != 0;
        ::CloseHandle(writer);
        return cut;
    }
    bool Flush() { return ::FlushFileBuffers(handle_) != 0 || Fail(); }
    bool ReadAt(uint64_t offset, std::string& out) {
        out.clear();
        char buffer[65536];
        for (;;) {
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD got = 0;
            if (!::ReadFile(handle_, buffer, sizeof buffer, &got, &at))
                return ::GetLastError() == ERROR_HANDLE_EOF || Fail();
            if (got == 0)
                return true;
            out.append(buffer, got);
            offset += got;
        }
    }

private:
    static OVERLAPPED LockPosition() {
        OVERLAPPED at{};
        at.OffsetHigh = 0x7FFFFFFF;
        return at;
    }
    bool Fail() {
        error_ = SystemErrorText(::GetLastError());
        return false;
    }

    std::wstring path_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool locked_ = false;
    std::string error_;
};
#else

// The records file, opened to append and held under a lock for one record. O_APPEND puts
// each write at the end of the file as one operation, whoever else appends; the lock
// makes writers that also repair a cut-short write take turns.
class RecordFile {
public:
    explicit RecordFile(const std::string& path) {
        path_ = path;
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            Fail();
            return;
        }
        // A file system without locks still appends each write whole.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~RecordFile() {
        if (readFd_ >= 0)
            ::close(readFd_);
        if (fd_ >= 0)
            ::close(fd_); // and with it the lock
    }
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    const std::string& Error() const { return error_; }

    std::optional<uint64_t> Size() {
        struct stat status {};
        if (::fstat(fd_, &status) != 0)
            return std::nullopt;
        return static_cast<uint64_t>(status.st_size);
    }
    // The whole line in one write where the system allows; a short one is continued.
    bool Append(const std::string& bytes, size_t& written) {
        written = 0;
        while (written < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return Fail();
            written += static_cast<size_t>(n);
        }
        return true;
    }
    bool TruncateTo(uint64_t size) { return ::ftruncate(fd_, static_cast<off_t>(size)) == 0; }
    bool Flush() { return ::fsync(fd_) == 0 || Fail(); }
    // Reads what the file holds from offset; a file that is not a regular one (a pipe)
    // holds nothing to read back.
    bool ReadAt(uint64_t offset, std::string& out) {
        out.clear();
        struct stat status {};
        if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode))
            return true;
        if (readFd_ < 0)
            readFd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (readFd_ < 0)
            return Fail();
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::pread(readFd_, buffer, sizeof buffer, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return Fail();
            if (n == 0)
                return true;
            out.append(buffer, static_cast<size_t>(n));
            offset += static_cast<uint64_t>(n);
        }
    }

private:
    bool Fail() {
        error_ = std::generic_category().message(errno != 0 ? errno : EIO);
        return false;
    }

    std::string path_;
    int fd_ = -1;
    int readFd_ = -1;
    std::string error_;
};
#endif

namespace {

using Json = nlohmann::ordered_json;

Json OrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

std::string Crc(uint16_t crc) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", crc);
    return text;
}

// The length of the UTF-8 sequence at text[at] when it is a whole, valid one (no overlong
// form, no surrogate, at most U+10FFFF) of a character that is not a control character
// (U+0080..U+009F); else 0.
size_t KeptCharacterLength(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u)
            return 0;
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
        code <= 0x9F)
        return 0;
    return length;
}

} // namespace

std::string ComputerFileName(const std::string& computer) {
    // ASCII as it always was (the files of a shared folder are found by it): letters,
    // digits, dots and dashes stay, anything else becomes '_'. Other characters stay as
    // they are, so that "検査１" and "組立１" keep files of their own; what cannot stay in a
    // name (bytes that are not UTF-8, control characters) becomes '_', and a short hash of
    // the whole name follows, so that names that differ only there still differ.
    std::string name;
    bool replaced = false;
    for (size_t at = 0; at < computer.size();) {
        const char c = computer[at];
        if (static_cast<unsigned char>(c) < 0x80) {
            name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
            ++at;
        } else if (const size_t length = KeptCharacterLength(computer, at); length > 0) {
            name.append(computer, at, length);
            at += length;
        } else {
            name += '_';
            replaced = true;
            ++at;
        }
    }
    if (name.empty())
        return "unknown";
    if (replaced) {
        uint32_t hash = 2166136261u; // FNV-1a
        for (unsigned char c : computer)
            hash = (hash ^ c) * 16777619u;
        char text[16];
        std::snprintf(text, sizeof text, "-%08x", static_cast<unsigned>(hash));
        name += text;
    }
    return name;
}

std::string NameHash(std::string_view text) {
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    std::string name(16, '0');
    for (size_t i = 16; i-- > 0; hash >>= 4)
        name[i] = "0123456789abcdef"[hash & 0xF];
    return name;
}

std::string RecordsFileFor(const std::string& fileOrFolder, const std::string& computer) {
    if (fileOrFolder.empty())
        return fileOrFolder;
    const char last = fileOrFolder.back();
    std::error_code error;
    const bool folder = last == '/' || last == '\\' ||
                        std::filesystem::is_directory(PathFromUtf8(fileOrFolder), error);
    if (!folder)
        return fileOrFolder;
    const std::string name = ComputerFileName(computer);
    std::string path = fileOrFolder;
    if (last != '/' && last != '\\')
        path += '/';
    return path + "records-" + name + ".jsonl";
}

std::string UtcNow() {
    return UtcText(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

std::string UtcText(std::time_t seconds) {
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::optional<std::time_t> UtcSeconds(const std::string& stamp) {
    std::tm utc{};
    if (stamp.size() != 20 ||
        std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &utc.tm_year, &utc.tm_mon,
                    &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec) != 6)
        return std::nullopt;
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
#ifdef _WIN32
    const std::time_t seconds = _mkgmtime(&utc);
#else
    const std::time_t seconds = timegm(&utc);
#endif
    if (seconds == static_cast<std::time_t>(-1))
        return std::nullopt;
    return seconds;
}

std::string HostName() {
#ifdef _WIN32
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return GetComputerNameW(name, &size) ? Utf8FromWide(name, size) : std::string();
#else
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
#endif
}

namespace {

std::mutex idSourceMutex;
std::function<std::string()> idSource;

// Bytes from the system's own source: getrandom on Linux; on Windows the C library's
// random_device, which asks the system (rand_s) for each number.
void RandomBytes(unsigned char* bytes, size_t size) {
#ifdef _WIN32
    std::random_device device;
    for (size_t i = 0; i < size; i += 4) {
        const uint32_t value = device();
        for (size_t j = 0; j < 4 && i + j < size; ++j)
            bytes[i + j] = static_cast<unsigned char>(value >> (8 * j));
    }
#else
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(bytes + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::system_error(errno, std::generic_category(), "getrandom");
        got += static_cast<size_t>(n);
    }
#endif
}

} // namespace

std::string NewRecordId() {
    {
        std::lock_guard<std::mutex> lock(idSourceMutex);
        if (idSource)
            return idSource();
    }
    unsigned char bytes[16];
    RandomBytes(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    std::string text;
    for (size_t i = 0; i < sizeof bytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += "0123456789abcdef"[bytes[i] >> 4];
        text += "0123456789abcdef"[bytes[i] & 0x0F];
    }
    return text;
}

void SetRecordIdSource(std::function<std::string()> source) {
    std::lock_guard<std::mutex> lock(idSourceMutex);
    idSource = std::move(source);
}

namespace {
// The update's own word, as its record keeps it: never OK against the module's answers.
const char* RecordedVerdict(const UpdateReport& r) {
    return r.skipped ? "SKIP" : r.ok && ContradictedStep(r).empty() ? "OK" : "NG";
}

bool StepRanOk(const UpdateReport& r, std::string_view name) {
    return std::any_of(r.steps.begin(), r.steps.end(), [&](const UpdateReport::Step& step) {
        return step.name == name && step.ok;
    });
}
} // namespace

std::string ContradictedStep(const UpdateReport& r) {
    if (r.skipped)
        return {};
    if (StepRanOk(r, "write") && (!r.deviceCrc || *r.deviceCrc != r.imageCrc))
        return "verify";
    if (!r.station.expectedVersion.empty() && !r.romAfter.empty() &&
        r.romAfter != r.station.expectedVersion)
        return "version";
    return {};
}

Verdict VerdictOf(std::string_view recorded, bool interrupted, bool abandoned) {
    if (recorded == "SKIP" && !abandoned)
        return Verdict::Skip;
    if (recorded == "OK" && !interrupted && !abandoned)
        return Verdict::Ok;
    return Verdict::Ng;
}

Verdict VerdictOf(const UpdateReport& report) {
    return VerdictOf(RecordedVerdict(report), report.interrupted, report.abandoned);
}

const char* VerdictText(Verdict verdict) {
    switch (verdict) {
    case Verdict::Ok:
        return "OK";
    case Verdict::Skip:
        return "SKIP";
    case Verdict::Ng:
        break;
    }
    return "NG";
}

std::string RecordLine(const UpdateReport& r) {
    Json steps = Json::array();
    for (const auto& step : r.steps)
        steps.push_back({{"step", step.name}, {"ok", step.ok}, {"ms", step.ms}});
    // The id first, where a reader of many records finds it at once.
    Json record = r.id.empty() ? Json::object() : Json{{"id", r.id}};
    record.update(Json{
        {"tool", r.toolVersion},
        {"start", r.startedUtc},
        {"end", r.endedUtc},
        {"host", r.host},
        {"port", r.port},
        {"reader_speed", r.readerSpeed},
        {"model", OrNull(r.model)},
        {"rom_before", OrNull(r.romBefore)},
        {"rom_after", OrNull(r.romAfter)},
        {"image", r.imageSource},
        {"image_crc", Crc(r.imageCrc)},
        {"device_crc", r.deviceCrc ? Json(Crc(*r.deviceCrc)) : Json(nullptr)},
        {"cpu", r.cpuType},
        {"boot_rate", r.bootRateFailed != 0 ? Json(nullptr) : Json(r.bootRate)},
        {"steps", steps},
        {"verdict", RecordedVerdict(r)},
        {"failure_stage",
         OrNull(r.failureStage.empty() && r.ok ? ContradictedStep(r) : r.failureStage)},
        {"advice", r.advice},
        {"interrupted", r.interrupted},
    });
    if (!r.station.mode.empty()) {
        record["lot"] = r.station.lot;
        record["station"] = r.station.station;
        record["sequence"] = r.station.sequence;
        record["mode"] = r.station.mode;
        if (!r.station.expectedVersion.empty())
            record["expected_version"] = r.station.expectedVersion;
        if (!r.station.serial.empty())
            record["serial"] = r.station.serial;
        if (r.station.repeat)
            record["repeat"] = true;
        if (!r.station.moduleId.empty())
            record["module_id"] = r.station.moduleId;
        if (!r.station.identity.empty())
            record["identity"] = r.station.identity;
        if (r.station.proofCrc)
            record["proof_crc"] = Crc(*r.station.proofCrc);
        if (r.station.readerMode)
            record["reader_mode"] = *r.station.readerMode;
        if (r.station.reworkOf != 0)
            record["rework_of"] = r.station.reworkOf;
        if (r.station.rewrite)
            record["rewrite"] = true;
    }
    if (r.bootRateFailed != 0)
        record["boot_rate_failed"] = r.bootRateFailed;
    if (!r.bootRateBy.empty())
        record["boot_rate_by"] = r.bootRateBy;
    if (!r.powerCycle.empty())
        record["power_cycle"] = r.powerCycle;
    if (r.abandoned)
        record["abandoned"] = true;
    // Device bytes and names from the system need not be UTF-8; the line always is.
    return record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {
// Units in threads of one process take turns here, even where the file offers no lock.
std::mutex recordsTurn;
} // namespace

RecordsTurn::RecordsTurn(const std::string& path) : turn_(recordsTurn) {
    std::error_code ignored;
    std::filesystem::path folder = PathFromUtf8(path).parent_path();
    if (!folder.empty())
        std::filesystem::create_directories(folder, ignored);
    file_ = std::make_unique<RecordFile>(path);
}

std::unique_ptr<RecordsTurn> RecordsTurn::AtPlace(const std::string& path) {
    std::unique_ptr<RecordsTurn> turn(new RecordsTurn());
    turn->file_ = std::make_unique<RecordFile>(path);
    return turn;
}

RecordsTurn::~RecordsTurn() = default;

std::optional<uint64_t> RecordsTurn::Size() {
    return file_->IsOpen() ? file_->Size() : std::nullopt;
}

bool RecordsTurn::TruncateTo(uint64_t size) {
    return file_->IsOpen() && file_->TruncateTo(size);
}

bool RecordsTurn::IsOpen() const {
    return file_->IsOpen();
}

const std::string& RecordsTurn::Error() const {
    return file_->Error();
}

bool RecordsTurn::ReadFrom(uint64_t offset, std::string& bytes) {
    return file_->IsOpen() && file_->ReadAt(offset, bytes);
}

bool RecordsTurn::Append(const std::string& line, std::string& error) {
    if (!file_->IsOpen()) {
        error = file_->Error();
        return false;
    }
    const std::optional<uint64_t> before = file_->Size();
    // A last line cut short (a power loss while it was written) is ended first, so that
    // this record is not glued to it.
    std::string text = line;
    std::string last;
    if (before && *before > 0 && file_->ReadAt(*before - 1, last) && !last.empty() &&
        last[0] != '\n')
        text.insert(text.begin(), '\n');
    size_t written = 0;
    if (file_->Append(text, written) && file_->Flush())
        return true;
    error = file_->Error();
    // Never leave part of a line for the next record to continue: take it back, or at
    // least end it.
    if (written > 0 && !(before && file_->TruncateTo(*before))) {
        size_t ended = 0;
        file_->Append("\n", ended);
    }
    return false;
}

bool AppendRecord(const std::string& path, const std::string& line, std::string& error) {
    RecordsTurn turn(path);
    return turn.Append(line, error);
}

std::string DefaultRecordsPath(const std::function<std::string(const char*)>& environment,
                               bool windowsLayout) {
    std::string folder;
    if (windowsLayout) {
        folder = environment("LOCALAPPDATA");
    } else {
        // The XDG rule: a relative XDG_STATE_HOME is ignored.
        folder = environment("XDG_STATE_HOME");
        if (folder.empty() || folder.front() != '/') {
            std::string home = environment("HOME");
            folder = home.empty() ? std::string() : JoinPath(home, ".local/state", false);
        }
    }
    if (folder.empty())
        return kRecordsFileName;
    return JoinPath(JoinPath(folder, "vx7update", windowsLayout), kRecordsFileName, windowsLayout);
}

std::string DefaultRecordsPath() {
    return DefaultRecordsPath(EnvironmentValue, kWindowsLayout);
}
