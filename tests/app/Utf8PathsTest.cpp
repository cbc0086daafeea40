/*
 * Checks that Japanese file names pass unchanged between UTF-8 strings and the real file system,
 * and through configuration lookup, record files and environment variables. The fixture gives a
 * test its own folder, and In builds names inside it that Write and Read open through
 * PathFromUtf8. Results are compared as whole strings, so a name has to come back byte for byte,
 * separators included.
 */
#include "paths/Utf8Paths.h"
#include "app/UpdateReport.h"
#include "settings/ConfigLookup.h"
#include "settings/ProductConfig.h"
#include "support/SourceDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace {

namespace fs = std::filesystem;

// A folder with a Japanese name, as a Japanese Windows user's folders are. Names are
// written the way the program receives them: UTF-8.
class JapaneseNames : public ::testing::Test {
protected:
    JapaneseNames() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Joined as text because a narrow string handed to a path on Windows is read in the
        // system's code page, not as UTF-8. The test's own name one level up keeps the tests'
        // folders apart.
        folder = Utf8FromPath(fs::temp_directory_path() / info->name()) + Separator() + "データ";
        fs::create_directories(PathFromUtf8(folder));
    }
    ~JapaneseNames() override {
        std::error_code ignored;
        // Removes the folder named after the test, one level above folder; the error code keeps a
        // failed removal from throwing out of the destructor.
        fs::remove_all(PathFromUtf8(folder).parent_path(), ignored);
    }
    static std::string Separator() {
#ifdef _WIN32
        return "\\";
#else
        return "/";
#endif
    }
    std::string In(const std::string& name) const {
        return folder + Separator() + name;
    }
    // A file that can't be opened reads as an empty string, so a wrong name shows up as a failed
    // comparison.
    static std::string Read(const std::string& path) {
        std::ifstream in(PathFromUtf8(path), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void Write(const std::string& path, const std::string& bytes) {
        fs::create_directories(PathFromUtf8(path).parent_path());
        std::ofstream(PathFromUtf8(path), std::ios::binary) << bytes;
    }
    static void SetEnvironment(const char* name, const std::string& utf8) {
#ifdef _WIN32
        ::SetEnvironmentVariableW(PathFromUtf8(name).c_str(), PathFromUtf8(utf8).c_str());
#else
        ::setenv(name, utf8.c_str(), 1);
#endif
    }
    std::string folder;
};

TEST_F(JapaneseNames, TheNameSurvivesTheWayToTheSystemAndBack) {
    const std::string name = In("ファーム 2.mot");
    EXPECT_EQ(Utf8FromPath(PathFromUtf8(name)), name);
    Write(name, "S0");
    EXPECT_TRUE(fs::is_regular_file(PathFromUtf8(name)));
    // A listing spells the name as it was given.
    EXPECT_EQ(Utf8FromPath(fs::directory_iterator(PathFromUtf8(folder))->path()), name);
}

TEST_F(JapaneseNames, ConfigurationAndRecordsAreOpenedByTheirNames) {
    const std::string config = In("製品.ini");
    Write(config, Read(DemoProductConfigPath()));
    EXPECT_TRUE(ProductConfiguration::LoadFile(config).Complete())
        << ProductConfiguration::LoadFile(config).Problems();
    auto lookup = FindProductConfiguration(config, "");
    EXPECT_TRUE(lookup.found);
    EXPECT_EQ(lookup.LogLine(), "製品設定ファイル: " + config);

    // This subfolder doesn't exist yet, so the first append has to create it and the second has to
    // add to the end.
    const std::string records = In("記録") + Separator() + "records.jsonl";
    std::string error;
    ASSERT_TRUE(AppendRecord(records, "{\"image\":\"" + config + "\"}\n", error)) << error;
    ASSERT_TRUE(AppendRecord(records, "{}\n", error)) << error;
    EXPECT_EQ(Read(records), "{\"image\":\"" + config + "\"}\n{}\n");
}

// The user's folder comes from the environment, with the real file system behind it.
TEST_F(JapaneseNames, TheUsersConfigurationFolderIsFoundUnderAJapaneseName) {
    const std::string user = In("ユーザー");
    const std::string expected =
        user + Separator() + "vx7update" + Separator() + ProductConfiguration::kFileName;
    Write(expected, Read(DemoProductConfigPath()));
#ifdef _WIN32
    const char* variable = "APPDATA";
#else
    const char* variable = "XDG_CONFIG_HOME";
#endif
    ProductConfigSearch search = SystemProductConfigSearch("", In("ツール"));
    // Answers for one variable and gives an empty string for the others, so the account's real
    // settings can't decide the result. It refers to locals, which must outlive the search.
    search.environment = [&](const char* name) {
        return std::string(name) == variable ? user : std::string();
    };
    auto lookup = FindProductConfiguration(search);
    EXPECT_TRUE(lookup.found);
    EXPECT_EQ(lookup.path, expected);
}

TEST_F(JapaneseNames, EnvironmentValuesArriveAsUtf8) {
    SetEnvironment("VX7_TEST_FOLDER", folder);
    EXPECT_EQ(EnvironmentValue("VX7_TEST_FOLDER"), folder);
    EXPECT_EQ(EnvironmentValue("VX7_TEST_NOT_SET"), "");
#ifdef _WIN32
    // The variable belongs to the whole process, so its value is saved first and put back after
    // the check.
    const std::string local = EnvironmentValue("LOCALAPPDATA");
    SetEnvironment("LOCALAPPDATA", folder);
    EXPECT_EQ(DefaultRecordsPath(), folder + "\\vx7update\\records.jsonl");
    SetEnvironment("LOCALAPPDATA", local);
#endif
}

} // namespace
