#pragma once

// A production line in virtual time for the station's tests: each port with its own clock,
// a line of simulated modules and an operator who power-cycles a module when its tile
// asks, removes it after its result and plugs in the next one a second later.
#include "app/Station.h"
#include "sim/Faults.h"
#include "sim/InProcessModule.h"
#include "support/ControllerFixture.h"
#include "support/SimulatedReaderFixture.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace station_line {

using vx7sim::InProcessModule;
using vx7sim::SimulatedModule;

// The fixture's socket on a port: a module can be plugged in and pulled out while the
// tool keeps the port open, as on a fixture whose adapter stays connected.
class ModuleSocket : public SerialPeer {
public:
    void Plug(InProcessModule* wire) {
        current_ = wire;
        if (current_ != nullptr && line_ != nullptr)
            current_->OnHostOpened(*line_);
    }
    void Pull() { current_ = nullptr; }

    void OnHostOpened(InProcessComPort& line) override {
        line_ = &line;
        if (current_ != nullptr)
            current_->OnHostOpened(line);
    }
    void OnHostClosed(InProcessComPort& line) override {
        line_ = nullptr;
        if (current_ != nullptr)
            current_->OnHostClosed(line);
    }
    void OnHostBytes(InProcessComPort& line, const uint8_t* data, size_t count,
                     const LineSettings& settings) override {
        if (current_ != nullptr)
            current_->OnHostBytes(line, data, count, settings);
    }

private:
    InProcessModule* current_ = nullptr;
    InProcessComPort* line_ = nullptr;
};

struct LineModule {
    std::unique_ptr<SimulatedModule> module;
    std::unique_ptr<InProcessModule> wire;
};

// One port of the station with its modules, in the order the operator plugs them in.
struct FixturePort {
    explicit FixturePort(std::string portName) : name(std::move(portName)) {}

    void AddModule(const std::string& fault = "") {
        auto config = SimulatedReaderFixture::DemoModule();
        config.readerBaud = 38400;
        config.romVersionAfterUpdate = "2.00.0001";
        LineModule m;
        m.module = std::make_unique<SimulatedModule>(config);
        m.wire = std::make_unique<InProcessModule>(*m.module, clock);
        if (!fault.empty()) {
            std::string error;
            auto plan = vx7sim::FaultPlan::Parse(fault, error);
            EXPECT_TRUE(plan) << error;
            m.module->Faults().Add(*plan);
        }
        modules.push_back(std::move(m));
    }
    void PlugNext() {
        if (plugged < modules.size())
            socket.Plug(modules[plugged++].wire.get());
    }
    SimulatedModule& Module(size_t i) { return *modules[i].module; }

    std::string name;
    VirtualClockPump clock;
    MemoryLogSink log;
    ModuleSocket socket;
    std::vector<LineModule> modules;
    size_t plugged = 0;
    bool operatorRemoves = true;
    bool plugWhenWaiting = false;
    bool present = true;
    // Extra actions of a test, in the port's thread and virtual time.
    std::function<void(const StationTile&)> onTile;
    std::vector<StationStep> steps; // every step the tile went through, in order
};

class StationOperator : public StationView {
public:
    explicit StationOperator(std::vector<std::unique_ptr<FixturePort>>& ports) : ports_(ports) {}

    void TileChanged(size_t index, const StationTile& tile) override {
        FixturePort& p = *ports_[index];
        const StationStep before = p.steps.empty() ? StationStep::Stopped : p.steps.back();
        if (p.steps.empty() || tile.step != before)
            p.steps.push_back(tile.step);
        if (tile.step == StationStep::PowerCycle && before != StationStep::PowerCycle) {
            SimulatedModule* module = &p.Module(p.plugged - 1);
            p.clock.Schedule(300, [module] { module->PowerOff(); });
            p.clock.Schedule(1300, [module] { module->PowerOn(); });
        }
        // An updated module is swapped for the next one within a second; after NG the
        // operator waits until the tile is back at waiting.
        if (tile.step == StationStep::Remove && before != StationStep::Remove &&
            p.operatorRemoves) {
            p.clock.Schedule(300, [&p] { p.socket.Pull(); });
            if (tile.lastOk.value_or(false))
                p.clock.Schedule(1300, [&p] { p.PlugNext(); });
            else
                p.plugWhenWaiting = true;
        }
        if (tile.step == StationStep::Waiting && p.plugWhenWaiting) {
            p.plugWhenWaiting = false;
            p.clock.Schedule(1000, [&p] { p.PlugNext(); });
        }
        if (p.onTile)
            p.onTile(tile);
    }
    void UnitEnded(size_t index, const StationTile& tile, const UpdateReport& report,
                   const StationCounts& counts) override {
        std::lock_guard<std::mutex> lock(mutex);
        ended.push_back({index, tile, report, counts});
    }
    void PlaySound(const std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex);
        sounds.push_back(name);
    }

    struct Ended {
        size_t port;
        StationTile tile;
        UpdateReport report;
        StationCounts counts;
    };
    std::mutex mutex;
    std::vector<Ended> ended;
    std::vector<std::string> sounds;

private:
    std::vector<std::unique_ptr<FixturePort>>& ports_;
};

// The ports as the station takes them: each port's line gets its socket and first module.
inline std::vector<StationPort> StationPortsOf(std::vector<std::unique_ptr<FixturePort>>& ports) {
    std::vector<StationPort> list;
    for (auto& owned : ports) {
        FixturePort* p = owned.get();
        list.push_back({p->name, &p->clock,
                        [p] {
                            auto line = std::make_unique<InProcessComPort>(p->clock);
                            line->AttachDevice(p->name, &p->socket);
                            p->PlugNext();
                            return line;
                        },
                        &p->log,
                        [p] {
                            std::vector<COMPPORT_NMAE> present;
                            if (p->present)
                                present.push_back({p->name, "Simulated VX7"});
                            return present;
                        },
                        ""});
    }
    return list;
}

} // namespace station_line
