// The production station in virtual time: each port with its own clock, a line of simulated
// modules and an operator who power-cycles a module when its tile asks, removes it after
// its result and plugs in the next one a second later.
#include "app/PowerSwitch.h"
#include "app/RecordsForwarder.h"
#include "app/SerialNumbers.h"
#include "app/StationStore.h"
#include "paths/Utf8Paths.h"
#include "platform/FileLock.h"
#include "support/StationLine.h"
#include "support/TestFolder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace station_line;

class StationRun : public ::testing::Test {
protected:
    void SetUp() override { folder = TestFolder("vx7station"); }
    void TearDown() override {
        // Each module notes the protocol rules broken against it, so even a test that looks only
        // at verdicts fails on a bad exchange. This covers the ports in the list when the test
        // ends.
        for (auto& port : ports)
            for (size_t i = 0; i < port->modules.size(); ++i)
                EXPECT_TRUE(port->Module(i).Records().violations.empty())
                    << port->name << " module " << i << ":\n"
                    << port->Module(i).Records().TranscriptText();
        fs::remove_all(folder);
    }

    // The next case of a table test: no ports, an empty folder, no stop, nothing ended.
    void StartOver() {
        ports.clear();
        fs::remove_all(folder);
        fs::create_directories(folder);
        stop = false;
        view.ended.clear();
    }
    FixturePort& AddPort(const std::string& name) {
        ports.push_back(std::make_unique<FixturePort>(name));
        return *ports.back();
    }
    StationSetup SetupFor(int maxUnits) const {
        // Each test's operator draws its own times from the seed.
        SCOPED_TRACE("VX7_OPERATOR_SEED=" + std::to_string(OperatorSeed()));
        StationSetup setup;
        setup.productConfigPath = SimulatedReaderFixture::DemoConfigPath();
        setup.recordsPath = RecordsPath();
        setup.lot = "LOT-A";
        setup.station = "station-1";
        setup.maxUnits = maxUnits;
        setup.expectedVersion = "2.00.0001";
        return setup;
    }
    std::vector<StationPort> StationPorts() { return StationPortsOf(ports); }
    // Runs a station over the ports until it ends by itself or stop is set.
    StationCounts RunStation(int maxUnits) { return RunStation(SetupFor(maxUnits)); }
    StationCounts RunStation(const StationSetup& setup) {
        Station station(setup, StationPorts(), view);
        station.Run(stop);
        return station.Counts();
    }
    // Stops the station once the port has asked for its removal this long.
    void StopAfterRemoveFor(FixturePort& port, uint32_t ms) {
        port.onTile = [this, &port, ms](const StationTile& tile) {
            if (tile.step == StationStep::Remove)
                port.clock.Schedule(ms, [this] { stop = true; });
        };
    }
    static bool Contains(const nlohmann::json& advice, const std::string& text) {
        for (const auto& line : advice)
            if (line.get<std::string>().find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string RecordsPath() const { return (folder / "records.jsonl").string(); }
    std::vector<nlohmann::json> Records() const { return ReadRecords(RecordsPath()); }

    fs::path folder;
    // Atomic because tile handlers set it from a port's thread while the station and the other
    // ports read it.
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<FixturePort>> ports;
    // Built from ports, so it has to stay declared after it.
    StationOperator view{ports};
};

TEST_F(StationRun, ThreePortsThreeModulesEachWithOneRefusal) {
    for (const char* name : {"COM3", "COM4", "COM5"}) {
        FixturePort& port = AddPort(name);
        // Only the second of COM4's three modules refuses, so a good unit comes both before and
        // after the failure on the same port.
        for (int i = 0; i < 3; ++i)
            port.AddModule(port.name == "COM4" && i == 1 ? "refuse-program-mode" : "");
    }
    const StationCounts counts = RunStation(9);

    EXPECT_EQ(counts.total, 9);
    EXPECT_EQ(counts.ok, 8);
    EXPECT_EQ(counts.ng, 1);
    EXPECT_EQ(view.ended.size(), 9u);
    const auto records = Records();
    ASSERT_EQ(records.size(), 9u);
    // The ports run side by side, so the order in the file is left open. Nine records that fill
    // the set 1 to 9 leave no room for a repeated or a missing number.
    std::set<int> sequences;
    for (const auto& record : records) {
        EXPECT_EQ(record["lot"], "LOT-A");
        EXPECT_EQ(record["station"], "station-1");
        EXPECT_EQ(record["mode"], "station");
        EXPECT_EQ(record["expected_version"], "2.00.0001");
        sequences.insert(record["sequence"].get<int>());
    }
    EXPECT_EQ(sequences, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    for (auto& port : ports) {
        SCOPED_TRACE(port->name);
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE("module " + std::to_string(i));
            SimulatedModule& module = port->Module(i);
            // Updated exactly once; the refusing one asked once and never again.
            EXPECT_EQ(module.Reader().programModeRequests, 1);
            if (port->name == "COM4" && i == 1) {
                EXPECT_EQ(module.Records().pagesProgrammed, 0);
            } else {
                // COM3's first module is the yardstick: a module written twice, or only in part,
                // would differ from it in pages.
                EXPECT_EQ(module.Records().pagesProgrammed,
                          ports[0]->Module(0).Records().pagesProgrammed);
                // Without this, modules that were all left unwritten would also compare equal.
                EXPECT_GT(module.Records().pagesProgrammed, 0);
                EXPECT_EQ(module.Reader().romVersion, "2.00.0001");
            }
        }
        // Each unit: waiting, writing, the power cycle, writing, the removal.
        const std::vector<StationStep> unit = {StationStep::Waiting, StationStep::Writing,
                                               StationStep::PowerCycle, StationStep::Writing,
                                               StationStep::Remove};
        // The five steps must follow one another directly, with no other step between them, at
        // least once on each port. On COM4 the two good modules provide them.
        EXPECT_TRUE(std::search(port->steps.begin(), port->steps.end(), unit.begin(), unit.end()) !=
                    port->steps.end());
    }
    // One sound for each OK unit; the refused one must not add to it.
    EXPECT_EQ(std::count(view.sounds.begin(), view.sounds.end(), "Sound_ring5"), 8);
}

TEST_F(StationRun, AModuleLeftConnectedIsNotUpdatedAgain) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    // The module stays plugged in after its result, which is the situation that could tempt the
    // station to start again.
    port.operatorRemoves = false;
    // The operator walks away; the station is stopped two minutes later.
    port.onTile = [&](const StationTile& tile) {
        if (tile.step == StationStep::Remove)
            port.clock.Schedule(120000, [this] { stop = true; });
    };
    // With no limit on units, a second update would get its chance and show up in the total.
    const StationCounts counts = RunStation(0);
    EXPECT_EQ(counts.total, 1);
    EXPECT_EQ(port.Module(0).Reader().programModeRequests, 1);
    EXPECT_EQ(Records().size(), 1u);
    EXPECT_EQ(port.steps.back(), StationStep::Stopped);
}

TEST_F(StationRun, AModulePulledMidWriteEndsNgAndThePortWaitsAgain) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    port.AddModule();
    bool pulled = false;
    port.onTile = [&](const StationTile& tile) {
        // The flag lets this fire only once, and 100 programmed pages make sure that the flash is
        // already partly written when the module goes.
        if (!pulled && tile.step == StationStep::Writing &&
            port.Module(0).Records().pagesProgrammed >= 100) {
            pulled = true;
            port.socket.Pull();
            port.plugWhenWaiting = true;
        }
    };
    // The handler above takes the module out itself, so the operator's own removal is switched
    // off.
    port.operatorRemoves = false;
    const StationCounts counts = RunStation(2);
    EXPECT_EQ(counts.total, 2);
    EXPECT_EQ(counts.ng, 1);
    const auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["verdict"], "NG");
    EXPECT_EQ(records[0]["failure_stage"], "write");
    EXPECT_EQ(records[1]["verdict"], "OK");
    EXPECT_EQ(port.Module(1).Reader().romVersion, "2.00.0001");
}

