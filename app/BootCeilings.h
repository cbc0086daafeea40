#pragma once

#include <optional>
#include <string>

// What 自動 learnt of a port: a boot rate the target took but the line behind the port did
// not carry, and so the fastest rate to ask next time. Kept per port name in
// boot-rates.json beside the default records file, with the day it was learnt and what the
// system said of the device behind the port then.
struct BootCeiling {
    int rate = 0;
    std::string date;    // YYYY-MM-DD (UTC)
    std::string adapter; // the port's description from the system, or empty
};

// boot-rates.json in the folder of DefaultRecordsPath().
std::string DefaultBootCeilingsPath();
// Today as YYYY-MM-DD (UTC).
std::string UtcToday();

// The port's ceiling while it holds: learnt at most 30 days before today, and for the same
// device where the system names it both times. Nothing when the file is missing or
// unreadable.
std::optional<BootCeiling> LoadBootCeiling(const std::string& path, const std::string& port,
                                           const std::string& adapter, const std::string& today);
bool SaveBootCeiling(const std::string& path, const std::string& port, const BootCeiling& ceiling);
