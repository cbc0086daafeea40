#pragma once

// A production line in virtual time for the station's tests: each port with its own clock,
// a line of simulated modules and an operator who power-cycles a module when its tile
// asks, removes it after its result and plugs in the next one. The operator's hands are
// never quite on time: every delay is drawn from a range by a seeded generator
// (VX7_OPERATOR_SEED, else a fixed seed), so runs differ between seeds and repeat for one.
#include "app/PowerSwitch.h"
#include "app/Station.h"
#include "sim/Faults.h"
#include "sim/InProcessModule.h"
#include "support/ControllerFixture.h"
#include "support/SimulatedReaderFixture.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace station_line {

// The records of a records file, one JSON object a line.
inline std::vector<nlohmann::json> ReadRecords(const std::string& path) {
    std::ifstream in(path);
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(in, line);)
        records.push_back(nlohmann::json::parse(line));
    return records;
}

using vx7sim::InProcessModule;
using vx7sim::SimulatedModule;

// The fixture's socket on a port: a module can be plugged in and pulled out while the
// tool keeps the port open, as on a fixture whose adapter stays connected. The socket
// powers the module: out of it, it is off.
class ModuleSocket : public SerialPeer {
public:
    void Plug(InProcessModule* wire) {
        current_ = wire;
        if (current_ != nullptr)
            current_->Module().PowerOn();
        if (current_ != nullptr && line_ != nullptr)
            current_->OnHostOpened(*line_);
    }
    void Pull() {
        if (current_ != nullptr)
            current_->Module().PowerOff();
        current_ = nullptr;
    }
    // The line alone drops out for a while: the module stays powered, nothing gets through.
    void CutLine() { cut_ = current_, current_ = nullptr; }
    void MendLine() {
        current_ = cut_;
        cut_ = nullptr;
        if (current_ != nullptr && line_ != nullptr)
            current_->OnHostOpened(*line_);
    }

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
    InProcessModule* cut_ = nullptr;
    InProcessModule* current_ = nullptr;
    InProcessComPort* line_ = nullptr;
};

// The seed of the simulated operators' timing.
inline unsigned OperatorSeed() {
    const char* text = std::getenv("VX7_OPERATOR_SEED");
    return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 20261217u;
}

// No two modules of a test's line measure alike, whatever port they are on.
inline uint32_t NextModuleIdentity() {
    static std::atomic<uint32_t> next{1};
    return next++;
}

struct LineModule {
    std::unique_ptr<SimulatedModule> module;
    std::unique_ptr<InProcessModule> wire;
};

// One port of the station with its modules, in the order the operator plugs them in.
struct FixturePort {
    explicit FixturePort(std::string portName) : name(std::move(portName)) {}

