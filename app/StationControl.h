#pragma once

#include "app/Station.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The line's equipment (a handler, a PLC, a test executive) drives the station over a line
// of text: a TCP connection or a serial line. Lines of ASCII end in CR or LF; each command
// gets one reply ("OK ..." or "ERR <code> ..."), ending in CR LF; events ("EVENT ...") come
// in between as they happen. The commands, the replies and the events are in the README.
// This is the protocol without any socket: bytes in, lines out, so that every case runs
// in a test without a network or a clock.

// What the station runs with, as the equipment chooses it while the station is stopped.
struct LotSelection {
    std::string lot;
    std::string version;
    bool rewriteCurrent = false; // a rework lot: up-to-date modules are written too
    bool serials = false;        // each unit takes a serial number before it starts
    bool serialRepeat = false;   // a rework lot: recorded numbers are taken again
};

// The station a front end lets the equipment drive. Called one command at a time.
class StationDriver {
public:
    virtual ~StationDriver() = default;
    virtual const std::vector<std::string>& Ports() const = 0;
    virtual bool Running(size_t port) const = 0;
    virtual std::optional<LotSelection> Selection() const = 0;
    // Taken only while every port is stopped; why it is not, or empty.
    virtual std::string Select(const LotSelection& selection) = 0;
    // Starts these (stopped) ports with the selection; why it could not, or empty.
    virtual std::string Start(const std::vector<size_t>& ports) = 0;
    // Stops these ports; returns once each has ended, its unit recorded.
    virtual void Stop(const std::vector<size_t>& ports) = 0;
    // A serial number for the unit that waits on port; false with the refusal's text.
    virtual bool OfferSerial(size_t port, const std::string& number, std::string& refusal) = 0;
    // The selected lot's counts, from its records.
    virtual StationCounts Counts() const = 0;
};

// The longest line taken, without its end.
inline constexpr size_t kControlLineLimit = 256;
// What a connection that reads nothing may have waiting for it before it is closed.
inline constexpr size_t kControlOutputLimit = 1 << 20;

// Whether two secrets are equal, in a time that depends on their lengths only.
bool SecretsEqual(const std::string& a, const std::string& b);
// A value in a reply or an event: bytes outside printable ASCII, blanks, '%' and '=' as
// %XX, so that every line stays ASCII and splits at its blanks; "-" for none.
std::string ControlValue(const std::string& text);
// A port's step as a word: "waiting", "writing", "power-cycle", ...
const char* StationStepWord(StationStep step);

// The equipment's connections to one station: which one controls, what each has said and
// is to be told. Told of everything on the ports as a StationView.
class StationControl : public StationView {
public:
    using Connection = uint64_t;
    // token: what a connection must send as its first line; empty: nothing.
    StationControl(StationDriver& driver, std::string token);
    ~StationControl() override;
    StationControl(const StationControl&) = delete;
    StationControl& operator=(const StationControl&) = delete;

    // Where the station says who connected, who left and who was refused.
    void SetLog(std::function<void(const std::string&)> log);
    // Called (from any thread) when something is there to be sent, or who controls changed.
    void SetChanged(std::function<void()> changed);

    // A new connection from peer ("192.0.2.7:50123", "COM5"). It controls when no other
    // does (once its token is taken); others only watch.
    Connection Open(const std::string& peer);
    void Close(Connection connection);
    // Bytes the connection sent, as they came.
    void Receive(Connection connection, const char* data, size_t size);
    // What is to be sent to it now, in order; empty when nothing.
    std::string TakeOutput(Connection connection);
    // It is to be closed once its output is sent: a refused token, or output nobody reads.
    bool Closing(Connection connection) const;
    // The peer of the connection that controls, or empty.
    std::string Controller() const;
    // The station is ending: from now on nothing may change it, and commands that would
    // are refused.
    void EndCommands();

    // StationView: the ports' tiles and events, from the ports' threads.
    void TileChanged(size_t port, const StationTile& tile) override;
    void UnitEnded(size_t port, const StationTile& tile, const UpdateReport& report,
                   const StationCounts& counts) override;
    void ModuleFound(size_t port, const std::string& romVersion) override;
    void UnitStarted(size_t port, const StationTile& tile) override;
    void StepStarted(size_t port, const std::string& step) override;
    void ModuleRemoved(size_t port) override;
    // A serial number taken for port was refused when its unit came to take it (another
    // unit of this station or another took or recorded it meanwhile): the unit waits on.
    void SerialRefused(size_t port, const std::string& number, const std::string& refusal);

private:
    struct Peer;
    struct PortSeen {
        StationStep step = StationStep::Stopped;
        int percent = 0;
        int sequence = 0;
        std::string serial;
        std::string stepName; // the unit's update step under way
        std::string lastResult;
    };
    // One line, or one error found while the line came.
    struct Item {
        std::string line;
        std::string error;
    };
    std::vector<Item> TakeLines(Peer& peer, const char* data, size_t size);
    void Handle(Connection connection, const Item& item);
    std::string Dispatch(Connection connection, const std::vector<std::string>& words);
    std::string Select(const std::vector<std::string>& words);
    std::string StartOrStop(const std::vector<std::string>& words, bool start);
    std::string Serial(const std::vector<std::string>& words);
    std::string Status(const std::vector<std::string>& words);
    std::string Result(const std::vector<std::string>& words);
    std::string Counts();
    // The ports words name (every port for none); a reply's error when one names none.
    std::string PortsNamed(const std::vector<std::string>& words, size_t from,
                           std::vector<size_t>& ports) const;
    std::optional<size_t> PortNamed(const std::string& word) const;
    void Send(Peer& peer, const std::string& line); // under mutex_
    void Reply(Connection connection, const std::string& line);
    void Event(const std::string& line);
    void Log(const std::string& line);
    void Changed();

    StationDriver& driver_;
    const std::string token_;
    std::function<void(const std::string&)> log_;
    std::function<void()> changed_;
    // One command at a time, whoever sends it; never taken under mutex_.
    std::mutex commandMutex_;
    mutable std::mutex mutex_;
    std::map<Connection, std::unique_ptr<Peer>> peers_;
    Connection next_ = 1;
    Connection controller_ = 0;
    bool ending_ = false; // under commandMutex_
    std::vector<PortSeen> ports_;
};