TEST_F(StationRun, StopDuringAWriteRecordsItInterrupted) {
    FixturePort& a = AddPort("COM3");
    FixturePort& b = AddPort("COM4");
    a.AddModule();
    b.AddModule();
    a.onTile = [&](const StationTile& tile) {
        // Sets stop for both ports at a point known only for COM3; where COM4 is by then depends
        // on how the threads ran.
        if (tile.step == StationStep::Writing && tile.percent >= 50)
            stop = true;
    };
    const StationCounts counts = RunStation(0);
    // One record a port: COM3's cut short in its flash step, COM4's wherever its unit was (it may
    // have ended first); the counts are those records.
    std::map<std::string, std::vector<nlohmann::json>> byPort;
    // Counted from the records, so that the station's own counts can be held against them below.
    int ok = 0;
    for (const auto& record : Records()) {
        byPort[record["port"]].push_back(record);
        ok += record["verdict"] == "OK" ? 1 : 0;
    }
    ASSERT_EQ(byPort["COM3"].size(), 1u);
    // COM4 may not have found its module yet: a unit that started has its record.
    const bool bStarted = std::count(b.steps.begin(), b.steps.end(), StationStep::Writing) > 0;
    ASSERT_EQ(byPort["COM4"].size(), bStarted ? 1u : 0u);
    EXPECT_EQ(byPort["COM3"][0]["verdict"], "NG");
    EXPECT_EQ(byPort["COM3"][0]["interrupted"], true);
    // COM4 may have ended OK before the stop. If it is NG, the stop must be the reason, as its
    // module has no fault.
    if (bStarted && byPort["COM4"][0]["verdict"] == "NG") {
        EXPECT_EQ(byPort["COM4"][0]["interrupted"], true);
    }
    // If COM4 started and finished OK, total is 2 and ok is 1, which leaves ng at 1; if it never
    // started, total is 1 and ok is 0, and ng is again 1.
    const int total = bStarted ? 2 : 1;
    EXPECT_EQ(counts.total, total);
    EXPECT_EQ(counts.ok, ok);
    EXPECT_EQ(counts.ng, total - ok);
    EXPECT_EQ(a.steps.back(), StationStep::Stopped);
    EXPECT_EQ(b.steps.back(), StationStep::Stopped);
}

TEST_F(StationRun, ARestartContinuesTheLotFromItsRecords) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    port.AddModule("refuse-program-mode");
    port.AddModule();
    // Stops after the OK and the refused module, which leaves the third for the next station.
    EXPECT_EQ(RunStation(2).total, 2);
    // The program starts again: the counts and the numbers go on.
    Station again(SetupFor(1), StationPorts(), view);
    // Checked before Run, so these numbers can come only from the records of the first station.
    EXPECT_EQ(again.Counts().total, 2);
    EXPECT_EQ(again.Counts().ok, 1);
    EXPECT_EQ(again.Counts().ng, 1);
    // The limit of 1 is for this run and not for the lot: the lot already stands at 2, and one
    // more unit is still done.
    again.Run(stop);
    EXPECT_EQ(again.Counts().total, 3);
    EXPECT_EQ(Records().back()["sequence"], 3);
    // Another lot starts from nothing.
    EXPECT_EQ(ReadLotTally(RecordsPath(), "LOT-B").counts.total, 0);
}

TEST_F(StationRun, APortThatIsGoneSaysSoUntilItComesBack) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    // The port is missing from the start, so the first tile has to be NoPort and not Waiting.
    port.present = false;
    port.onTile = [&](const StationTile& tile) {
        // More than one such tile would only set the same flag again, so this needs no guard.
        if (tile.step == StationStep::NoPort)
            port.clock.Schedule(10000, [&port] { port.present = true; });
    };
    EXPECT_EQ(RunStation(1).ok, 1);
    // Has to be fatal, as the next two lines index into the list.
    ASSERT_GE(port.steps.size(), 2u);
    EXPECT_EQ(port.steps[0], StationStep::NoPort);
    EXPECT_EQ(port.steps[1], StationStep::Waiting);
}

TEST_F(StationRun, AModuleSwappedAtThePowerCycleIsNgAndTheNewOneIsAUnitOfItsOwn) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    // An old version that differs from the first module's lets the record of unit 2 prove which
    // module it was about.
    port.AddModule("", "1.00.0007");
    // At the first prompt the operator takes the module out and puts the next one in.
    port.atPowerCycle = FixturePort::AtPowerCycle::SwapToNext;
    std::set<std::string> saidWhileWriting; // the tile's earlier line during unit 2
    port.onTile = [&](const StationTile& tile) {
        // The swap is meant for the first prompt only. From here on the operator cycles the power
        // normally, so that the second module can finish.
        if (tile.step == StationStep::PowerCycle)
            port.atPowerCycle = FixturePort::AtPowerCycle::Cycle;
        // The sequence number picks out the second unit; the first one's writing has no earlier
        // result to show.
        if (tile.step == StationStep::Writing && tile.sequence == 2)
            saidWhileWriting.insert(tile.earlier);
    };
    const StationCounts counts = RunStation(2);
    // The swap's NG stays on the tile while the next module is written.
    EXPECT_EQ(saidWhileWriting,
              std::set<std::string>{"#1 NG: 電源の入れ直しの間にモジュールが替わりました。"});
    const auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["verdict"], "NG");
    EXPECT_EQ(records[0]["failure_stage"], "power-cycle");
    // What answers after the swap is another module, so its version must not be recorded as the
    // first one's result.
    EXPECT_TRUE(records[0]["rom_after"].is_null());
    EXPECT_TRUE(Contains(records[0]["advice"], "モジュールが替わりました")) << records[0];
    EXPECT_EQ(records[1]["verdict"], "OK");
    EXPECT_EQ(records[1]["rom_before"], "1.00.0007");
    EXPECT_EQ(records[1]["sequence"], 2);
    EXPECT_EQ(counts.ok, 1);
    EXPECT_EQ(counts.ng, 1);
    // The first module was written and never taken for the second; the second was
    // written in its own unit.
    EXPECT_EQ(port.Module(0).Reader().programModeRequests, 1);
    EXPECT_EQ(port.Module(1).Reader().programModeRequests, 1);
    EXPECT_EQ(port.Module(1).Reader().romVersion, "2.00.0001");
}

// What the operator does at the prompt, and how the unit ends.
struct PowerCycleCase {
    const char* name;
    FixturePort::AtPowerCycle hands;
    // Shortest and longest time the power is off, in ms; {} leaves both at 0 for the rows where
    // the operator's action does not use them.
    std::pair<uint32_t, uint32_t> offForMs;
    const char* fault; // of the module
    bool glitch;       // the module's line drops out for 300 ms during the wait
    const char* verdict;
};

TEST_F(StationRun, ThePowerCycleIsProvenNeverGuessed) {
    const PowerCycleCase cases[] = {
        {"a relay cycles it in 0.3 s", FixturePort::AtPowerCycle::Quick, {}, "", false, "OK"},
        {"an operator cycles it", FixturePort::AtPowerCycle::Cycle, {300, 1500}, "", false, "OK"},
        {"no power cycle", FixturePort::AtPowerCycle::Never, {}, "", false, "NG"},
        {"no power cycle, a lost answer", FixturePort::AtPowerCycle::Never, {}, "", true, "NG"},
        // A reader that takes no mark (it refuses the write after the one of discovery):
        // silence over probes must come first, so only a longer power cycle is seen.
        {"no mark, a lost answer",
         FixturePort::AtPowerCycle::Never,
         {},
         "error=0x31@reader:N00#2+1",
         true,
         "NG"},
        {"no mark, an operator cycles it",
         FixturePort::AtPowerCycle::Cycle,
         {2500, 4000},
         "error=0x31@reader:N00#2+1",
         false,
         "OK"},
    };
    for (const PowerCycleCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        FixturePort& port = AddPort("COM3");
        port.AddModule(c.fault);
        port.atPowerCycle = c.hands;
        port.offForMs = c.offForMs;
        port.operatorRemoves = false;
        port.onTile = [&](const StationTile& tile) {
            if (c.glitch && tile.step == StationStep::PowerCycle) {
                port.clock.Schedule(2000, [&port] { port.socket.CutLine(); });
                port.clock.Schedule(2300, [&port] { port.socket.MendLine(); });
            }
            if (tile.step == StationStep::Remove)
                port.clock.Schedule(100, [this] { stop = true; });
        };
        RunStation(0);
        const auto records = Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["verdict"], c.verdict) << records[0];
        SimulatedModule& module = port.Module(0);
        if (std::string(c.verdict) == "OK") {
            EXPECT_EQ(module.Reader().Speed(), 38400); // restored
        } else {
            EXPECT_EQ(records[0]["failure_stage"], "power-cycle");
            EXPECT_TRUE(Contains(records[0]["advice"], "電源の入れ直しが確認できません"));
            EXPECT_GE(view.ended.at(0).tile.seconds, 120.0);
            EXPECT_EQ(module.Records().powerCycles, 0);
            // Nothing that changes the module was sent: its speed was never restored.
            EXPECT_EQ(module.Reader().Speed(), 19200);
        }
    }
}

// A stop while the fixture holds the module off: it is switched on again, and the unit is
// recorded as stopped.
TEST_F(StationRun, AStopWhileTheSwitchHoldsThePowerOffSwitchesItOnAgain) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    port.atPowerCycle = FixturePort::AtPowerCycle::Never;
    auto power = std::make_shared<FixtureSwitch>(ports, FixtureSwitch::Kind::Works);
    power->onOff = [this] { stop = true; };
    StationSetup setup = SetupFor(1);
    setup.powerSwitch = power;
    RunStation(setup);
    EXPECT_EQ(power->calls, (std::vector<std::string>{"COM3 off", "COM3 on"}));
    EXPECT_TRUE(port.Plugged().Powered());
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["verdict"], "NG");
    EXPECT_TRUE(records[0]["interrupted"].get<bool>());
}

