// The production station in virtual time: each port with its own clock, a line of simulated
// modules and an operator who power-cycles a module when its tile asks, removes it after
// its result and plugs in the next one a second later.
#include "support/StationLine.h"
#include "support/TestFolder.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace station_line;

class StationRun : public ::testing::Test {
protected:
    void SetUp() override { folder = TestFolder("vx7station"); }
    void TearDown() override {
        for (auto& port : ports)
            for (size_t i = 0; i < port->modules.size(); ++i)
                EXPECT_TRUE(port->Module(i).Records().violations.empty())
                    << port->name << " module " << i << ":\n"
                    << port->Module(i).Records().TranscriptText();
        fs::remove_all(folder);
    }

    FixturePort& AddPort(const std::string& name) {
        ports.push_back(std::make_unique<FixturePort>(name));
        return *ports.back();
    }
    StationSetup SetupFor(int maxUnits) const {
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
    StationCounts RunStation(int maxUnits) {
        Station station(SetupFor(maxUnits), StationPorts(), view);
        station.Run(stop);
        return station.Counts();
    }
    std::string RecordsPath() const { return (folder / "records.jsonl").string(); }
    std::vector<nlohmann::json> Records() const {
        std::ifstream in(RecordsPath());
        std::vector<nlohmann::json> records;
        for (std::string line; std::getline(in, line);)
            records.push_back(nlohmann::json::parse(line));
        return records;
    }

    fs::path folder;
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<FixturePort>> ports;
    StationOperator view{ports};
};

TEST_F(StationRun, ThreePortsThreeModulesEachWithOneRefusal) {
    for (const char* name : {"COM3", "COM4", "COM5"}) {
        FixturePort& port = AddPort(name);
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
    std::set<int> sequences;
    for (const auto& record : records) {
        EXPECT_EQ(record["lot"], "LOT-A");
        EXPECT_EQ(record["station"], "station-1");
        EXPECT_EQ(record["mode"], "station");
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
                EXPECT_EQ(module.Records().pagesProgrammed,
                          ports[0]->Module(0).Records().pagesProgrammed);
                EXPECT_GT(module.Records().pagesProgrammed, 0);
                EXPECT_EQ(module.Reader().romVersion, "2.00.0001");
            }
        }
        // Each unit: waiting, writing, the power cycle, writing, the removal.
        const std::vector<StationStep> unit = {StationStep::Waiting, StationStep::Writing,
                                               StationStep::PowerCycle, StationStep::Writing,
                                               StationStep::Remove};
        EXPECT_TRUE(std::search(port->steps.begin(), port->steps.end(), unit.begin(), unit.end()) !=
                    port->steps.end());
    }
    EXPECT_EQ(std::count(view.sounds.begin(), view.sounds.end(), "Sound_ring5"), 8);
}

TEST_F(StationRun, AModuleLeftConnectedIsNotUpdatedAgain) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    port.operatorRemoves = false;
    // The operator walks away; the station is stopped two minutes later.
    port.onTile = [&](const StationTile& tile) {
        if (tile.step == StationStep::Remove)
            port.clock.Schedule(120000, [this] { stop = true; });
    };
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
        if (!pulled && tile.step == StationStep::Writing &&
            port.Module(0).Records().pagesProgrammed >= 100) {
            pulled = true;
            port.socket.Pull();
            port.plugWhenWaiting = true;
        }
    };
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
        if (tile.step == StationStep::Writing && tile.percent >= 50)
            stop = true;
    };
    const StationCounts counts = RunStation(0);
    const auto records = Records();
    ASSERT_GE(records.size(), 1u);
    for (const auto& record : records) {
        if (record["port"] == "COM3") {
            EXPECT_EQ(record["verdict"], "NG");
            EXPECT_EQ(record["interrupted"], true);
        }
    }
    EXPECT_EQ(counts.ng, counts.total - counts.ok);
    EXPECT_EQ(a.steps.back(), StationStep::Stopped);
    EXPECT_EQ(b.steps.back(), StationStep::Stopped);
}

TEST_F(StationRun, ARestartContinuesTheLotFromItsRecords) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    port.AddModule("refuse-program-mode");
    port.AddModule();
    EXPECT_EQ(RunStation(2).total, 2);
    // The program starts again: the counts and the numbers go on.
    Station again(SetupFor(1), StationPorts(), view);
    EXPECT_EQ(again.Counts().total, 2);
    EXPECT_EQ(again.Counts().ok, 1);
    EXPECT_EQ(again.Counts().ng, 1);
    again.Run(stop);
    EXPECT_EQ(again.Counts().total, 3);
    EXPECT_EQ(Records().back()["sequence"], 3);
    // Another lot starts from nothing.
    EXPECT_EQ(ReadLotTally(RecordsPath(), "LOT-B").counts.total, 0);
}

TEST_F(StationRun, APortThatIsGoneSaysSoUntilItComesBack) {
    FixturePort& port = AddPort("COM3");
    port.AddModule();
    port.present = false;
    port.onTile = [&](const StationTile& tile) {
        if (tile.step == StationStep::NoPort)
            port.clock.Schedule(10000, [&port] { port.present = true; });
    };
    EXPECT_EQ(RunStation(1).ok, 1);
    ASSERT_GE(port.steps.size(), 2u);
    EXPECT_EQ(port.steps[0], StationStep::NoPort);
    EXPECT_EQ(port.steps[1], StationStep::Waiting);
}

} // namespace
