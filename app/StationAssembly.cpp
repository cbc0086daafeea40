/*
 * Builds a station out of a front end's plain data, all in the constructor. The serial numbers are
 * made first because the set-up carries them into the station, then one StationPort for each name,
 * and the station last, from the finished set-up and ports.
 */
#include "app/StationAssembly.h"

#include "app/RecordsForwarder.h"
#include "link/PortNames.h"
#include "platform/SerialPortList.h"
#include "platform/SystemClockPump.h"
#include "platform/SystemComPort.h"

#include <set>

StationAssembly::StationAssembly(StationInputs inputs, StationView& view) {
    StationSetup& setup = inputs.setup;
    if (inputs.serials) {
        SerialNumbers::Options options = *inputs.serials;
        // Every station's records count: a number is the lot's, whoever wrote it.
        options.recordsPlace =
            inputs.recordSource.empty() ? setup.recordsPath : inputs.recordSource;
        if (!setup.recordsPlace.empty()) {
            // A place elsewhere: numbers go on being taken while it is away.
            const RecordsRoute route{setup.recordsPath, setup.recordsPlace};
            options.journal = route.journal;
            options.ownPlaceFile = route.place;
            options.placeAway = [route] { return PlaceAway(route); };
        }
        serials_ = std::make_shared<SerialNumbers>(options, std::set<std::string>{}, &warnings_);
        if (inputs.refusedLater)
            serials_->SetRefusalListener(inputs.refusedLater);
        setup.serials = serials_;
    }
    std::vector<StationPort> ports;
    const std::string& dir = inputs.portsDirectory;
    for (size_t i = 0; i < inputs.ports.size(); ++i) {
        const std::string& name = inputs.ports[i];
        if (inputs.makePort) {
            ports.push_back(inputs.makePort(name));
            continue;
        }
        clocks_.push_back(std::make_unique<SystemClockPump>());
        SystemClockPump* clock = clocks_.back().get();
        // The callbacks run long after this loop, so they capture the clock's address and copies
        // of the strings. The address stays good while clocks_ grows, because the vector moves its
        // unique_ptrs and not the clocks they own.
        ports.push_back({name, clock,
                         [clock, dir] {
                             auto line = std::make_unique<SystemComPort>(dir);
                             clock->Serve(line.get());
                             return line;
                         },
                         i < inputs.logs.size() ? inputs.logs[i] : nullptr,
                         [dir] { return PresentSerialPorts(dir); },
                         [name, dir] { return PortLockName(name, dir); }});
        // Reached only for a system port: when makePort makes the ports, the folder stays as the
        // front end set it, and an empty one holds nothing.
        setup.portLockFolder = DefaultPortLockFolder();
    }
    station_ = std::make_unique<Station>(std::move(setup), std::move(ports), view);
}

StationAssembly::~StationAssembly() = default;