TEST_F(StationRun, TheFixturesSwitchCyclesThePowerAndNobodyIsAsked) {
    using Kind = FixtureSwitch::Kind;
    const struct {
        const char* name;
        Kind kind;
        const char* fault; // one that keeps the mark from being set
        const char* verdict;
        const char* advice; // part of the first line of advice after NG
    } cases[] = {
        {"a working switch", Kind::Works, "", "OK", ""},
        {"a working switch, no mark", Kind::Works, "error=0x31@reader:N00#2+1", "OK", ""},
        {"a switch that fails", Kind::Fails, "", "NG", "relay: no channel for COM3"},
        {"a switch that switches nothing", Kind::SaysOkDoesNothing, "", "NG",
         "電源の入れ直しが確認できません"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        FixturePort& port = AddPort("COM3");
        port.AddModule(c.fault);
        port.atPowerCycle = FixturePort::AtPowerCycle::Never; // hands never touch it
        auto power = std::make_shared<FixtureSwitch>(ports, c.kind);
        StationSetup setup = SetupFor(1);
        setup.powerSwitch = power;
        setup.powerCycleTimeoutMs = 20000;
        Station* running = nullptr;
        bool clickTaken = false;
        port.onTile = [&](const StationTile& tile) {
            EXPECT_TRUE(tile.powerSwitched);
            if (tile.step == StationStep::PowerCycle)
                port.clock.Schedule(200, [&] { clickTaken = clickTaken || running->ClickTile(0); });
        };
        Station station(setup, StationPorts(), view);
        running = &station;
        station.Run(stop);
        EXPECT_FALSE(clickTaken) << "nobody is asked while the fixture switches";
        const auto records = Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["verdict"], c.verdict);
        EXPECT_EQ(records[0]["power_cycle"], "switch");
        EXPECT_EQ(power->calls, (std::vector<std::string>{"COM3 off", "COM3 on"}));
        EXPECT_TRUE(port.Plugged().Powered()) << "the module is never left off";
        if (std::string(c.verdict) == "OK") {
            EXPECT_EQ(records[0]["rom_after"], "2.00.0001");
            EXPECT_EQ(port.Plugged().Reader().Speed(), 38400);
        } else {
            EXPECT_EQ(records[0]["failure_stage"], "power-cycle");
            EXPECT_TRUE(Contains(records[0]["advice"], c.advice)) << records[0]["advice"];
        }
    }
}

// Fast mode with the fixture's switch: the power came on as the switch returned, and
// nothing is asked before the module can have woken; from then to its result nothing
// reaches a sleeping module, whatever its restart time (drawn per run), on the first
// module of a port and the next.
TEST_F(StationRun, AfterTheSwitchNothingIsAskedWhileTheModuleWakes) {
    std::mt19937 random(OperatorSeed());
    std::uniform_int_distribution<uint32_t> restartMs(0, 1400);
    for (int run = 0; run < 4; ++run) {
        const uint32_t ms = restartMs(random);
        SCOPED_TRACE("restart " + std::to_string(ms) + " ms");
        StartOver();
        FixturePort& port = AddPort("COM3");
        port.configure = [ms](vx7sim::ModuleConfig& config) { config.timing.SetRestartTime(ms); };
        port.AddModule();
        port.AddModule();
        port.atPowerCycle = FixturePort::AtPowerCycle::Never;
        auto power = std::make_shared<FixtureSwitch>(ports, FixtureSwitch::Kind::Works);
        uint64_t lostAtOn = 0;
        int tailsAtOn = 0;
        power->onOn = [&] {
            lostAtOn = port.Plugged().Records().garbledBytes;
            tailsAtOn = port.Plugged().Records().frameTails;
        };
        auto nothingLostSinceOn = [&] {
            EXPECT_EQ(port.Plugged().Records().garbledBytes, lostAtOn)
                << port.Plugged().Records().TranscriptText();
            EXPECT_EQ(port.Plugged().Records().frameTails, tailsAtOn);
        };
        // The first module's result (the station then looks for its removal), the last
        // module's as the station ends.
        port.onTile = [&](const StationTile& tile) {
            if (tile.step == StationStep::Remove)
                nothingLostSinceOn();
        };
        StationSetup setup = SetupFor(2);
        setup.powerSwitch = power;
        setup.settings.fFastWait = true;
        RunStation(setup);
        nothingLostSinceOn();
        EXPECT_EQ(power->calls.size(), 4u);
        const auto records = Records();
        ASSERT_EQ(records.size(), 2u);
        for (const auto& record : records) {
            EXPECT_EQ(record["verdict"], "OK") << record;
            EXPECT_EQ(record["power_cycle"], "switch");
        }
        // A module that sleeps longer than the safe time may be asked while it sleeps on
        // its first restart, before it has been seen waking: a tail there is no fault of
        // the switch's (the counts above are from the switch on).
        for (size_t i = 0; i < port.modules.size(); ++i) {
            auto& violations = port.Module(i).Records().violations;
            if (ms >= TSerialLink::kFarEndWakeMs)
                std::erase_if(violations, [](const std::string& text) {
                    return text.find("without its start") != std::string::npos;
                });
            EXPECT_TRUE(violations.empty()) << port.Module(i).Records().TranscriptText();
            violations.clear();
        }
    }
}

// A module whose earlier update stopped after the erase sits in its boot loader, and no
// reader answers. Where the fixture switches power, the loader's answer to bit-rate
// matching finds it, the switch starts the loader over, and it is written as rewrite mode
// writes; without a switch, or while the module of an NG may still be in the socket, it is
// left alone.
TEST_F(StationRun, AModuleInItsBootLoaderIsWrittenAsRewriteModeWouldWhereTheFixtureSwitches) {
    std::ifstream in(SourceDir() + "/resources/HexData1.bin", std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(image.empty());
    const struct {
        const char* name;
        bool powerSwitch;
        bool afterNg; // a unit of this port ended NG just before
    } cases[] = {
        {"with the fixture's switch", true, false},
        {"without a switch", false, false},
        {"after an NG, the socket silent since", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        FixturePort& port = AddPort("COM3");
        if (c.afterNg)
            port.AddModule("refuse-program-mode");
        port.configure = [](vx7sim::ModuleConfig& config) {
            config.startInBootMode = true;
            config.readerBaud = 19200;
        };
        port.AddModule();
        port.atPowerCycle = FixturePort::AtPowerCycle::Never;
        auto power = std::make_shared<FixtureSwitch>(ports, FixtureSwitch::Kind::Works);
        StationSetup setup = SetupFor(c.afterNg ? 2 : 1);
        if (c.powerSwitch)
            setup.powerSwitch = power;
        port.clock.Schedule(120000, [this] { stop = true; });
        RunStation(setup);
        const auto records = Records();
        vx7sim::SimulatedModule& module = port.Module(port.modules.size() - 1);
        for (size_t i = 0; i < port.modules.size(); ++i)
            EXPECT_EQ(port.Module(i).Records().violations, std::vector<std::string>{})
                << port.Module(i).Records().TranscriptText();
        if (!c.powerSwitch || c.afterNg) {
            EXPECT_EQ(records.size(), c.afterNg ? 1u : 0u);
            if (c.afterNg) {
                EXPECT_EQ(records[0]["verdict"], "NG");
            }
            EXPECT_EQ(module.Records().pagesProgrammed, 0) << "never written by itself";
            EXPECT_TRUE(power->calls.empty()) << "nothing switched for a silent socket";
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["verdict"], "OK") << records[0];
        EXPECT_EQ(records[0]["rewrite"], true);
        EXPECT_EQ(records[0]["mode"], "station");
        EXPECT_EQ(records[0]["rom_after"], "2.00.0001");
        EXPECT_EQ(power->calls, (std::vector<std::string>{"COM3 off", "COM3 on"}));
        const auto& flash = module.Loader().Flash();
        const size_t from = flash.size() - image.size();
        EXPECT_TRUE(std::equal(image.begin(), image.end() - 0x4000,
                               flash.begin() + static_cast<long>(from)))
            << "the flash holds the image";
    }
}

TEST_F(StationRun, TheOperatorsWordEndsTheWaitButTheVersionIsStillAsked) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    port.atPowerCycle = FixturePort::AtPowerCycle::Never;
    // The handler has to be in place before the station is built, so it reaches the station
    // through this pointer, which is set before Run.
    Station* running = nullptr;
    port.onTile = [&](const StationTile& tile) {
        // The name is typed by a person: " com3 " has to match COM3 despite the blanks and the
        // small letters.
        if (tile.step == StationStep::PowerCycle)
            port.clock.Schedule(5000, [&] { EXPECT_TRUE(running->ConfirmByName(" com3 ")); });
    };
    Station station(SetupFor(1), StationPorts(), view);
    running = &station;
    // A name that is not one of the station's ports is turned down.
    EXPECT_FALSE(station.ConfirmByName("COM9"));
    station.Run(stop);
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["verdict"], "OK");
    // The confirmation replaces only the proof of the power cycle; the version still comes from
    // the module, and without it the unit could not be OK.
    EXPECT_EQ(records[0]["rom_after"], "2.00.0001");
}

