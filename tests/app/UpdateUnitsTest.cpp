// Several modules at once, each unit in its own thread with its own controller, port,
// module and virtual clock: the same sequence as a single update.
#include "app/UpdateUnits.h"
#include "sim/Faults.h"
#include "sim/InProcessModule.h"
#include "support/ControllerFixture.h"
#include "support/SimulatedReaderFixture.h"
#include "support/TestFolder.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// One module on its own port, updated by its own window state.
struct Unit {
    Unit(const std::string& portName, const std::string& recordsPath, std::atomic<bool>& stop,
         const std::string& fault)
        : port(portName), stoppable(clock, stop), module(Module()), wire(module, clock) {
        auto owned = std::make_unique<InProcessComPort>(clock);
        line = owned.get();
        line->AttachDevice(port, &wire);
        state = std::make_unique<MainWindowState>(MainWindowState::Environment{
            stoppable, ui, &memo, std::move(owned), SimulatedReaderFixture::DemoConfigPath(),
            [this] {
                return std::vector<COMPPORT_NMAE>{{port, "Simulated VX7"}};
            }});
        state->ChangeSettings(
            [&](TEnvSettings& env, TMainSettings&) { env.Port = std::stoi(port.substr(3)); });
        state->FlashWrRXCont()->SetPortName(port);
        state->ChangePlan([&](UpdatePlan& plan) { plan.recordsPath = recordsPath; });
        ui.onPowerCyclePrompt = [this] { module.PowerCycle(); };
        if (!fault.empty()) {
            std::string error;
            auto plan = vx7sim::FaultPlan::Parse(fault, error);
            EXPECT_TRUE(plan) << error;
            module.Faults().Add(*plan);
        }
    }
    // The unit starts on its own port, as the console's units do.
    UnitStart Start() const {
        UnitStart start;
        start.port = port;
        return start;
    }
    static vx7sim::ModuleConfig Module() {
        auto config = SimulatedReaderFixture::DemoModule();
        config.readerBaud = 38400;
        config.romVersionAfterUpdate = "2.00.0001";
        return config;
    }
    bool FlashHoldsTheImage() { return FlashHoldsImage(module, *state->FlashWrRXCont()); }

    std::string port;
    VirtualClockPump clock;
    StoppableClock stoppable;
    RecordingUi ui;
    MemoryLogSink memo;
    vx7sim::SimulatedModule module;
    vx7sim::InProcessModule wire;
    InProcessComPort* line = nullptr;
    std::unique_ptr<MainWindowState> state;
};

class UpdateUnits : public ::testing::Test {
protected:
    void SetUp() override { folder = TestFolder("vx7units"); }
    void TearDown() override { fs::remove_all(folder); }

    // Units on COM3, COM4, ... with the given faults ("" for none); all run at once.
    std::vector<UnitOutcome> Run(const std::vector<std::string>& faults) {
        for (size_t i = 0; i < faults.size(); ++i)
            units.push_back(std::make_unique<Unit>("COM" + std::to_string(3 + i), RecordsPath(),
                                                   stop, faults[i]));
        return RunUnitsConcurrently(units.size(), [this](size_t i) {
            return RunUnit(*units[i]->state, units[i]->Start(), [this] { return stop.load(); });
        });
    }
    std::string RecordsPath() const { return (folder / "records.jsonl").string(); }
    std::vector<nlohmann::json> Records() const {
        std::ifstream in(RecordsPath());
        std::vector<nlohmann::json> records;
        for (std::string line; std::getline(in, line);) {
            records.push_back(nlohmann::json::parse(line, nullptr, false));
            EXPECT_TRUE(records.back().is_object()) << line;
        }
        return records;
    }
    nlohmann::json RecordOf(const std::string& port) const {
        for (const auto& record : Records())
            if (record["port"] == port)
                return record;
        return {};
    }

    fs::path folder;
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Unit>> units;
};

