#pragma once

#include "app/Station.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A port's state as a stack light, a relay to a PLC's input or a GPIO line shows it: busy
// while its unit runs, ok or ng at its end (a module up to date is ok), idle once the
// module is gone or the port has stopped.
//
// Each port's signals are given in order on a thread of the port's own, so that a slow or
// hanging program never holds up a unit, and a signal never changes a verdict: its failure
// is only said.
class SignalOutputs : public StationView {
public:
    // Gives a port's state ("busy", "ok", "ng", "idle"); why it failed, or empty.
    using Signal = std::function<std::string(const std::string& port, const std::string& state)>;
    // The program the engineer names, run as PROGRAM PORT STATE: no shell, at most
    // limitMs, its exit status checked, its standard error what it says.
    static Signal Program(std::string program, uint32_t limitMs = kDefaultLimitMs);
    static constexpr uint32_t kDefaultLimitMs = 10000;

    // ports: the station's, by their places; failed: told (on a signal's thread) of each
    // signal that failed, with the port's place and what to log.
    SignalOutputs(std::vector<std::string> ports, Signal signal,
                  std::function<void(size_t port, const std::string& line)> failed);
    // Gives what is still to be given, then ends.
    ~SignalOutputs() override;
    SignalOutputs(const SignalOutputs&) = delete;
    SignalOutputs& operator=(const SignalOutputs&) = delete;

    void TileChanged(size_t port, const StationTile& tile) override;
    void UnitEnded(size_t port, const StationTile& tile, const UpdateReport& report,
                   const StationCounts& counts) override;
    void UnitStarted(size_t port, const StationTile& tile) override;
    void ModuleRemoved(size_t port) override;

private:
    struct Port;
    void Give(size_t port, const char* state);
    void RunPort(Port& port);

    Signal signal_;
    std::function<void(size_t, const std::string&)> failed_;
    std::vector<std::unique_ptr<Port>> ports_;
};