    void AddModule(const std::string& fault = "", const std::string& romVersion = "1.00.0000",
                   int readerBaud = 38400) {
        auto config = SimulatedReaderFixture::DemoModule();
        config.readerBaud = readerBaud;
        config.identity = NextModuleIdentity();
        config.romVersion = romVersion;
        config.romVersionAfterUpdate = "2.00.0001";
        if (configure)
            configure(config);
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
    // A module written before: the lot's version, and the built-in image in its flash.
    void AddWrittenModule() {
        AddModule("", "2.00.0001");
        std::ifstream in(SourceDir() + "/resources/HexData1.bin", std::ios::binary);
        EXPECT_TRUE(in.is_open());
        std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
        auto& flash = modules.back().module->Loader().MutableFlash();
        const size_t start = flash.size() - image.size();
        std::copy(image.begin(), image.end() - 0x4000, flash.begin() + static_cast<long>(start));
    }
    void PlugNext() {
        if (plugged < modules.size())
            socket.Plug(modules[plugged++].wire.get());
    }
    SimulatedModule& Module(size_t i) { return *modules[i].module; }
    SimulatedModule& Plugged() { return Module(plugged - 1); }
    // A delay of the operator's hands, in milliseconds.
    uint32_t Delay(uint32_t from, uint32_t to) {
        return std::uniform_int_distribution<uint32_t>(from, to)(random);
    }

    // What the operator does when the tile asks for the power cycle.
    enum class AtPowerCycle {
        Cycle,     // switches the module off and on, after a while
        Quick,     // a relay: off and on within 0.3 s, before the station's first look
        Never,     // forgets it
        SwapToNext // takes the module out and puts the next one in at once
    };
    AtPowerCycle atPowerCycle = AtPowerCycle::Cycle;
    // After an OK, the operator switches the module off and on instead of removing it.
    bool cycleInsteadOfRemove = false;
    // How long a module the operator switches off stays off.
    std::pair<uint32_t, uint32_t> offForMs{300, 1500};

    // What every module added from now on is like besides (its restart time, say).
    std::function<void(vx7sim::ModuleConfig&)> configure;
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
    std::mt19937 random{OperatorSeed()};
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
            SimulatedModule* module = &p.Plugged();
            switch (p.atPowerCycle) {
            case FixturePort::AtPowerCycle::Cycle: {
                const uint32_t off = p.Delay(100, 3000);
                p.clock.Schedule(off, [module] { module->PowerOff(); });
                p.clock.Schedule(off + p.Delay(p.offForMs.first, p.offForMs.second),
                                 [module] { module->PowerOn(); });
                break;
            }
            case FixturePort::AtPowerCycle::Quick:
                p.clock.Schedule(50, [module] { module->PowerOff(); });
                p.clock.Schedule(350, [module] { module->PowerOn(); });
                break;
            case FixturePort::AtPowerCycle::Never:
                break;
            case FixturePort::AtPowerCycle::SwapToNext:
                p.socket.Pull();
                p.PlugNext();
                break;
            }
        }
        // An updated module is swapped for the next one within a second or two; after NG
        // the operator waits until the tile is back at waiting.
        if (tile.step == StationStep::Remove && before != StationStep::Remove &&
            p.operatorRemoves) {
            if (p.cycleInsteadOfRemove) {
                SimulatedModule* module = &p.Plugged();
                const uint32_t off = p.Delay(200, 800);
                p.clock.Schedule(off, [module] { module->PowerOff(); });
                p.clock.Schedule(off + p.Delay(p.offForMs.first, p.offForMs.second),
                                 [module] { module->PowerOn(); });
            } else {
                const uint32_t pull = p.Delay(200, 800);
                p.clock.Schedule(pull, [&p] { p.socket.Pull(); });
                if (tile.lastOk.value_or(false) || tile.skipped)
                    p.clock.Schedule(pull + p.Delay(300, 1500), [&p] { p.PlugNext(); });
                else
                    p.plugWhenWaiting = true;
            }
        }
        if (tile.step == StationStep::Waiting && p.plugWhenWaiting) {
            p.plugWhenWaiting = false;
            p.clock.Schedule(p.Delay(500, 1500), [&p] { p.PlugNext(); });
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

// The fixture's switch of a test line: each port's module switched in its port's own
// virtual time; a switch can fail, or report success and leave the supply as it was.
class FixtureSwitch : public PowerSwitch {
public:
    enum class Kind { Works, Fails, SaysOkDoesNothing };
    FixtureSwitch(std::vector<std::unique_ptr<FixturePort>>& ports, Kind kind)
        : ports_(ports), kind_(kind) {}
    bool Switch(const std::string& port, bool on, std::string& why) override {
        calls.push_back(port + (on ? " on" : " off"));
        if (kind_ == Kind::Fails && !on) {
            why = "relay: no channel for " + port;
            return false;
        }
        for (auto& p : ports_)
            if (p->name == port && kind_ != Kind::SaysOkDoesNothing)
                on ? p->Plugged().PowerOn() : p->Plugged().PowerOff();
        if (!on && onOff)
            onOff();
        if (on && onOn)
            onOn();
        return true;
    }
    std::vector<std::string> calls;
    // Told as the power goes off (a stop at that moment, say), and as it comes on.
    std::function<void()> onOff;
    std::function<void()> onOn;

private:
    std::vector<std::unique_ptr<FixturePort>>& ports_;
    Kind kind_;
};

// The ports as the station takes them: each port's line gets its socket and first module.
inline std::vector<StationPort> StationPortsOf(std::vector<std::unique_ptr<FixturePort>>& ports) {
    std::vector<StationPort> list;
    for (auto& owned : ports) {
        FixturePort* p = owned.get();
        list.push_back({p->name,
                        &p->clock,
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
                        {}});
    }
    return list;
}

} // namespace station_line