TEST_F(StationRun, AModuleIsNeverWrittenTwice) {
    {
        SCOPED_TRACE("power cycled instead of removed");
        FixturePort& port = AddPort("COM3");
        port.AddModule();
        port.cycleInsteadOfRemove = true;
        port.offForMs = {300, 1200};
        StopAfterRemoveFor(port, 60000);
        EXPECT_EQ(RunStation(0).total, 1);
        EXPECT_EQ(port.Module(0).Reader().programModeRequests, 1);
    }
    {
        SCOPED_TRACE("an NG module whose speed was not restored, left in place");
        StartOver();
        FixturePort& port = AddPort("COM3");
        // Its reader refuses the restore's speed: it stays at 19200 with the new firmware.
        port.AddModule("error=0x31@reader:N10#3+3");
        port.operatorRemoves = false;
        StopAfterRemoveFor(port, 60000);
        const StationCounts counts = RunStation(0);
        EXPECT_EQ(counts.total, 1);
        EXPECT_EQ(counts.ng, 1);
        EXPECT_EQ(port.Module(0).Reader().programModeRequests, 1);
        EXPECT_EQ(port.Module(0).Reader().Speed(), 19200);
    }
    {
        SCOPED_TRACE("taken out and put back: already current");
        StartOver();
        FixturePort& port = AddPort("COM3");
        port.AddModule();
        port.operatorRemoves = false;
        port.onTile = [&](const StationTile& tile) {
            if (tile.step == StationStep::Remove && tile.sequence == 1 && tile.lastOk) {
                port.clock.Schedule(300, [&port] { port.socket.Pull(); });
                port.clock.Schedule(4000,
                                    [&port] { port.socket.Plug(port.modules[0].wire.get()); });
            }
        };
        const StationCounts counts = RunStation(2);
        EXPECT_EQ(counts.total, 2);
        EXPECT_EQ(counts.ok, 1);
        EXPECT_EQ(counts.skipped, 1);
        EXPECT_EQ(YieldText(counts), "100.0%");
        // Asked for its own CRC once more, never erased or written again.
        const int pages = port.Module(0).Records().pagesProgrammed;
        EXPECT_EQ(port.Module(0).Reader().programModeRequests, 2);
        EXPECT_EQ(port.Module(0).Records().pagesProgrammed, pages);
        EXPECT_EQ(port.Module(0).Reader().Speed(), 38400);
        const auto records = Records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1]["verdict"], "SKIP");
        EXPECT_EQ(records[1]["sequence"], 2);
        EXPECT_EQ(records[1]["rom_before"], "2.00.0001");
        EXPECT_EQ(records[1]["proof_crc"], records[1]["image_crc"]);
        EXPECT_EQ(records[1]["module_id"], records[0]["module_id"]);
        EXPECT_FALSE(records[1].contains("rework_of"));
        ASSERT_EQ(view.ended.size(), 2u);
        EXPECT_TRUE(view.ended[1].tile.skipped);
        EXPECT_EQ(view.ended[1].tile.resultLine, "更新済み");
    }
}

TEST_F(StationRun, AReworkLotRewritesModulesThatAreCurrent) {
    FixturePort& port = AddPort("COM3");
    // Already at the expected version, so under the plain setup this module would end as SKIP,
    // like the one put back in the test above.
    port.AddModule("", "2.00.0001");
    StationSetup setup = SetupFor(1);
    setup.rewriteCurrent = true;
    const StationCounts counts = RunStation(setup);
    EXPECT_EQ(counts.ok, 1);
    EXPECT_EQ(port.Module(0).Reader().programModeRequests, 1);
}

TEST_F(StationRun, AUnitCountsOnceItsRecordIsWritten) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    port.AddModule();
    const fs::path records = RecordsPath();
    const fs::path aside = folder / "aside.jsonl";
    bool failed = false;
    std::vector<StationCounts> countsWhileFailing;
    port.onTile = [&](const StationTile& tile) {
        if (!failed && tile.step == StationStep::PowerCycle) {
            // The share goes away while the first unit is written...
            failed = true;
            // Rename throws if the file is not there, so the station must have created its records
            // file before the first unit ends. Moving it aside keeps what it holds.
            fs::rename(records, aside);
            // A directory under the file's name cannot be opened for appending, so each attempt to
            // write the record fails until it is gone.
            fs::create_directory(records);
            // ... and comes back 20 s later.
            port.clock.Schedule(20000, [&] {
                // The directory has to go first, since a file cannot be renamed over it.
                fs::remove(records);
                fs::rename(aside, records);
            });
        }
        if (tile.step == StationStep::NotRecorded) {
            EXPECT_NE(tile.resultLine.find("記録できません: "), std::string::npos);
            // Results are added to this list under the same lock, possibly from another thread.
            std::lock_guard<std::mutex> lock(view.mutex);
            // The counts last announced with a result, or zeros when no unit has ended yet.
            countsWhileFailing.push_back(view.ended.empty() ? StationCounts{}
                                                            : view.ended.back().counts);
        }
    };
    const StationCounts counts = RunStation(2);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(countsWhileFailing.empty());
    // The first unit is finished but not recorded, so it must not be in the total yet.
    for (const auto& c : countsWhileFailing)
        EXPECT_EQ(c.total, 0);
    EXPECT_EQ(counts.total, 2);
    EXPECT_EQ(view.ended.size(), 2u);
    const auto written = Records();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]["sequence"], 1);
    EXPECT_EQ(written[0]["verdict"], "OK");
    EXPECT_EQ(written[1]["sequence"], 2);
}

TEST_F(StationRun, TwoStationsOnOneFileNeverShareANumber) {
    FixturePort& a = AddPort("COM3");
    a.AddModule();
    a.AddModule();
    // Kept apart from ports so that each station gets only its own; TearDown does not see these,
    // and their violations are checked at the end of this test.
    std::vector<std::unique_ptr<FixturePort>> others;
    others.push_back(std::make_unique<FixturePort>("COM4"));
    others[0]->AddModule();
    others[0]->AddModule();
    // A different seed gives the second operator other delays, so the two stations do not move in
    // step.
    others[0]->random.seed(OperatorSeed() + 1);
    StationOperator otherView{others};
    Station first(SetupFor(2), StationPorts(), view);
    StationSetup setup = SetupFor(2);
    // Same lot and same records file; only the station's name differs, so both draw from one
    // series of numbers.
    setup.station = "station-2";
    Station second(setup, StationPortsOf(others), otherView);
    std::thread other([&] { second.Run(stop); });
    first.Run(stop);
    other.join();
    std::set<int> sequences;
    for (const auto& record : Records())
        sequences.insert(record["sequence"].get<int>());
    // Two units from each station make four numbers. Had both taken the same one, the set would be
    // smaller.
    EXPECT_EQ(sequences, (std::set<int>{1, 2, 3, 4}));
    EXPECT_EQ(ReadLotTally(RecordsPath(), "LOT-A").counts.ok, 4);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(others[0]->Module(i).Records().violations.empty());
}

TEST_F(StationRun, AUnitWhoseProcessDiedIsRecordedAbandoned) {
    const fs::path running = RecordsPath() + ".running";
    fs::create_directories(running);
    // A unit of a process that was killed (its mark no longer locked), and one that is
    // still running in another station (locked).
    std::ofstream(running / "4242-1-7.unit")
        << R"({"tool":"VX7Update","port":"COM5","verdict":"NG","failure_stage":"write",)"
        << R"("lot":"LOT-A","station":"station-9","sequence":7,"mode":"station","abandoned":true})"
        << '\n';
    LockedFile::Outcome outcome;
    std::string error;
    // The lock lasts as long as this object, which stands in for the other station's process until
    // the test ends.
    auto alive = LockedFile::Open((running / "4243-1-8.unit").string(), false, outcome, error);
    ASSERT_TRUE(alive);
    alive->Write(R"({"lot":"LOT-A","station":"station-8","sequence":8,"mode":"station"})"
                 "\n");
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    Station station(SetupFor(1), StationPorts(), view);
    station.Run(stop);
    EXPECT_EQ(station.AbandonedRecorded(), 1);
    const auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["sequence"], 7);
    EXPECT_EQ(records[0]["abandoned"], true);
    EXPECT_EQ(records[0]["failure_stage"], "write");
    // Neither the dead unit's number nor the running one's is handed out again.
    EXPECT_EQ(records[1]["sequence"], 9);
    // Once recorded, the dead unit's mark must go, or the next start would record it a second
    // time. The locked one still belongs to its own station.
    EXPECT_FALSE(fs::exists(running / "4242-1-7.unit"));
    EXPECT_TRUE(fs::exists(running / "4243-1-8.unit"));
    // The abandoned unit counts as NG for the lot, beside this run's one OK.
    EXPECT_EQ(station.Counts().ng, 1);
    EXPECT_EQ(station.Counts().ok, 1);
}

