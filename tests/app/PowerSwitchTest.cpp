// The fixture's power switch as a program: what it is called with and what its end means.
#include "app/PowerSwitch.h"
#include "support/TestFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
TEST(ProgramPowerSwitch, IsCalledWithThePortAndTheStateAndHeardOut) {
    const fs::path folder = TestFolder("vx7power");
    const fs::path calls = folder / "calls";
    const fs::path program = folder / "relay switch";
    // A relay that knows COM3 and COM4 only, says so for others, and hangs on COM9.
    std::ofstream(program) << "#!/bin/sh\n"
                              "echo \"$1 $2\" >> '"
                           << calls.string()
                           << "'\n"
                              "case \"$1\" in\n"
                              "  COM3|COM4) exit 0 ;;\n"
                              "  COM9) sleep 30 ;;\n"
                              "  *) echo \"no channel for $1\" >&2; echo 'check the cable' >&2; "
                              "exit 4 ;;\n"
                              "esac\n";
    fs::permissions(program, fs::perms::owner_all);
    ProgramPowerSwitch power(program.string(), 500);
    const struct {
        const char* port;
        bool on;
        bool switched;
        const char* said;
    } cases[] = {
        {"COM3", false, true, ""},
        {"COM3", true, true, ""},
        {"COM5 ; rm -rf /", true, false,
         "exited with code 4 (no channel for COM5 ; rm -rf / check the cable)"},
        {"COM9", false, false, "still running after 500 ms: killed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        std::string said;
        EXPECT_EQ(power.Switch(c.port, c.on, said), c.switched);
        EXPECT_EQ(said, c.said);
    }
    std::ifstream in(calls);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "COM3 off\nCOM3 on\nCOM5 ; rm -rf / on\nCOM9 off\n");

    std::string said;
    EXPECT_FALSE(ProgramPowerSwitch((folder / "missing").string()).Switch("COM3", true, said));
    EXPECT_NE(said.find("not found"), std::string::npos) << said;
    fs::remove_all(folder);
}
#endif

} // namespace