TEST_F(UpdateUnits, EachUnitEndsOnItsOwnAndAFaultStaysWithItsUnit) {
    for (size_t count : {2u, 4u}) {
        SCOPED_TRACE(std::to_string(count) + " units");
        units.clear();
        fs::remove_all(folder);
        std::vector<std::string> faults(count);
        faults[1] = "dead-after=40000"; // this unit's line dies during the write
        auto outcomes = Run(faults);
        ASSERT_EQ(outcomes.size(), count);
        for (size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(units[i]->port);
            EXPECT_TRUE(outcomes[i].readerFound);
            EXPECT_EQ(outcomes[i].report.ok, i != 1);
            EXPECT_EQ(units[i]->FlashHoldsTheImage(), i != 1);
            EXPECT_FALSE(units[i]->line->Connected());
            if (i != 1) {
                EXPECT_TRUE(units[i]->module.Records().violations.empty());
            }
        }
        EXPECT_EQ(UnitsExitCode(outcomes, false), 1);
        auto records = Records();
        ASSERT_EQ(records.size(), count) << "one whole line per unit";
        EXPECT_EQ(RecordOf("COM4")["verdict"], "NG");
        EXPECT_EQ(RecordOf("COM4")["failure_stage"], "write");
        EXPECT_EQ(RecordOf("COM3")["verdict"], "OK");
        for (const auto& record : records)
            for (const std::string secret : {"271828182", "DEMO-IDCODE-A-01", "DEMO-IDCODE-B-02",
                                             "323731383138", "44454D4F2D4944"})
                EXPECT_EQ(record.dump().find(secret), std::string::npos) << secret;

        std::string table = UnitTable(outcomes);
        EXPECT_NE(table.find("COM3     G715N8HX   1.00.0000 -> 2.00.0001   OK"), std::string::npos)
            << table;
        EXPECT_NE(table.find("NG       write"), std::string::npos) << table;
        EXPECT_GT(outcomes[0].seconds, 60.0); // the unit's own (virtual) time
    }
}

TEST_F(UpdateUnits, AStopEndsEveryUnitRecordedAsInterrupted) {
    // COM3 stops the run during its write; COM4 is still looking for its reader then.
    units.push_back(std::make_unique<Unit>("COM3", RecordsPath(), stop, ""));
    units.push_back(std::make_unique<Unit>("COM4", RecordsPath(), stop, "silence@reader:O90"));
    units[0]->clock.Schedule(20000, [this] { stop = true; });
    units[1]->clock.Schedule(0, [this] {
        while (!stop) // a reader that takes until the stop to be found
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    auto outcomes = RunUnitsConcurrently(2, [this](size_t i) {
        return RunUnit(*units[i]->state, units[i]->Start(), [this] { return stop.load(); });
    });
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(units[i]->port);
        EXPECT_TRUE(outcomes[i].interrupted);
        EXPECT_FALSE(units[i]->line->Connected());
    }
    EXPECT_EQ(UnitsExitCode(outcomes, false), 1);
    auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record["interrupted"], true);
        EXPECT_EQ(record["verdict"], "NG");
    }
    EXPECT_EQ(RecordOf("COM4")["failure_stage"], "find");
    EXPECT_NE(RecordOf("COM3")["failure_stage"], "find");
    units[0]->module.Records().violations.clear(); // a write cut short breaks its frame
}

// A stop as the update begins, before its first step: the unit still has its record.
TEST_F(UpdateUnits, AStopAsTheUpdateBeginsIsRecorded) {
    units.push_back(std::make_unique<Unit>("COM3", RecordsPath(), stop, ""));
    units[0]->ui.onOpenUpdateDialog = [this] { stop = true; };
    auto outcome = RunUnit(*units[0]->state, units[0]->Start(), [this] { return stop.load(); });
    EXPECT_TRUE(outcome.interrupted);
    auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["verdict"], "NG");
    EXPECT_EQ(records[0]["interrupted"], true);
    EXPECT_EQ(units[0]->module.Records().blocksErased, 0u);
}

