#pragma once

#include "app/SerialNumbers.h"
#include "app/Station.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class SystemClockPump;

// What a front end builds its station from, as data: the window's fields and the console's
// options both come down to this.
struct StationInputs {
    // The settings, image, product configuration, records file, lot, version and counts;
    // the ports' hold and the serial numbers are filled in from the rest.
    StationSetup setup;
    // The ports by name, in the station's order.
    std::vector<std::string> ports;
    // Where the system's COMn names resolve.
    std::string portsDirectory;
    // Each port's log, in the ports' order; missing or null: none.
    std::vector<LogSink*> logs;
    // A port the front end makes itself (a test's simulated module), held only as setup
    // says. Empty: the system's port on a clock of its own, held among the stations of
    // this computer.
    std::function<StationPort(const std::string& name)> makePort;
    // The lot's serial numbers, when it has any; a pattern PatternIsValid takes.
    std::optional<SerialNumbers::Options> serials;
    // The records every serial number is checked against and claimed in: a records file or
    // a folder of several stations' files; empty: setup.recordsPath.
    std::string recordSource;
    // Told of a scan refused after it was taken: another station took or recorded the
    // number before its unit came to take it. Called on the station's threads.
    std::function<void(const std::string& number, const std::string& refusal)> refusedLater;
};

// A station built from its inputs, with what it runs on and must outlive it: each system
// port's clock, the lot's serial numbers.
class StationAssembly {
public:
    StationAssembly(StationInputs inputs, StationView& view);
    ~StationAssembly();
    StationAssembly(const StationAssembly&) = delete;
    StationAssembly& operator=(const StationAssembly&) = delete;

    Station& Get() { return *station_; }
    // The lot's serial numbers; none when it has none.
    const std::shared_ptr<SerialNumbers>& Serials() const { return serials_; }
    // The numbers of the list left out as it was read, each with why.
    const std::vector<std::string>& Warnings() const { return warnings_; }

private:
    std::vector<std::unique_ptr<SystemClockPump>> clocks_;
    std::shared_ptr<SerialNumbers> serials_;
    std::vector<std::string> warnings_;
    // Last, so that it goes first: its ports run on the clocks.
    std::unique_ptr<Station> station_;
};