// A unit's mark follows the unit: its serial number once taken, each step as it ends, the
// stage it has reached. Taken from the running station at the power cycle (as a kill would
// leave it) and found dead by another station, it gives the record of a unit that got as
// far as that, ended when it was last seen alive.
TEST_F(StationRun, AnAbandonedUnitsRecordSaysHowFarItGot) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    const fs::path running = RecordsPath() + ".running";
    std::string atPowerCycle;
    port.onTile = [&](const StationTile& tile) {
        if (tile.step != StationStep::Writing || port.steps.size() < 2 ||
            port.steps[port.steps.size() - 2] != StationStep::PowerCycle || !atPowerCycle.empty())
            return;
        for (const auto& entry : fs::directory_iterator(running))
            atPowerCycle = LockedFile::Peek(entry.path().string());
    };
    std::ofstream(folder / "serials.txt") << "00123\n";
    SerialNumbers::Options options;
    options.listPath = (folder / "serials.txt").string();
    StationSetup setup = SetupFor(1);
    setup.serials = std::make_shared<SerialNumbers>(options, std::set<std::string>{});
    RunStation(setup);
    ASSERT_EQ(Records().size(), 1u);
    ASSERT_FALSE(atPowerCycle.empty());

    const fs::path other = folder / "other" / "records.jsonl";
    fs::create_directories(other.string() + ".running");
    std::ofstream(other.string() + ".running/999999-1-1.unit") << atPowerCycle;
    StationStore store(other.string(), "LOT-A");
    std::string error;
    ASSERT_EQ(store.RecordAbandoned(error), 1) << error;
    std::ifstream in(other);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["serial"], "00123");
    EXPECT_EQ(record["sequence"], 1);
    EXPECT_EQ(record["abandoned"], true);
    EXPECT_EQ(record["verdict"], "NG");
    EXPECT_EQ(record["failure_stage"], "power-cycle");
    std::vector<std::string> steps;
    for (const auto& step : record["steps"]) {
        steps.push_back(step["step"].get<std::string>());
        EXPECT_TRUE(step["ok"].get<bool>()) << step;
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"link", "program-mode", "connect", "id-check",
                                               "erase", "write", "verify"}));
    EXPECT_GT(record["boot_rate"].get<int>(), 0);
    EXPECT_EQ(record["end"], nlohmann::json::parse(atPowerCycle)["end"]);
    EXPECT_NE(record["end"], "");
    // One unit, one id: in its mark, its abandoned record and its own record alike.
    const std::string id = Records()[0]["id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(nlohmann::json::parse(atPowerCycle)["id"], id);
    EXPECT_EQ(record["id"], id);
}

// A station whose records folder is away goes on: every unit starts, takes its number and
// is counted from the journal, nothing is made where the folder was, and once the folder is
// there the journal's records reach it.
TEST_F(StationRun, UnitsGoOnWhileTheRecordsFolderIsAway) {
    for (const char* name : {"COM3", "COM4"}) {
        FixturePort& port = AddPort(name);
        port.AddModule();
        port.AddModule();
    }
    const fs::path share = folder / "share";
    const RecordsRoute route{RecordsPath(), (share / "records-station-1.jsonl").string()};
    std::ofstream(folder / "serials.txt") << "SN-1\nSN-2\nSN-3\nSN-4\n";
    SerialNumbers::Options options;
    options.listPath = (folder / "serials.txt").string();
    options.recordsPlace = share.string() + "/";
    options.journal = route.journal;
    options.ownPlaceFile = route.place;
    options.placeAway = [route] { return PlaceAway(route); };
    StationSetup setup = SetupFor(4);
    setup.recordsPlace = route.place;
    setup.serials = std::make_shared<SerialNumbers>(options, std::set<std::string>{});
    const StationCounts counts = RunStation(setup);

    EXPECT_EQ(counts.ok, 4);
    const auto records = Records();
    ASSERT_EQ(records.size(), 4u);
    std::set<std::string> serials;
    for (const auto& record : records)
        serials.insert(record["serial"].get<std::string>());
    EXPECT_EQ(serials, (std::set<std::string>{"SN-1", "SN-2", "SN-3", "SN-4"}));
    EXPECT_FALSE(fs::exists(share)) << "the records folder was made again here";
    EXPECT_EQ(ForwardBacklog(route), 4u);

    fs::create_directories(share);
    std::string why;
    ASSERT_TRUE(RecordsForwarder(route).Forward(why)) << why;
    std::ifstream journal(RecordsPath(), std::ios::binary), place(route.place, std::ios::binary);
    std::stringstream a, b;
    a << journal.rdbuf();
    b << place.rdbuf();
    EXPECT_EQ(a.str(), b.str());
}

// Another station's hold on a device, as that station would take it.
std::unique_ptr<LockedFile> HoldAsAnotherStation(const fs::path& path, const std::string& who) {
    LockedFile::Outcome outcome;
    std::string error;
    auto lock = LockedFile::Open(path.string(), false, outcome, error);
    if (lock)
        lock->Write(who + "\n");
    return lock;
}

// A port's hold follows what its name points to. Started while the name points to a device
// another station holds, the port says who holds it; once its link points to a free device,
// it takes that one and updates its module there, and lets go of it when it ends.
TEST_F(StationRun, APortsHoldFollowsItsNameToAFreeDevice) {
    FixturePort& port = AddPort("COM27");
    port.AddModule();
    const fs::path locks = folder / "ports";
    const auto other = HoldAsAnotherStation(locks / "_dev_ttyS26.lock", "pid 4242 (line-2)");
    ASSERT_TRUE(other);
    std::string device = "_dev_ttyS26";
    std::vector<std::string> refusals;
    bool heldWhileWriting = false;
    port.onTile = [&](const StationTile& tile) {
        if (tile.step == StationStep::PortInUse) {
            refusals.push_back(tile.resultLine);
            // The station's own link appears, to a free pty.
            port.clock.Schedule(3000, [&] { device = "_dev_pts_3"; });
        }
        if (tile.step == StationStep::Writing && tile.percent == 0)
            heldWhileWriting = !HoldAsAnotherStation(locks / "_dev_pts_3.lock", "pid 1 (test)");
    };
    StationSetup setup = SetupFor(1);
    setup.portLockFolder = locks.string();
    auto stationPorts = StationPorts();
    stationPorts[0].lockName = [&device] { return device; };
    Station station(setup, std::move(stationPorts), view);
    station.Run(stop);
    EXPECT_EQ(refusals,
              std::vector<std::string>{"COM27 は別のステーションが使用中です: pid 4242 (line-2)"});
    // The log says it too, although the port's looks are not logged.
    const auto& history = port.log.history;
    EXPECT_NE(std::find(history.begin(), history.end(),
                        "COM27 は別のステーションが使用中です: pid 4242 (line-2)"),
              history.end());
    EXPECT_TRUE(heldWhileWriting);
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["verdict"], "OK");
    // Only the other station's file is left: the station's own went with its hold.
    EXPECT_FALSE(fs::exists(locks / "_dev_pts_3.lock"));
    EXPECT_TRUE(fs::exists(locks / "_dev_ttyS26.lock"));
}

// The device a station held while its port waited goes to another station's module (its
// number used again): the station has let go by its next look, once its own name no longer
// points there, so the other takes it then, not after the station's run. When the
// station's name points there again (a stale link), it waits for the other, saying who
// holds it, and takes the device once let go.
TEST_F(StationRun, ADeviceGivenToAnotherStationsModuleIsLetGo) {
    FixturePort& port = AddPort("COM27");
    port.AddModule();
    port.AddModule();
    port.operatorRemoves = false;
    const fs::path locks = folder / "ports";
    const fs::path pts0 = locks / "_dev_pts_0.lock";
    std::string device = "_dev_pts_0";
    bool heldWhileWaiting = false;
    bool gone = false;
    std::unique_ptr<LockedFile> other;
    std::vector<std::string> refusals;
    port.onTile = [&](const StationTile& tile) {
        if (tile.step == StationStep::Remove && view.ended.size() == 1)
            port.clock.Schedule(500, [&] { port.socket.Pull(); });
        if (tile.step == StationStep::Waiting && view.ended.size() == 1 && !gone) {
            heldWhileWaiting = !HoldAsAnotherStation(pts0, "pid 1 (test)");
            // The module's pty goes, its link with it.
            gone = true;
            device.clear();
            port.present = false;
        }
        if (tile.step == StationStep::NoPort && gone && !other) {
            // Another station's module gets the number: that station takes it at once.
            other = HoldAsAnotherStation(pts0, "pid 5151 (line-3)");
            if (!other) {
                stop = true;
                return;
            }
            port.clock.Schedule(2000, [&] {
                device = "_dev_pts_0";
                port.present = true;
            });
        }
        if (tile.step == StationStep::PortInUse) {
            refusals.push_back(tile.resultLine);
            port.clock.Schedule(2000, [&] {
                other->Remove();
                port.PlugNext();
            });
        }
    };
    StationSetup setup = SetupFor(2);
    setup.portLockFolder = locks.string();
    auto stationPorts = StationPorts();
    stationPorts[0].lockName = [&device] { return device; };
    Station station(setup, std::move(stationPorts), view);
    station.Run(stop);
    EXPECT_TRUE(heldWhileWaiting);
    EXPECT_TRUE(other) << "the station still held the device its name no longer points to";
    EXPECT_EQ(refusals,
              std::vector<std::string>{"COM27 は別のステーションが使用中です: pid 5151 (line-3)"});
    const auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["verdict"], "OK");
    EXPECT_TRUE(fs::is_empty(locks));
}

