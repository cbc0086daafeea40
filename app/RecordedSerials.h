#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// A file that others append lines to, read from where the last reading stopped. A last
// line without its end is kept back for the next reading (its writer may be half-way
// through it), unless the reading takes the rest of the file as it stands.
class FollowedFile {
public:
    // CR, LF and CRLF end lines where crOrLf is set; else LF only.
    explicit FollowedFile(bool crOrLf) : crOrLf_(crOrLf) {}
    // Hands every new whole line to take; with wholeTail a last line without its end too.
    // False when the file could not be read (a missing file reads as empty). A file shorter
    // than what was read of it (replaced, cut by hand) is read again from its beginning,
    // after restart is called.
    bool Follow(const std::string& path, const std::function<void(std::string_view)>& take,
                bool wholeTail = false, const std::function<void()>& restart = {});
    uint64_t Offset() const { return offset_; }

private:
    bool crOrLf_;
    uint64_t offset_ = 0;
    std::string partial_;
};

// The serial numbers in the records of a records place: one records file, or every
// records-*.jsonl in a folder (each computer's), read as the lot report reads them. Read
// whole once; then every Refresh reads only what was appended since, so that a station
// can look at every record each time it takes a number.
class RecordedSerials {
public:
    explicit RecordedSerials(std::string place);
    // Takes in what the records place got since the last time.
    void Refresh();
    // How many records hold number, as of the last Refresh.
    int Count(const std::string& number) const;
    // Both at once.
    int RefreshedCount(const std::string& number);
    // How many records of files other than path hold number, as of the last Refresh.
    int CountElsewhere(const std::string& number, const std::string& path) const;

private:
    void RefreshLocked();

    struct File {
        FollowedFile lines{false};
        std::unordered_map<std::string, int> counts;
    };
    std::string place_;
    mutable std::mutex mutex_;
    std::map<std::string, File> files_; // by path
};
