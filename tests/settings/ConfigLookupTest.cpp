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
    // As an installer leaves it.
    search.folderOwner = [](const std::string&) { return FolderOwner{true, true, "S-1-5-32-544"}; };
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

// %PROGRAMDATA%\vx7update and the file in it are trusted only when the Administrators or
// SYSTEM own both; the owners are asked only when the search reaches a file there.
TEST(ConfigLookup, TheSystemFolderIsUsedOnlyWhenAdministratorsOrSystemOwnIt) {
    const std::string folder = "C:\\ProgramData\\vx7update";
    const std::string system = folder + "\\vx7update.ini";
    const std::string roaming = "C:\\Users\\山田\\AppData\\Roaming\\vx7update\\vx7update.ini";
    const FolderOwner administrators{true, true, "S-1-5-32-544"};
    const FolderOwner user{true, false, "S-1-5-21-1-2-3-1001"};
    const FolderOwner unreadable{false, false, "error 5"};
    struct Case {
        const char* what;
        std::set<std::string> files;
        FolderOwner folderOwner;
        FolderOwner fileOwner;
        std::string used; // empty: none found
        std::string why;  // the reason in the log line, when skipped
        Places asked;
    } cases[] = {
        {"both owned by the Administrators or SYSTEM",
         {system},
         administrators,
         administrators,
         system,
         "",
         {folder, system}},
        {"the folder owned by a user",
         {system},
         user,
         administrators,
         "",
         "（C:\\ProgramData\\vx7update の所有者 S-1-5-21-1-2-3-1001 が Administrators でも SYSTEM "
         "でもないため使いません）",
         {folder}},
        {"the file created by a user in the administrators' folder",
         {system},
         administrators,
         user,
         "",
         "（C:\\ProgramData\\vx7update\\vx7update.ini の所有者 S-1-5-21-1-2-3-1001 が "
         "Administrators でも SYSTEM でもないため使いません）",
         {folder, system}},
        {"the folder's owner unknown",
         {system},
         unreadable,
         administrators,
         "",
         "（C:\\ProgramData\\vx7update の所有者を確認できないため使いません: error 5）",
         {folder}},
        {"the file's owner unknown",
         {system},
         administrators,
         unreadable,
         "",
         "（C:\\ProgramData\\vx7update\\vx7update.ini の所有者を確認できないため使いません: error "
         "5）",
         {folder, system}},
        {"the user's folder comes first", {roaming, system}, user, user, roaming, "", {}},
        {"no file there", {}, user, user, "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> asked;
        ProductConfigSearch search;
        search.executableDir = "C:\\Tools";
        search.windowsLayout = true;
        search.environment = [](const char* name) {
            const std::map<std::string, std::string> environment{
                {"APPDATA", "C:\\Users\\山田\\AppData\\Roaming"},
                {"PROGRAMDATA", "C:\\ProgramData"}};
            auto it = environment.find(name);
            return it == environment.end() ? std::string() : it->second;
        };
        search.exists = [&](const std::string& path) { return c.files.count(path) != 0; };
        search.folderOwner = [&](const std::string& path) {
            asked.push_back(path);
            return path == folder ? c.folderOwner : c.fileOwner;
        };
        auto lookup = FindProductConfiguration(search);
        EXPECT_EQ(lookup.found, !c.used.empty());
        if (!c.used.empty()) {
            EXPECT_EQ(lookup.path, c.used);
        }
        EXPECT_EQ(asked, c.asked);
        if (!c.why.empty()) {
            EXPECT_EQ(lookup.LogLine(),
                      "製品設定ファイルが見つかりません。探した場所: C:\\Tools\\vx7update.ini " +
                          roaming + " " + system + c.why);
        }
    }
    // An explicit file is used wherever it is.
    ProductConfigSearch chosen;
    chosen.explicitPath = system;
    chosen.windowsLayout = true;
    chosen.exists = [](const std::string&) { return true; };
    chosen.folderOwner = [&](const std::string&) { return user; };
    EXPECT_TRUE(FindProductConfiguration(chosen).found);
}

} // namespace
