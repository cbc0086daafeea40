#include "update/UpdateReport.h"

#include "platform/Utf8Paths.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c); // UTF-8 passes through
            }
        }
    }
    return out + "\"";
}

std::string OrNull(const std::string& text) {
    return text.empty() ? "null" : Quoted(text);
}

std::string Crc(uint16_t crc) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", crc);
    return Quoted(text);
}

// Writes all of line in one call where the system allows; a short write is continued.
bool WriteWhole(int fd, const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
#ifdef _WIN32
        int n = ::_write(fd, line.data() + done, static_cast<unsigned>(line.size() - done));
#else
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
#endif
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string UtcNow() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string HostName() {
#ifdef _WIN32
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
#else
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
#endif
}

std::string RecordLine(const UpdateReport& r) {
    std::string steps;
    for (const auto& step : r.steps) {
        if (!steps.empty())
            steps += ",";
        steps += "{\"step\":" + Quoted(step.name) + ",\"ok\":" + (step.ok ? "true" : "false") +
                 ",\"ms\":" + std::to_string(step.ms) + "}";
    }
    std::string advice;
    for (const auto& line : r.advice)
        advice += (advice.empty() ? "" : ",") + Quoted(line);
    return "{\"tool\":" + Quoted(r.toolVersion) + ",\"start\":" + Quoted(r.startedUtc) +
           ",\"end\":" + Quoted(r.endedUtc) + ",\"host\":" + Quoted(r.host) +
           ",\"port\":" + Quoted(r.port) + ",\"reader_speed\":" + std::to_string(r.readerSpeed) +
           ",\"model\":" + OrNull(r.model) + ",\"rom_before\":" + OrNull(r.romBefore) +
           ",\"rom_after\":" + OrNull(r.romAfter) + ",\"image\":" + Quoted(r.imageSource) +
           ",\"image_crc\":" + Crc(r.imageCrc) +
           ",\"device_crc\":" + (r.deviceCrc ? Crc(*r.deviceCrc) : std::string("null")) +
           ",\"cpu\":" + Quoted(r.cpuType) + ",\"boot_rate\":" + std::to_string(r.bootRate) +
           ",\"steps\":[" + steps + "],\"verdict\":" + Quoted(r.ok ? "OK" : "NG") +
           ",\"failure_stage\":" + OrNull(r.failureStage) + ",\"advice\":[" + advice +
           "],\"interrupted\":" + (r.interrupted ? "true" : "false") + "}\n";
}

bool AppendRecord(const std::string& path, const std::string& line, std::string& error) {
    // Units in threads of one process take turns; other processes rely on O_APPEND.
    static std::mutex writing;
    std::lock_guard<std::mutex> turn(writing);
    std::error_code ignored;
    const std::filesystem::path file = PathFromUtf8(path);
    std::filesystem::path folder = file.parent_path();
    if (!folder.empty())
        std::filesystem::create_directories(folder, ignored);
#ifdef _WIN32
    int fd = ::_wopen(file.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, 0644);
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
#endif
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    bool ok = WriteWhole(fd, line);
    if (!ok)
        error = std::strerror(errno);
#ifdef _WIN32
    ok = ::_commit(fd) == 0 && ok;
    ::_close(fd);
#else
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
#endif
    return ok;
}

std::string DefaultRecordsPath(const std::string& portsDirectory) {
#ifdef _WIN32
    (void)portsDirectory;
    std::string local = EnvironmentValue("LOCALAPPDATA");
    return (local.empty() ? "." : local) + "\\vx7update\\records.jsonl";
#else
    std::filesystem::path ports(portsDirectory);
    if (!ports.has_filename())
        ports = ports.parent_path(); // "dir/" names dir
    return (ports.parent_path() / "records.jsonl").string();
#endif
}
