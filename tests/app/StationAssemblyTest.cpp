// A station built from its inputs as both front ends build it: its serial numbers are
// checked against the records they name, the ports the front end makes are the station's.
#include "app/StationAssembly.h"
#include "support/StationLine.h"
#include "support/TestFolder.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace station_line;

class StationAssemblyRun : public ::testing::Test {
protected:
    void SetUp() override { folder = TestFolder("vx7assembly"); }
    void TearDown() override { fs::remove_all(folder); }

    // One unit on COM3 with a number from a list of these; the list's warnings.
    std::vector<std::string> RunOneUnit(const std::vector<std::string>& numbers,
                                        const std::string& recordSource) {
        ports.clear();
        ports.push_back(std::make_unique<FixturePort>("COM3"));
        ports.back()->AddModule();
        const fs::path list = folder / ("list-" + std::to_string(++lists) + ".txt");
        std::ofstream out(list);
        for (const auto& number : numbers)
            out << number << '\n';
        out.close();

        StationInputs inputs;
        inputs.setup.productConfigPath = SimulatedReaderFixture::DemoConfigPath();
        inputs.setup.recordsPath = RecordsPath();
        inputs.setup.lot = "LOT-A";
        inputs.setup.station = "station-1";
        inputs.setup.maxUnits = 1;
        inputs.setup.expectedVersion = "2.00.0001";
        inputs.ports = {"COM3"};
        inputs.makePort = [made = StationPortsOf(ports)](const std::string& name) {
            for (const StationPort& port : made)
                if (port.name == name)
                    return port;
            throw std::logic_error("no port " + name);
        };
        SerialNumbers::Options options;
        options.listPath = list.string();
        inputs.serials = options;
        inputs.recordSource = recordSource;
        StationAssembly assembly(std::move(inputs), view);
        EXPECT_NE(assembly.Serials(), nullptr);
        std::atomic<bool> stop{false};
        assembly.Get().Run(stop);
        EXPECT_EQ(assembly.Get().UnitsEnded(), 1);
        return assembly.Warnings();
    }
    std::string RecordsPath() const { return (folder / "records.jsonl").string(); }
    std::vector<nlohmann::json> Records() const { return ReadRecords(RecordsPath()); }

    fs::path folder;
    int lists = 0;
    std::vector<std::unique_ptr<FixturePort>> ports;
    StationOperator view{ports};
};

// A number the lot recorded before is left out of a new list when the numbers are checked
// where the records are: the station's own file by default, or the place the front end
// names (here one without that record, where it is taken again).
TEST_F(StationAssemblyRun, ChecksTheNumbersWhereTheRecordsAre) {
    struct Case {
        const char* name;
        bool elsewhere;    // the numbers are checked in another records folder
        const char* taken; // the second unit's number
    } cases[] = {
        {"the station's records", false, "SN-2"},
        {"another place", true, "SN-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder / "elsewhere");
        EXPECT_TRUE(RunOneUnit({"SN-1"}, "").empty());
        const std::vector<std::string> warnings =
            RunOneUnit({"SN-1", "SN-2"}, c.elsewhere ? (folder / "elsewhere").string() : "");
        const auto records = Records();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0]["serial"], "SN-1");
        EXPECT_EQ(records[1]["serial"], c.taken);
        EXPECT_EQ(records[1]["verdict"], "OK");
        if (c.elsewhere) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("SN-1"), std::string::npos) << warnings[0];
        }
    }
}

} // namespace