// An error nobody expected ends its own unit as NG with a record; the program and the other
// unit go on.
TEST_F(UpdateUnits, AnErrorEscapingAUnitEndsThatUnitAsNg) {
    units.push_back(std::make_unique<Unit>("COM3", RecordsPath(), stop, ""));
    units.push_back(std::make_unique<Unit>("COM4", RecordsPath(), stop, ""));
    units[1]->clock.Schedule(0, [] { throw std::runtime_error("port driver fault"); });
    auto outcomes = RunUnitsConcurrently(3, [this](size_t i) {
        if (i == 2)
            throw std::logic_error("unit never started");
        return RunUnit(*units[i]->state, units[i]->Start(), [this] { return stop.load(); });
    });
    EXPECT_TRUE(outcomes[0].report.ok);
    EXPECT_TRUE(outcomes[0].error.empty());
    EXPECT_EQ(outcomes[1].error, "内部エラー: port driver fault");
    EXPECT_FALSE(units[1]->line->Connected());
    EXPECT_EQ(outcomes[2].error, "内部エラー: unit never started");
    EXPECT_EQ(UnitsExitCode({outcomes[0], outcomes[1]}, false), 1);
    EXPECT_NE(UnitTable(outcomes).find("COM4     -          -                        NG"),
              std::string::npos)
        << UnitTable(outcomes);

    auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(RecordOf("COM3")["verdict"], "OK");
    const auto failed = RecordOf("COM4");
    EXPECT_EQ(failed["verdict"], "NG");
    EXPECT_EQ(failed["failure_stage"], "find");
    EXPECT_EQ(failed["interrupted"], false);
    EXPECT_EQ(failed["advice"], nlohmann::json::array({"内部エラー: port driver fault"}));
}

// A long pause is slept whole, unless the run is stopped meanwhile: then it ends within a
// slice, not after the pause.
TEST(StoppableClock, AStopCutsALongPauseShort) {
    struct StoppingClock : VirtualClockPump {
        void Sleep(uint32_t ms) override {
            VirtualClockPump::Sleep(ms);
            if (stopAt != 0 && Elapsed() >= stopAt)
                stop = true;
        }
        uint64_t stopAt = 0;
        std::atomic<bool> stop{false};
    } inner;
    StoppableClock clock(inner, inner.stop);
    clock.Sleep(4000);
    EXPECT_EQ(inner.Elapsed(), 4000u);
    inner.stopAt = 4500;
    EXPECT_THROW(clock.Sleep(4000), UnitInterrupted);
    EXPECT_LE(inner.Elapsed(), 4500u + 200u);
}

TEST(UnitsExitCode, OkOnlyWhenEveryReaderEndedOk) {
    auto unit = [](bool found, bool ok, bool interrupted = false) {
        UnitOutcome outcome;
        outcome.readerFound = found;
        outcome.updateStarted = found;
        outcome.report.ok = ok;
        outcome.report.steps.push_back({"link", ok, 0});
        outcome.interrupted = interrupted;
        return outcome;
    };
    struct Case {
        std::vector<UnitOutcome> units;
        bool everyListedPort;
        int exitCode;
    };
    const Case cases[] = {
        {{unit(true, true), unit(true, true)}, false, 0},
        {{unit(true, true), unit(true, false)}, false, 1},
        {{unit(true, true), unit(false, false)}, true, 0},  // --all: a port without a reader
        {{unit(true, true), unit(false, false)}, false, 1}, // a named port without one
        {{unit(false, false), unit(false, false)}, true, 3},
        {{unit(true, false, true)}, false, 1},
    };
    for (const auto& test : cases)
        EXPECT_EQ(UnitsExitCode(test.units, test.everyListedPort), test.exitCode);
}

} // namespace
