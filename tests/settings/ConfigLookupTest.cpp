#include "settings/ConfigLookup.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using Places = std::vector<std::string>;

struct Machine {
    std::map<std::string, std::string> environment;
    std::set<std::string> files;
    bool windows = false;
};

ProductConfigLookup Lookup(const Machine& machine, const std::string& explicitPath,
                           const std::string& exeDir) {
    ProductConfigSearch search;
    search.explicitPath = explicitPath;
    search.executableDir = exeDir;
    search.windowsLayout = machine.windows;
    search.environment = [&](const char* name) {
        auto it = machine.environment.find(name);
        return it == machine.environment.end() ? std::string() : it->second;
    };
    search.exists = [&](const std::string& path) { return machine.files.count(path) != 0; };
    return FindProductConfiguration(search);
}

const std::string kBeside = "/opt/vx7/bin/vx7update.ini";
const std::string kUser = "/home/u/.config/vx7update/vx7update.ini";
const std::string kSystem = "/etc/vx7update/vx7update.ini";

TEST(ConfigLookup, FirstExistingPlaceInOrder) {
    const std::map<std::string, std::string> home{{"HOME", "/home/u"}};
    struct Case {
        const char* what;
        Machine machine;
        std::string explicitPath;
        std::string used;
        bool found;
        Places searched;
    } cases[] = {
        {"all three",
         {home, {kBeside, kUser, kSystem}},
         "",
         kBeside,
         true,
         {kBeside, kUser, kSystem}},
        {"user and system", {home, {kUser, kSystem}}, "", kUser, true, {kBeside, kUser, kSystem}},
        {"system only", {home, {kSystem}}, "", kSystem, true, {kBeside, kUser, kSystem}},
        {"none", {home, {}}, "", kBeside, false, {kBeside, kUser, kSystem}},
        {"XDG_CONFIG_HOME",
         {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/xdg"}}, {"/xdg/vx7update/vx7update.ini"}},
         "",
         "/xdg/vx7update/vx7update.ini",
         true,
         {kBeside, "/xdg/vx7update/vx7update.ini", kSystem}},
        {"relative XDG_CONFIG_HOME is ignored",
         {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "xdg"}}, {kUser}},
         "",
         kUser,
         true,
         {kBeside, kUser, kSystem}},
        // An explicit choice is the only place, even when it is missing.
        {"--config", {home, {kBeside}}, "/x/my.ini", "/x/my.ini", false, {"/x/my.ini"}},
        {"VX7_CONFIG",
         {{{"HOME", "/home/u"}, {"VX7_CONFIG", "/y.ini"}}, {"/y.ini", kBeside}},
         "",
         "/y.ini",
         true,
         {"/y.ini"}},
        {"--config before VX7_CONFIG",
         {{{"VX7_CONFIG", "/y.ini"}}, {"/y.ini", "/x/my.ini"}},
         "/x/my.ini",
         "/x/my.ini",
         true,
         {"/x/my.ini"}},
        {"Windows",
         {{{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}, {"PROGRAMDATA", "C:\\ProgramData"}},
          {"C:\\ProgramData\\vx7update\\vx7update.ini"},
          true},
         "",
         "C:\\ProgramData\\vx7update\\vx7update.ini",
         true,
         {"C:\\Tools\\vx7update.ini", "C:\\Users\\u\\AppData\\Roaming\\vx7update\\vx7update.ini",
          "C:\\ProgramData\\vx7update\\vx7update.ini"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto lookup =
            Lookup(c.machine, c.explicitPath, c.machine.windows ? "C:\\Tools" : "/opt/vx7/bin");
        EXPECT_EQ(lookup.path, c.used);
        EXPECT_EQ(lookup.found, c.found);
        EXPECT_EQ(lookup.searched, c.searched);
        if (c.found) {
            EXPECT_EQ(lookup.LogLine(), "製品設定ファイル: " + c.used);
        } else {
            std::string line = "製品設定ファイルが見つかりません。探した場所:";
            for (const auto& place : c.searched)
                line += " " + place;
            EXPECT_EQ(lookup.LogLine(), line);
        }
    }
}

} // namespace
