#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What one firmware update did, kept apart from the controller (which holds secrets):
// only these fields ever reach a record.
struct UpdateReport {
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
    int bootRate = 0; // the boot session's bit rate, 0 when it was never reached
    std::vector<Step> steps;
    bool ok = false;
    std::string failureStage; // empty for OK
    std::vector<std::string> advice;
    bool interrupted = false;
};

// The current time as ISO 8601 UTC with seconds.
std::string UtcNow();
// This computer's name, or empty.
std::string HostName();

// The report as one line of JSON (a single object and a line feed).
std::string RecordLine(const UpdateReport& report);

// Appends the line to the records file with a single write, then flushes it to the disk,
// so that a crash never leaves half a line and concurrent writers never mix within one.
// The folder is made when missing. False with a reason when it could not be written.
bool AppendRecord(const std::string& path, const std::string& line, std::string& error);

// records.jsonl in the tool's data folder: beside the ports folder on Linux, the local
// application data folder on Windows.
std::string DefaultRecordsPath(const std::string& portsDirectory);