TEST_F(StationRun, AFaultInAPortsThreadEndsOnlyItsUnit) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    port.AddModule();
    bool thrown = false;
    port.onTile = [&](const StationTile& tile) {
        // Thrown once, at the very start of the first write. The handler runs on the port's
        // thread, so the exception comes up in the middle of the unit.
        if (!thrown && tile.step == StationStep::Writing && tile.percent == 0) {
            thrown = true;
            throw std::runtime_error("tile gone");
        }
    };
    port.plugWhenWaiting = false;
    const StationCounts counts = RunStation(2);
    const auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["verdict"], "NG");
    // The unit still gets its record: the stage says that it was an exception, and the advice
    // carries the exception's own text.
    EXPECT_EQ(records[0]["failure_stage"], "exception");
    EXPECT_TRUE(Contains(records[0]["advice"], "tile gone"));
    // The port's thread outlived the exception and wrote the next module.
    EXPECT_EQ(records[1]["verdict"], "OK");
    EXPECT_EQ(counts.total, 2);
}

// A module that ended NG and comes back, however it comes back, is worked again as the
// same unit: its own speed restored, never counted as up to date on its version alone.
TEST_F(StationRun, AModuleThatEndedNgIsNeverUpToDateWhenItComesBack) {
    enum class Way { CycledAfterTimeOut, PutBackAfterACrcFailure, CycledAfterAStopAtThePrompt };
    for (Way way : {Way::CycledAfterTimeOut, Way::PutBackAfterACrcFailure,
                    Way::CycledAfterAStopAtThePrompt}) {
        SCOPED_TRACE(static_cast<int>(way));
        StartOver();
        FixturePort& port = AddPort("COM3");
        port.AddModule(way == Way::PutBackAfterACrcFailure ? "wrong-crc" : "");
        SimulatedModule& module = port.Module(0);
        StationSetup setup = SetupFor(way == Way::CycledAfterTimeOut ? 2 : 1);
        setup.powerCycleTimeoutMs = 10000;
        if (way != Way::PutBackAfterACrcFailure)
            port.atPowerCycle = FixturePort::AtPowerCycle::Never;
        if (way == Way::CycledAfterTimeOut) {
            // The operator switches it off and on instead of taking it out.
            port.cycleInsteadOfRemove = true;
            port.onTile = [&](const StationTile& tile) {
                if (tile.sequence == 2 && tile.step == StationStep::Writing)
                    port.atPowerCycle = FixturePort::AtPowerCycle::Cycle;
            };
        }
        if (way == Way::CycledAfterAStopAtThePrompt)
            port.onTile = [&](const StationTile& tile) {
                if (tile.step == StationStep::PowerCycle)
                    port.clock.Schedule(3000, [this] { stop = true; });
            };
        RunStation(setup);
        if (way != Way::CycledAfterTimeOut) {
            // The next morning: the module was cycled (or put back) and a station starts.
            module.PowerOff();
            module.PowerOn();
            stop = false;
            port.atPowerCycle = FixturePort::AtPowerCycle::Cycle;
            port.onTile = nullptr;
            RunStation(setup);
        }
        const auto records = Records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_NE(records[0]["verdict"], "OK") << records[0];
        EXPECT_NE(records[1]["verdict"], "SKIP") << records[1];
        EXPECT_EQ(records[1]["rework_of"], 1) << records[1];
        EXPECT_EQ(records[1]["module_id"], records[0]["module_id"]);
        EXPECT_EQ(ReadLotTally(RecordsPath(), "LOT-A").counts.skipped, 0);
        if (way == Way::PutBackAfterACrcFailure) {
            // Its CRC does not prove the image: written again, and NG again.
            EXPECT_EQ(records[1]["verdict"], "NG");
            EXPECT_EQ(records[1]["failure_stage"], "verify");
            EXPECT_EQ(module.Reader().programModeRequests, 2);
        } else {
            // Proven by its own CRC and given back the speed its first unit found.
            EXPECT_EQ(records[1]["verdict"], "OK") << records[1];
            EXPECT_EQ(records[1]["proof_crc"], records[1]["image_crc"]);
            EXPECT_EQ(module.Reader().Speed(), 38400);
            EXPECT_EQ(module.Reader().stored.flags & 0xC0, 0x80);
        }
    }
}

// The module in the socket is looked at again once its serial number is there: the wait
// may be long, and the operator may have swapped it meanwhile or taken it out.
TEST_F(StationRun, TheModuleIsLookedAtAgainAfterTheSerialWait) {
    for (bool refilled : {true, false}) {
        SCOPED_TRACE(refilled ? "swapped while waiting" : "taken out while waiting");
        StartOver();
        FixturePort& port = AddPort("COM3");
        port.AddModule("", "2.00.0001"); // found first
        port.AddModule();                // put in instead (or later)
        StationSetup setup = SetupFor(1);
        setup.serials =
            std::make_shared<SerialNumbers>(SerialNumbers::Options{}, std::set<std::string>{});
        bool asked = false;
        port.onTile = [&](const StationTile& tile) {
            if (asked || tile.step != StationStep::SerialWanted)
                return;
            asked = true;
            // While the station waits for the scan: the module goes, another may come,
            // then the label is scanned.
            port.socket.Pull();
            if (refilled)
                port.PlugNext();
            std::string refusal;
            EXPECT_TRUE(setup.serials->Offer("SN0001", refusal)) << refusal;
            if (!refilled) // the module comes after its label
                port.clock.Schedule(2000, [&port] { port.PlugNext(); });
        };
        RunStation(setup);
        const auto records = Records();
        // Nothing recorded for the empty socket; the number goes to the module that is there.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["serial"], "SN0001");
        EXPECT_EQ(records[0]["rom_before"], "1.00.0000");
        EXPECT_EQ(records[0]["verdict"], "OK") << records[0];
        EXPECT_EQ(port.Module(0).Reader().programModeRequests, 0);
        EXPECT_GT(port.Module(1).Records().pagesProgrammed, 0);
    }
}

// At the prompt the written module is taken out and one that answers just as it would
// (at the update's speed, with the lot's version) is put in: its factory data tell.
TEST_F(StationRun, ASwapAtThePromptIsSeenWhereTheSpeedCannotTellIt) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    port.AddModule("", "2.00.0001", 19200); // left NG at its power cycle elsewhere
    port.atPowerCycle = FixturePort::AtPowerCycle::SwapToNext;
    port.onTile = [&](const StationTile& tile) {
        if (tile.step == StationStep::PowerCycle)
            port.atPowerCycle = FixturePort::AtPowerCycle::Cycle;
    };
    RunStation(2);
    const auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["verdict"], "NG");
    EXPECT_EQ(records[0]["failure_stage"], "power-cycle");
    EXPECT_TRUE(Contains(records[0]["advice"], "モジュールが替わりました")) << records[0];
    // The one put in is a unit of its own: its CRC does not prove the image, so it is
    // written, and its own speed is kept.
    EXPECT_EQ(records[1]["rom_before"], "2.00.0001");
    EXPECT_NE(records[1]["proof_crc"], records[1]["image_crc"]);
    EXPECT_EQ(records[1]["verdict"], "OK") << records[1];
    EXPECT_NE(records[1]["module_id"], records[0]["module_id"]);
    EXPECT_EQ(port.Module(1).Reader().Speed(), 19200);
    EXPECT_GT(port.Module(1).Records().pagesProgrammed, 0);
    // The written one, in the operator's hand, was never restored from another's values.
    EXPECT_EQ(port.Module(0).Reader().stored.flags & 0xC0, 0x00);
}

TEST_F(StationRun, ATypedConfirmationCountsOnlyWhileItsPortAsks) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    Station* running = nullptr;
    std::vector<bool> taken;
    port.onTile = [&](const StationTile& tile) {
        if (tile.step == StationStep::Writing && tile.percent == 50 && taken.empty())
            taken.push_back(running->ConfirmByName("3"));
    };
    Station station(SetupFor(1), StationPorts(), view);
    running = &station;
    station.Run(stop);
    EXPECT_EQ(taken, std::vector<bool>{false});
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["verdict"], "OK");
    // The prompt waited for the power cycle itself, not for the word typed before it.
    EXPECT_EQ(port.Module(0).Records().powerCycles, 1);
    for (const auto& line : port.log.history)
        EXPECT_EQ(line.find("操作者の確認"), std::string::npos) << line;
}

