/*
 * Checks how COM names turn into device paths. A link in the ports folder is looked up first, and
 * a fixed numbering of known device names serves ports without a link. The tests that touch the
 * file system or the environment are built only outside Windows.
 */
#include "link/PortNames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(PortNames, FixedNumberingOfUnlinkedDevices) {
    // Each device family owns a block of 32 numbers: ttyS 1 to 32, ttyUSB 33 to 64, ttyACM 65 to
    // 96. The cases are the edges of the blocks, checked in both directions.
    const std::tuple<const char*, int> cases[] = {
        {"/dev/ttyS0", 1},     {"/dev/ttyS31", 32},  {"/dev/ttyUSB0", 33},
        {"/dev/ttyUSB31", 64}, {"/dev/ttyACM0", 65}, {"/dev/ttyACM31", 96},
    };
    for (auto [device, number] : cases) {
        EXPECT_EQ(FixedPortNumberOfDevice(device), number) << device;
        EXPECT_EQ(FixedDeviceOfPortNumber(number), device) << number;
    }
    // Accepting ttyS32 would give 33, the number that belongs to ttyUSB0.
    for (const char* other : {"/dev/ttyS32", "/dev/ttyUSB", "/dev/pts/3", "/dev/ttyUSBx"})
        EXPECT_FALSE(FixedPortNumberOfDevice(other)) << other;
    EXPECT_FALSE(FixedDeviceOfPortNumber(0));
    EXPECT_FALSE(FixedDeviceOfPortNumber(97));
}

TEST(PortNames, ComNumberOfName) {
    EXPECT_EQ(ComNumberOfName("COM7"), 7);
    EXPECT_EQ(ComNumberOfName("com255"), 255);
    for (const char* bad : {"COM0", "COM256", "COM", "LPT1", "COM1a"})
        EXPECT_FALSE(ComNumberOfName(bad)) << bad;
}

#ifndef _WIN32
TEST(PortNames, LinksInThePortsFolderWinOverTheFixedNumbering) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("vx7ports-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::create_symlink("/dev/pts/7", dir / "com1");
    fs::create_symlink("/dev/pts/8", dir / "com40");
    fs::create_symlink("/dev/null", dir / "comX");
    fs::create_symlink("/dev/null", dir / "lpt1");

    // The result is the path of the link itself, not the device it points to.
    EXPECT_EQ(ResolvePortDevice("COM1", dir.string()), (dir / "com1").string());
    EXPECT_EQ(ResolvePortDevice("COM2", dir.string()), "/dev/ttyS1");
    EXPECT_EQ(ResolvePortDevice("COM40", dir.string()), (dir / "com40").string());
    // 200 has no link and lies beyond the fixed numbering, which ends at 96, so the result is
    // empty.
    EXPECT_EQ(ResolvePortDevice("COM200", dir.string()), "");
    EXPECT_EQ(ResolvePortDevice("garbage", dir.string()), "");

    auto linked = LinkedPorts(dir.string());
    ASSERT_EQ(linked.size(), 2u);
    EXPECT_EQ(linked[0].name, "COM1");
    EXPECT_EQ(linked[1].name, "COM40");
    EXPECT_TRUE(linked[1].linked);
    EXPECT_TRUE(LinkedPorts((dir / "missing").string()).empty());
    fs::remove_all(dir);
}

TEST(PortNames, PortsFolderComesFromTheEnvironment) {
    ::setenv("VX7_PORTS_DIR", "/tmp/some-ports", 1);
    EXPECT_EQ(DefaultPortsDirectory(), "/tmp/some-ports");
    ::unsetenv("VX7_PORTS_DIR");
    const char* home = std::getenv("HOME");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    std::string savedHome = home != nullptr ? home : "";
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(DefaultPortsDirectory(), "/home/someone/.local/share/vx7update/dosdevices");
    ::setenv("HOME", savedHome.c_str(), 1);
}
#endif

} // namespace
