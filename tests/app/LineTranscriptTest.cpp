// What goes over the line, what is logged, shown and recorded, for a few whole runs in
// virtual time, compared with the texts kept beside this file. A change in the shape of
// the code must leave every one of them as it is; a change in behaviour shows here first
// and is written anew with VX7_WRITE_TRANSCRIPTS=1.
#include "app/UpdateReport.h"
#include "support/SimulatedReaderFixture.h"
#include "support/StationLine.h"
#include "support/TestFolder.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// A record without what differs between runs and machines: clock times, host, tool.
std::string StableRecord(const std::string& line) {
    auto record = nlohmann::json::parse(line);
    for (const char* key : {"start", "end", "host", "tool"})
        record.erase(key);
    return record.dump(1);
}

// Record ids counted from 1 for as long as it lives, so that the kept texts stay the same.
class CountedRecordIds {
public:
    CountedRecordIds() {
        SetRecordIdSource([this] {
            char id[40];
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++made_);
            return std::string(id);
        });
    }
    ~CountedRecordIds() { SetRecordIdSource({}); }
    CountedRecordIds(const CountedRecordIds&) = delete;
    CountedRecordIds& operator=(const CountedRecordIds&) = delete;

private:
    int made_ = 0;
};

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// Compares the run's text with the one kept as NAME.txt (or writes it when asked).
void ExpectKept(const std::string& name, const std::string& text) {
    const fs::path kept = fs::path(SourceDir()) / "tests/app/transcripts" / (name + ".txt");
    if (std::getenv("VX7_WRITE_TRANSCRIPTS") != nullptr) {
        fs::create_directories(kept.parent_path());
        std::ofstream(kept, std::ios::binary) << text;
        return;
    }
    std::ifstream in(kept, std::ios::binary);
    ASSERT_TRUE(in.is_open()) << kept << " is missing";
    std::stringstream expected;
    expected << in.rdbuf();
    if (expected.str() == text)
        return;
    // The first line that differs, rather than two whole transcripts.
    std::istringstream a(expected.str()), b(text);
    std::string left, right;
    for (int number = 1;; ++number) {
        const bool more = static_cast<bool>(std::getline(a, left));
        const bool moreHere = static_cast<bool>(std::getline(b, right));
        if (!more && !moreHere)
            break;
        if (!more || !moreHere || left != right) {
            ADD_FAILURE() << name << ".txt line " << number << ":\n  kept: " << left
                          << "\n  now:  " << right;
            return;
        }
    }
}

struct UpdateRun {
    vx7sim::ModuleConfig module = SimulatedReaderFixture::DemoModule();
    bool rewrite = false;
    bool fast = false;
    std::string fault;
};

class UpdateTranscript : public SimulatedReaderFixture {
public:
    explicit UpdateTranscript(const UpdateRun& run)
        : SimulatedReaderFixture(run.module), run_(run) {}
    void TestBody() override {}

    std::string Text() {
        c->SetPortName("COM3");
        const bool rewrite = run_.rewrite;
        ui.answerPortDialog = [rewrite](const PortDialogRequest& request) {
            return PortDialogAnswer{true, request.entries, request.selected, false, rewrite};
        };
        ui.onPowerCyclePrompt = [this] { module.PowerCycle(); };
        state->ChangeSettings(
            [&](TEnvSettings&, TMainSettings& settings) { settings.fFastWait = run_.fast; });
        state->ChangeSettings([&](TEnvSettings&, TMainSettings& settings) {
            settings.fDispTxInfo = settings.fDispRecInfo = true;
        });
        if (!run_.fault.empty())
            AddFault(run_.fault);
        EXPECT_TRUE(state->StartupDiscovery());
        state->TB_WriteClick();
        return "== line\n" + module.Records().TranscriptText() + "== log\n" + Lines(memo.lines) +
               "== prompts\n" + Lines(ui.prompts) + "== window\n" + Lines(ui.dialog) +
               "== record\n" + StableRecord(RecordLine(state->Report())) + "\n";
    }

private:
    UpdateRun run_;
};

vx7sim::ModuleConfig Reader(int baud, bool broken = false) {
    auto config = SimulatedReaderFixture::DemoModule();
    config.readerBaud = baud;
    config.startInBootMode = broken;
    config.romVersionAfterUpdate = "2.00.0001";
    return config;
}

TEST(LineTranscript, UpdatesAsKept) {
    const struct {
        const char* name;
        UpdateRun run;
    } cases[] = {
        {"update", {Reader(38400), false, false, ""}},
        {"update-fast", {Reader(115200), false, true, ""}},
        {"rewrite", {Reader(19200, true), true, false, ""}},
        {"write-fault", {Reader(38400), false, false, "program-fail=0xFFFC0100"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        CountedRecordIds ids;
        UpdateTranscript run(test.run);
        ExpectKept(test.name, run.Text());
    }
}

// Two units of a station's port: a module written, then one that holds the lot's image
// already and proves it. The operator's hands keep the seed the texts were made with.
TEST(LineTranscript, StationUnitsAsKept) {
    using namespace station_line;
    CountedRecordIds ids;
    const fs::path folder = TestFolder("vx7transcript");
    std::vector<std::unique_ptr<FixturePort>> ports;
    ports.push_back(std::make_unique<FixturePort>("COM3"));
    FixturePort& port = *ports.back();
    port.random.seed(20261217u);
    port.AddModule();
    port.AddWrittenModule();
    StationOperator view{ports};
    StationSetup setup;
    setup.productConfigPath = SimulatedReaderFixture::DemoConfigPath();
    setup.recordsPath = (folder / "records.jsonl").string();
    setup.lot = "LOT-A";
    setup.station = "station-1";
    setup.maxUnits = 2;
    setup.expectedVersion = "2.00.0001";
    std::atomic<bool> stop{false};
    {
        Station station(setup, StationPortsOf(ports), view);
        station.Run(stop);
    }
    std::string text;
    for (size_t i = 0; i < port.modules.size(); ++i)
        text += "== line " + std::to_string(i) + "\n" + port.Module(i).Records().TranscriptText();
    text += "== log\n" + Lines(port.log.lines) + "== records\n";
    for (auto record : ReadRecords(setup.recordsPath)) {
        record.erase("module_id"); // a digest of each test module's own factory data
        text += StableRecord(record.dump()) + "\n";
    }
    fs::remove_all(folder);
    ExpectKept("station", text);
}

} // namespace