// After an NG at the power cycle the written module answers with the lot's version; a
// fresh module put in quickly still has the old one and is the next unit at once.
TEST_F(StationRun, AQuickSwapAfterAPowerCycleTimeOutIsTheNextUnit) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    port.AddModule();
    port.atPowerCycle = FixturePort::AtPowerCycle::Never;
    port.operatorRemoves = false;
    port.onTile = [&](const StationTile& tile) {
        if (tile.sequence == 1 && tile.step == StationStep::Remove) {
            port.atPowerCycle = FixturePort::AtPowerCycle::Cycle;
            port.clock.Schedule(300, [&port] { port.socket.Pull(); });
            port.clock.Schedule(1700, [&port] { port.PlugNext(); });
            // Well past a normal unit: a port that stalls is stopped here.
            port.clock.Schedule(120000, [this] { stop = true; });
        }
    };
    StationSetup setup = SetupFor(2);
    setup.powerCycleTimeoutMs = 10000;
    RunStation(setup);
    const auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["failure_stage"], "power-cycle");
    EXPECT_EQ(records[1]["verdict"], "OK") << records[1];
    EXPECT_FALSE(records[1]["interrupted"].get<bool>());
}

// The power goes off just as the station sets its mark, before the prompt is even shown
// (hands quicker than the tile): the mark is never set, and the silence it met counts. (A
// power cycle shorter than the mark's wait for an answer cannot be told from one lost
// answer there: the tile still asks, and the operator's click ends the wait.)
TEST_F(StationRun, APowerCycleAsTheMarkIsSetStillCounts) {
    for (uint32_t offMs : {1000u, 2500u}) {
        SCOPED_TRACE(offMs);
        StartOver();
        FixturePort& port = AddPort("COM3");
        port.AddModule();
        port.atPowerCycle = FixturePort::AtPowerCycle::Never;
        SimulatedModule& module = port.Module(0);
        bool switched = false;
        // The first message pump after the written module restarted into its firmware and
        // the port was closed behind it is the mark's first question.
        port.clock.AddPumpHandler([&] {
            if (switched || !module.PowerCycleExpected() ||
                module.CurrentMcu() != SimulatedModule::Mcu::Firmware)
                return;
            const auto& lines = module.Records().transcript;
            const auto restarted = std::find_if(lines.rbegin(), lines.rend(), [](const auto& line) {
                return line.meaning == "microcontroller restarts into the reader firmware";
            });
            if (restarted == lines.rend() ||
                std::none_of(lines.rbegin(), restarted, [](const auto& line) {
                    return line.meaning == "host closed the port";
                }))
                return;
            switched = true;
            module.PowerOff();
            port.clock.Schedule(offMs, [&module] { module.PowerOn(); });
        });
        StationSetup setup = SetupFor(1);
        setup.powerCycleTimeoutMs = 30000;
        RunStation(setup);
        EXPECT_TRUE(switched);
        const auto records = Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["verdict"], "OK") << records[0];
        EXPECT_EQ(module.Records().powerCycles, 1);
        EXPECT_EQ(module.Reader().Speed(), 38400);
    }
}

// A module is found within a few seconds whatever speed its reader runs at: the station
// asks each speed briefly, then searches at the one that answered.
TEST_F(StationRun, AModuleIsFoundWithinSecondsAtAnySpeed) {
    for (int speed : {19200, 38400, 115200, 9600}) {
        SCOPED_TRACE(speed);
        StartOver();
        FixturePort& port = AddPort("COM3");
        port.AddModule("", "1.00.0000", speed);
        uint32_t writingAt = 0;
        port.onTile = [&](const StationTile& tile) {
            if (tile.step == StationStep::Writing && writingAt == 0)
                writingAt = port.clock.GetTickCount();
        };
        EXPECT_EQ(RunStation(1).ok, 1);
        EXPECT_GT(writingAt, 0u);
        EXPECT_LT(writingAt, 6000u);
        EXPECT_EQ(port.Module(0).Reader().Speed(), speed);
    }
}

// A unit whose process died ends, in its record, when it was last known to be alive: the
// end its mark gives (the mark is rewritten as the unit goes), else, for a mark written
// without one, the mark's last change; never the moment a station found it.
TEST(StationMarks, ADeadUnitEndsWhenItWasLastKnownAlive) {
    const fs::path folder = TestFolder("vx7stationmarks");
    const std::string records = (folder / "records.jsonl").string();
    const fs::path running = records + ".running";
    std::string kept;
    {
        StationStore store(records, "L");
        UpdateReport report;
        report.station.lot = "L";
        report.station.station = "station-1";
        report.station.mode = "station";
        report.station.expectedVersion = "2.00.0001";
        std::string error;
        auto unit = store.Begin(report, error);
        ASSERT_TRUE(unit) << error;
        unit->SetSerial("SN-0001", true);
        report.steps = {{"link", true, 6025}, {"program-mode", true, 5}};
        report.bootRate = 115200;
        unit->Progress(report, "connect");
        for (const auto& entry : fs::directory_iterator(running))
            kept = nlohmann::json::parse(LockedFile::Peek(entry.path().string()))["end"];
        // Dropped without End: as if its process had died.
    }
    ASSERT_FALSE(kept.empty());
    const auto mark = [&](const std::string& name, const std::string& end, int sequence) {
        std::ofstream(running / name) << R"({"verdict":"NG","end":")" << end
                                      << R"(","lot":"L","station":"station-9","sequence":)"
                                      << sequence << R"(,"mode":"station","abandoned":true})";
    };
    mark("4242-1-7.unit", "2026-12-18T10:00:05Z", 7);
    mark("4242-2-8.unit", "", 8); // written by an older version, last changed at 10:00:00
    using namespace std::chrono;
    const sys_seconds tenOClock = sys_days{year{2026} / 12 / 18} + hours{10};
    fs::last_write_time(running / "4242-2-8.unit", file_clock::from_sys(tenOClock));
    std::map<int, nlohmann::json> bySequence;
    {
        // Closed before the folder goes, as Windows wants.
        StationStore store(records, "L");
        std::string error;
        ASSERT_EQ(store.RecordAbandoned(error), 3) << error;
        std::ifstream in(records);
        for (std::string line; std::getline(in, line);) {
            const auto record = nlohmann::json::parse(line);
            bySequence[record["sequence"].get<int>()] = record;
        }
    }
    ASSERT_EQ(bySequence.size(), 3u);
    const nlohmann::json& own = bySequence.at(1);
    EXPECT_EQ(own["end"], kept);
    EXPECT_EQ(own["serial"], "SN-0001");
    EXPECT_EQ(own["repeat"], true);
    EXPECT_EQ(own["failure_stage"], "connect");
    EXPECT_EQ(own["boot_rate"], 115200);
    EXPECT_EQ(own["steps"].size(), 2u);
    EXPECT_EQ(bySequence.at(7)["end"], "2026-12-18T10:00:05Z");
    EXPECT_EQ(bySequence.at(8)["end"], "2026-12-18T10:00:00Z");
    EXPECT_TRUE(fs::is_empty(running));
    fs::remove_all(folder);
}

// Beside a records file its station's choice; in a folder that several computers share,
// each computer's own, as its records are.
TEST(StationFiles, EachComputerInASharedFolderKeepsItsOwnChoice) {
    const fs::path folder = PathFromUtf8("share/記録");
    const std::pair<const char*, const char*> cases[] = {
        {"records.jsonl", "station.json"},
        {"records-LINE-PC1.jsonl", "station-LINE-PC1.json"},
        {"records-検査１.jsonl", "station-検査１.json"},
        {"records-組立１.jsonl", "station-組立１.json"},
        {"records-.jsonl", "station.json"},
        {"lot.jsonl", "station.json"},
    };
    for (const auto& [records, choice] : cases)
        EXPECT_EQ(StationChoicePath(Utf8FromPath(folder / PathFromUtf8(records))),
                  Utf8FromPath(folder / PathFromUtf8(choice)))
            << records;
}

