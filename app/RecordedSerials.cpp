#include "app/RecordedSerials.h"

#include "app/CompactRecord.h"
#include "app/LotReport.h"
#include "app/UpdateReport.h"
#include "paths/Utf8Paths.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;

// The serial number of a line the lot report takes as a record (one with a verdict and a
// start), or empty.
std::string SerialOfRecord(std::string_view line) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // Most records have no number: they are passed over without being read.
    if (line.find("serial") == std::string_view::npos && line.find('\\') == std::string_view::npos)
        return {};
    CompactRecord compact;
    if (compact.Read(line)) {
        using K = CompactRecord;
        const auto verdict = compact.String(K::Verdict);
        const auto start = compact.String(K::Start);
        if (verdict && !verdict->empty() && start && !start->empty())
            return compact.Text(K::Serial);
    }
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object())
        return {};
    const auto text = [&record](const char* key) {
        const auto it = record.find(key);
        return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text("verdict").empty() || text("start").empty())
        return {};
    return text("serial");
}

} // namespace

bool FollowedFile::Follow(const std::string& path,
                          const std::function<void(std::string_view)>& take, bool wholeTail,
                          const std::function<void()>& restart) {
    const fs::path file = PathFromUtf8(path);
    std::error_code error;
    const uint64_t size = fs::file_size(file, error);
    if (error)
        return !fs::exists(file, error) && !error;
    if (size < offset_) {
        // Replaced or cut by hand: what was read of it no longer stands.
        offset_ = 0;
        partial_.clear();
        if (restart)
            restart();
    }
    if (size > offset_) {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return false;
        in.seekg(static_cast<std::streamoff>(offset_));
        const char* ends = crOrLf_ ? "\r\n" : "\n";
        std::string chunk(std::min<uint64_t>(size - offset_, 1 << 20), '\0');
        while (in) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            const auto got = static_cast<size_t>(in.gcount());
            if (got == 0)
                break;
            offset_ += got;
            const std::string_view bytes(chunk.data(), got);
            size_t start = 0;
            for (size_t end; (end = bytes.find_first_of(ends, start)) != std::string_view::npos;
                 start = end + 1) {
                if (partial_.empty()) {
                    take(bytes.substr(start, end - start));
                } else {
                    partial_.append(bytes.substr(start, end - start));
                    take(partial_);
                    partial_.clear();
                }
            }
            partial_.append(bytes.substr(start));
        }
    }
    if (wholeTail && !partial_.empty()) {
        take(partial_);
        partial_.clear();
    }
    return true;
}

RecordedSerials::RecordedSerials(std::string place) : place_(std::move(place)) {
    Refresh();
}

void RecordedSerials::Refresh() {
    std::lock_guard<std::mutex> lock(mutex_);
    RefreshLocked();
}

void RecordedSerials::RefreshLocked() {
    // A folder that is not there (a share away) keeps what was read of it.
    std::error_code ec;
    if (RecordsFileFor(place_, "-") != place_ && !fs::is_directory(PathFromUtf8(place_), ec))
        return;
    std::set<std::string> present;
    for (const std::string& path : RecordsFilesOf(place_)) {
        present.insert(path);
        File& file = files_[path];
        const auto take = [&file](std::string_view line) {
            if (std::string serial = SerialOfRecord(line); !serial.empty())
                ++file.counts[serial];
        };
        // An unreadable file (a share gone for a moment) keeps what was read of it.
        file.lines.Follow(path, take, false, [&file] { file.counts.clear(); });
    }
    // A file gone from the folder no longer counts, as the lot report would not see it.
    for (auto it = files_.begin(); it != files_.end();)
        it = present.count(it->first) ? std::next(it) : files_.erase(it);
}

int RecordedSerials::Count(const std::string& number) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int total = 0;
    for (const auto& [path, file] : files_)
        if (const auto it = file.counts.find(number); it != file.counts.end())
            total += it->second;
    return total;
}

int RecordedSerials::CountElsewhere(const std::string& number, const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const fs::path own = PathFromUtf8(path).lexically_normal();
    int total = 0;
    for (const auto& [file, counts] : files_)
        if (PathFromUtf8(file).lexically_normal() != own)
            if (const auto it = counts.counts.find(number); it != counts.counts.end())
                total += it->second;
    return total;
}

int RecordedSerials::RefreshedCount(const std::string& number) {
    Refresh();
    return Count(number);
}
