#include "link/PortNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A port's lock is named after the device its name points to now, whichever ports folder
// and links lead there: two folders with one COM name for two devices never share one, two
// names for one device always do, and a name that leads to no device has none.
TEST(PortNames, ALockNamesTheDeviceTheNamePointsToNow) {
    const fs::path dir = fs::temp_directory_path() / ("vx7locks-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    for (const char* sub : {"devices/pts", "a", "b"})
        fs::create_directories(dir / sub);
    const fs::path devices = fs::canonical(dir / "devices");
    for (const char* device : {"pts/0", "pts/1", "pts_0", "ttyUSB%0"})
        std::ofstream(devices / device).put('\n');
    fs::create_symlink(devices / "pts/0", dir / "a/com27");
    fs::create_symlink(devices / "pts/1", dir / "b/com27");
    fs::create_symlink(devices / "pts/0", dir / "b/com5");
    fs::create_symlink(dir / "a/com27", dir / "b/com6"); // a link to a link
    fs::create_symlink(devices / "pts_0", dir / "a/com7");
    fs::create_symlink(devices / "ttyUSB%0", dir / "a/com8");
    fs::create_symlink(devices / "pts/9", dir / "a/com9"); // to a device that has gone
    const std::string a = (dir / "a").string();
    const std::string b = (dir / "b").string();
    std::string prefix = devices.string();
    if (prefix.find_first_of("_%:") != std::string::npos) {
        fs::remove_all(dir);
        GTEST_SKIP() << "a temporary folder whose name needs escaping: " << prefix;
    }
    std::replace(prefix.begin(), prefix.end(), '/', '_');
    const std::tuple<const char*, std::string, std::string> cases[] = {
        {"COM27", a, prefix + "_pts_0"},
        {"COM27", b, prefix + "_pts_1"},
        {"COM5", b, prefix + "_pts_0"},
        {"COM6", b, prefix + "_pts_0"},
        {"COM7", a, prefix + "_pts%5F0"},    // never taken for pts/0
        {"COM8", a, prefix + "_ttyUSB%250"}, // nor this for another
        {"COM9", a, ""},
        {"COM200", a, ""}, // no link, no numbered device
    };
    for (const auto& [port, folder, name] : cases)
        EXPECT_EQ(PortLockName(port, folder), name) << port << " in " << folder;
    // The link of a station that started before it appears, or whose module's device
    // number went to another module: the name follows what the link points to now.
    const std::string before = PortLockName("COM27", a);
    fs::remove(dir / "a/com27");
    EXPECT_NE(PortLockName("COM27", a), before);
    fs::create_symlink(devices / "pts/1", dir / "a/com27");
    EXPECT_EQ(PortLockName("COM27", a), PortLockName("COM27", b));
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