TEST(StationFiles, ValuesOfTheWrongTypeAreSkippedNeverACrash) {
    const fs::path folder = TestFolder("vx7stationfiles");
    const std::string choicePath = (folder / "station.json").string();
    // Four values have the wrong type: 7, 42, "x" and 3. Each is dropped by itself, so COM3 beside
    // the 7 and version M beside L are kept.
    std::ofstream(choicePath)
        << R"({"ports": ["COM3", 7], "lot": 42, "resets": {"L": {"ok": "x"}},)"
        << R"( "versions": {"L": 3, "M": "2.00.0001"}})";
    std::vector<std::string> warnings;
    const StationChoice choice = LoadStationChoice(choicePath, &warnings);
    EXPECT_EQ(choice.ports, std::vector<std::string>{"COM3"});
    EXPECT_EQ(choice.lot, "");
    EXPECT_EQ(choice.versions.size(), 1u);
    // Fewer than the four wrong values: not every one that is dropped gets a warning of its own.
    EXPECT_EQ(warnings.size(), 2u);
    // Written whole beside and renamed: nothing of the temporary file stays.
    ASSERT_TRUE(SaveStationChoice(choicePath, choice));
    EXPECT_EQ(LoadStationChoice(choicePath).versions.at("M"), "2.00.0001");
    EXPECT_FALSE(fs::exists(choicePath + ".new"));

    // Records of the wrong shape are skipped; a last line cut by a power loss is ended
    // before the next record, which stays readable.
    const std::string records = (folder / "records.jsonl").string();
    // Of these four lines only sequence 3 counts: the first has a number as its lot, the second a
    // null verdict, and the last breaks off with no line end.
    std::ofstream(records)
        << R"({"mode":"station","lot":42,"verdict":"OK","sequence":1})" << '\n'
        << R"({"mode":"station","lot":"L","verdict":null,"sequence":2})" << '\n'
        << R"({"mode": "station", "lot": "L", "verdict": "OK", "interrupted": false, "sequence": 3})"
        << '\n'
        << R"({"mode":"station","lot":"L","verdict":"NG","sequ)";
    std::string error;
    ASSERT_TRUE(AppendRecord(
        records,
        R"({"mode":"station","lot":"L","verdict":"OK","interrupted":false,"sequence":4})"
        "\n",
        error));
    const LotTally tally = ReadLotTally(records, "L");
    EXPECT_EQ(tally.counts.total, 2);
    EXPECT_EQ(tally.counts.ok, 2);
    // Comes from the appended record, which shows that it can be read even though it follows the
    // cut line.
    EXPECT_EQ(tally.lastSequence, 4);
    int lines = 0;
    {
        std::ifstream in(records);
        for (std::string line; std::getline(in, line);)
            ++lines;
    }
    // Four lines were there and one was added. Without a line end put in first, the new record
    // would stick to the cut one and there would be 4.
    EXPECT_EQ(lines, 5);
    // U+3000, the full-width space of Japanese input, is trimmed like a plain blank.
    EXPECT_EQ(TrimmedLot(" LOT-1\u3000 "), "LOT-1");
    fs::remove_all(folder);
}

} // namespace

namespace {

// An operator who errs at random at every hand-over, seeded: at the prompt (cycles late,
// quick as a relay, forgets, swaps the module), at the removal (cycles it instead, puts it
// back, swaps quickly), and modules that fail now and then. Whatever happens, the station's
// word rests on what the modules themselves hold.
class StationCampaign : public StationRun, public ::testing::WithParamInterface<unsigned> {};

std::string CrcText(uint16_t crc) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", crc);
    return text;
}

TEST_P(StationCampaign, EveryWordRestsOnTheModulesOwnProof) {
    const unsigned seed = OperatorSeed() + GetParam();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (VX7_OPERATOR_SEED=" +
                 std::to_string(OperatorSeed()) + ", case " + std::to_string(GetParam()) + ")");
    std::mt19937 random(seed);
    auto chance = [&](int percent) {
        return std::uniform_int_distribution<int>(0, 99)(random) < percent;
    };
    FixturePort& port = AddPort("COM3");
    port.random.seed(seed);
    const char* faults[] = {
        "", "", "", "", "wrong-crc", "program-fail=0xFFFC1000", "refuse-program-mode"};
    std::vector<int> ownSpeeds;
    for (int i = 0; i < 8; ++i) {
        ownSpeeds.push_back(chance(30) ? 19200 : 38400);
        port.AddModule(faults[std::uniform_int_distribution<size_t>(0, 6)(random)],
                       chance(20) ? "2.00.0001" : "1.00.0000", ownSpeeds.back());
    }
    const auto storedAtStart = port.Module(0).Reader().stored;
    int handled = 0;
    // Half the seeds scan a label for every module, and the operator errs there too: the
    // module swapped or taken out before the label is scanned.
    std::shared_ptr<SerialNumbers> serials;
    if (seed % 2 == 0)
        serials =
            std::make_shared<SerialNumbers>(SerialNumbers::Options{}, std::set<std::string>{});
    int labels = 0;
    port.onTile = [&](const StationTile& tile) {
        if (tile.step == StationStep::SerialWanted && serials && !serials->Held()) {
            if (chance(20)) {
                port.socket.Pull();
                port.PlugNext();
            } else if (chance(15)) {
                port.socket.Pull();
                port.clock.Schedule(port.Delay(1000, 2500), [&port] { port.PlugNext(); });
            }
            std::string refusal;
            EXPECT_TRUE(serials->Offer("SN-" + std::to_string(++labels), refusal)) << refusal;
        }
        if (tile.step == StationStep::Writing && tile.percent == 0) {
            using Hands = FixturePort::AtPowerCycle;
            const Hands choices[] = {Hands::Cycle, Hands::Cycle, Hands::Quick, Hands::Never,
                                     Hands::SwapToNext};
            port.atPowerCycle = choices[std::uniform_int_distribution<size_t>(0, 4)(random)];
            port.cycleInsteadOfRemove = chance(15);
            port.operatorRemoves = true;
        }
        if (tile.step != StationStep::Remove)
            return;
        ++handled;
        if (chance(20) && port.plugged > 0) {
            // Put back: the same module again once it has been out a while.
            port.operatorRemoves = false;
            const size_t again = port.plugged - 1;
            port.clock.Schedule(500, [&port] { port.socket.Pull(); });
            port.clock.Schedule(500 + port.Delay(2500, 4000), [&port, again] {
                port.socket.Plug(port.modules[again].wire.get());
            });
        } else if (chance(20)) {
            // A quick swap, whatever the result.
            port.operatorRemoves = false;
            port.clock.Schedule(300, [&port] { port.socket.Pull(); });
            port.clock.Schedule(300 + port.Delay(800, 1600), [&port] { port.PlugNext(); });
        }
    };
    // A line of modules for a shift: stopped in virtual time once all are done.
    port.clock.Schedule(40 * 60 * 1000, [this] { stop = true; });
    StationSetup setup = SetupFor(0);
    setup.powerCycleTimeoutMs = 15000;
    setup.serials = serials;
    RunStation(setup);

    const auto records = Records();
    ASSERT_FALSE(records.empty());
    // A serial number names one module: its own units, a rework keeping its number.
    std::map<std::string, std::string> moduleOfSerial;
    for (const auto& record : records)
        if (record.contains("serial")) {
            const auto [at, fresh] = moduleOfSerial.emplace(record["serial"].get<std::string>(),
                                                            record.value("module_id", ""));
            EXPECT_TRUE(fresh || at->second == record.value("module_id", "")) << record;
        }
    EXPECT_EQ(moduleOfSerial.empty(), serials == nullptr);
    EXPECT_EQ(records.size(), view.ended.size()); // one record per handling
    std::set<int> sequences;
    std::map<std::string, int> ngRecords;
    for (const auto& record : records) {
        EXPECT_TRUE(sequences.insert(record["sequence"].get<int>()).second) << record;
        if (record["verdict"] == "NG")
            ++ngRecords[record.value("module_id", "")];
        if (record["verdict"] == "SKIP") {
            EXPECT_EQ(record["proof_crc"], record["image_crc"]) << record;
        }
    }
    for (size_t i = 0; i < port.modules.size(); ++i) {
        SimulatedModule& module = port.Module(i);
        const auto& factory = module.Reader().factory;
        const std::string id = ModuleIdOfFactoryData(factory.data(), 124);
        SCOPED_TRACE("module " + std::to_string(i) + " " + id);
        std::vector<const nlohmann::json*> own;
        for (const auto& record : records)
            if (record.value("module_id", "") == id)
                own.push_back(&record);
        // Written again only after it ended NG and came back.
        // Each write erases the 120 blocks below the loader's area first.
        const int writes = (module.Records().blocksErased + 119) / 120;
        EXPECT_LE(writes, 1 + ngRecords[id]);
        if (own.empty())
            continue;
        const auto& last = *own.back();
        // Its last word OK or 済: it holds the image, reports the version and runs at its
        // own speed again.
        if (last["verdict"] == "OK" || last["verdict"] == "SKIP") {
            EXPECT_EQ(CrcText(module.Loader().UserAreaCrc()), last["image_crc"]) << last;
            EXPECT_EQ(module.Reader().romVersion, "2.00.0001") << last;
            const auto& stored = module.Reader().stored;
            EXPECT_EQ(vx7sim::SpeedOfModeFlags(stored.flags), ownSpeeds[i]) << last;
            EXPECT_EQ(stored.byte1, storedAtStart.byte1) << last;
            EXPECT_EQ(stored.byte2, storedAtStart.byte2) << last;
        }
    }
    EXPECT_GT(handled, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StationCampaign, ::testing::Range(0u, 12u));

} // namespace
