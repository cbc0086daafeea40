#include "app/UpdateReport.h"
#include "paths/ExecutableDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;

UpdateReport FailedUpdate() {
    UpdateReport r;
    r.toolVersion = "VX7Update 1.0.0.0";
    r.startedUtc = "2026-12-15T19:20:59Z";
    r.endedUtc = "2026-12-15T19:21:26Z";
    r.host = "vm";
    r.port = "COM5";
    r.readerSpeed = 19200;
    r.model = "G715N8HX ";
    r.romBefore = "1.00.0000";
    r.imageSource = "C:\\ファーム\\a.mot";
    r.imageCrc = 0xF124;
    r.cpuType = "RX231";
    r.steps = {{"link", true, 6025}, {"erase", false, 2719}};
    r.failureStage = "erase";
    r.advice = {"ソフトを終了し、R/Wの電源を入れ直してください。", "\"q\"\t\x1f\n\r/"};
    r.interrupted = true;
    return r;
}

UpdateReport VerifiedUpdate() {
    UpdateReport r = FailedUpdate();
    r.romAfter = "2.00.0001";
    r.imageSource = "built-in";
    r.deviceCrc = 0x00A1;
    r.bootRate = 115200;
    r.steps = {};
    r.ok = true;
    r.failureStage.clear();
    r.advice.clear();
    r.interrupted = false;
    return r;
}

// The line readers already parse: its bytes stay exactly these.
TEST(RecordLine, KeepsItsCompactFormatByteForByte) {
    const std::pair<UpdateReport, std::string> cases[] = {
        {FailedUpdate(),
         R"({"tool":"VX7Update 1.0.0.0","start":"2026-12-15T19:20:59Z",)"
         R"("end":"2026-12-15T19:21:26Z","host":"vm","port":"COM5","reader_speed":19200,)"
         R"("model":"G715N8HX ","rom_before":"1.00.0000","rom_after":null,)"
         R"("image":"C:\\ファーム\\a.mot","image_crc":"F124","device_crc":null,"cpu":"RX231",)"
         R"("boot_rate":0,"steps":[{"step":"link","ok":true,"ms":6025},)"
         R"({"step":"erase","ok":false,"ms":2719}],"verdict":"NG","failure_stage":"erase",)"
         R"("advice":["ソフトを終了し、R/Wの電源を入れ直してください。","\"q\"\t\u001f\n\r/"],)"
         R"("interrupted":true})"
         "\n"},
        {VerifiedUpdate(),
         R"({"tool":"VX7Update 1.0.0.0","start":"2026-12-15T19:20:59Z",)"
         R"("end":"2026-12-15T19:21:26Z","host":"vm","port":"COM5","reader_speed":19200,)"
         R"("model":"G715N8HX ","rom_before":"1.00.0000","rom_after":"2.00.0001",)"
         R"("image":"built-in","image_crc":"F124","device_crc":"00A1","cpu":"RX231",)"
         R"("boot_rate":115200,"steps":[],"verdict":"OK","failure_stage":null,"advice":[],)"
         R"("interrupted":false})"
         "\n"},
    };
    for (const auto& [report, line] : cases)
        EXPECT_EQ(RecordLine(report), line);
    // The id comes first, where a reader of many records finds it at once.
    UpdateReport withId = VerifiedUpdate();
    withId.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(RecordLine(withId), R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)" +
                                      RecordLine(VerifiedUpdate()).substr(1));
}

// Record ids are random UUIDs (version 4, the RFC's variant), lowercase, never the same.
TEST(NewRecordId, IsARandomUuid) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> made;
    for (int i = 0; i < 10000; ++i) {
        const std::string id = NewRecordId();
        ASSERT_TRUE(std::regex_match(id, uuid)) << id;
        made.insert(id);
    }
    EXPECT_EQ(made.size(), 10000u);
    SetRecordIdSource([] { return std::string("fixed"); });
    EXPECT_EQ(NewRecordId(), "fixed");
    SetRecordIdSource({});
    EXPECT_NE(NewRecordId(), "fixed");
}

// Device bytes, file names and host names are not always UTF-8; the line always is.
TEST(RecordLine, BytesThatAreNotUtf8AreReplacedSoAStrictReaderTakesTheLine) {
    using Field = std::function<std::string&(UpdateReport&)>;
    const std::map<std::string, Field> fields = {
        {"model", [](UpdateReport& r) -> std::string& { return r.model; }},
        {"rom_before", [](UpdateReport& r) -> std::string& { return r.romBefore; }},
        {"rom_after", [](UpdateReport& r) -> std::string& { return r.romAfter; }},
        {"host", [](UpdateReport& r) -> std::string& { return r.host; }},
        {"port", [](UpdateReport& r) -> std::string& { return r.port; }},
        {"image", [](UpdateReport& r) -> std::string& { return r.imageSource; }},
        {"cpu", [](UpdateReport& r) -> std::string& { return r.cpuType; }},
        {"tool", [](UpdateReport& r) -> std::string& { return r.toolVersion; }},
    };
    const std::string replacement = "\xEF\xBF\xBD"; // U+FFFD
    // Bytes as they come, and what a reader gets for them.
    const std::pair<std::string, std::string> bytes[] = {
        {"G715\x80\xFFN8 ", "G715" + replacement + replacement + "N8 "}, // never UTF-8
        {"G7\xE3\x81", "G7" + replacement},                              // cut short
        {"\xB1\xB2\xB3", replacement + replacement + replacement}, // Shift_JIS half-width kana
        {"機種\xE6", "機種" + replacement},
        {"機種名", "機種名"}, // valid UTF-8 is kept
    };
    for (const auto& [name, field] : fields) {
        for (const auto& [raw, read] : bytes) {
            UpdateReport report = FailedUpdate();
            field(report) = raw;
            report.advice.push_back(raw);
            report.steps.push_back({raw, false, 1});
            const std::string line = RecordLine(report);
            nlohmann::json record;
            ASSERT_NO_THROW(record = nlohmann::json::parse(line)) << name << ": " << line;
            EXPECT_EQ(record[name], read) << name;
            EXPECT_EQ(record["advice"].back(), read);
            EXPECT_EQ(record["steps"].back()["step"], read);
            EXPECT_EQ(line.find('\n'), line.size() - 1);
        }
    }
}

using Environment = std::map<std::string, std::string>;

std::string RecordsPathWith(const Environment& environment, bool windows) {
    return DefaultRecordsPath(
        [&](const char* name) {
            auto found = environment.find(name);
            return found == environment.end() ? std::string() : found->second;
        },
        windows);
}

// The user's own state folder, whatever the ports folder is.
TEST(DefaultRecordsPath, IsTheUsersStateFolder) {
    const struct {
        Environment environment;
        bool windows;
        std::string path;
    } cases[] = {
        {{{"XDG_STATE_HOME", "/srv/state"}, {"HOME", "/home/op"}},
         false,
         "/srv/state/vx7update/records.jsonl"},
        {{{"XDG_STATE_HOME", "/srv/state/"}}, false, "/srv/state/vx7update/records.jsonl"},
        // A relative XDG_STATE_HOME is ignored, as the XDG rule says.
        {{{"XDG_STATE_HOME", "state"}, {"HOME", "/home/op"}},
         false,
         "/home/op/.local/state/vx7update/records.jsonl"},
        {{{"HOME", "/home/op/"}}, false, "/home/op/.local/state/vx7update/records.jsonl"},
        {{}, false, "records.jsonl"},
        {{{"LOCALAPPDATA", "C:\\Users\\太郎\\AppData\\Local"}, {"XDG_STATE_HOME", "/srv"}},
         true,
         "C:\\Users\\太郎\\AppData\\Local\\vx7update\\records.jsonl"},
        {{{"LOCALAPPDATA", "D:\\"}}, true, "D:\\vx7update\\records.jsonl"},
        {{{"APPDATA", "C:\\Roaming"}}, true, "records.jsonl"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RecordsPathWith(c.environment, c.windows), c.path);
}

#ifdef _WIN32
using Process = HANDLE;

std::wstring Wide(const std::string& text) {
    std::wstring wide(text.size() + 1, L'\0');
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                  wide.data(), static_cast<int>(wide.size()));
    wide.resize(static_cast<size_t>(n));
    return wide;
}

Process Start(const std::vector<std::string>& args) {
    std::wstring command;
    for (const auto& arg : args)
        command += (command.empty() ? L"\"" : L" \"") + Wide(arg) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process))
        return nullptr;
    ::CloseHandle(process.hThread);
    return process.hProcess;
}

int ExitCodeOf(Process process) {
    if (process == nullptr)
        return -1;
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    return static_cast<int>(code);
}

const char* const kWriterProgram = "vx7recordwriter.exe";
#else
using Process = pid_t;

Process Start(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& arg : copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

int ExitCodeOf(Process process) {
    int status = 0;
    if (process == 0 || ::waitpid(process, &status, 0) != process)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* const kWriterProgram = "vx7recordwriter";
#endif

// Separate programs appending at the same moment, as two stations on a shared folder or
// the window beside the console tool: every record arrives whole, none overwrites another.
TEST(RecordFile, AppendsFromSeveralProcessesNeverMixOrOverwrite) {
    constexpr int kWriters = 6;
    constexpr int kRecordsEach = 100;
    const fs::path folder =
        fs::temp_directory_path() / ("vx7records-" + std::to_string(::getpid()) + "-processes");
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path path = folder / "records.jsonl";
    const fs::path start = folder / "start";
    const std::string writer = (fs::path(ExecutableDirectory()) / kWriterProgram).string();

    std::vector<Process> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.push_back(
            Start({writer, path.string(), std::to_string(kRecordsEach), start.string()}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(start) << "go";
    for (Process process : writers)
        EXPECT_EQ(ExitCodeOf(process), 0);

    std::ifstream in(path, std::ios::binary);
    std::map<std::string, std::vector<int>> numbersByWriter;
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        nlohmann::json record;
        ASSERT_NO_THROW(record = nlohmann::json::parse(line)) << "line " << lines;
        numbersByWriter[record["port"]].push_back(record["steps"][0]["ms"]);
    }
    EXPECT_EQ(lines, kWriters * kRecordsEach);
    ASSERT_EQ(numbersByWriter.size(), static_cast<size_t>(kWriters));
    std::vector<int> inOrder(kRecordsEach);
    for (int i = 0; i < kRecordsEach; ++i)
        inOrder[static_cast<size_t>(i)] = i;
    for (const auto& [port, numbers] : numbersByWriter)
        EXPECT_EQ(numbers, inOrder) << port;
    in.close();
    fs::remove_all(folder);
}

} // namespace

// One rule gives a unit's verdict from what its record keeps: the update's own word, and
// whether it was stopped or abandoned.
TEST(Verdict, OneRuleFromTheRecordsWordAndHowTheUnitEnded) {
    struct Case {
        const char* recorded;
        bool interrupted;
        bool abandoned;
        Verdict verdict;
    };
    const Case cases[] = {
        {"OK", false, false, Verdict::Ok},    {"OK", true, false, Verdict::Ng},
        {"OK", false, true, Verdict::Ng},     {"NG", false, false, Verdict::Ng},
        {"NG", true, true, Verdict::Ng},      {"SKIP", false, false, Verdict::Skip},
        {"SKIP", true, false, Verdict::Skip}, {"SKIP", false, true, Verdict::Ng},
        {"", false, false, Verdict::Ng},      {"ok", false, false, Verdict::Ng},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.recorded) + (c.interrupted ? " stopped" : "") +
                     (c.abandoned ? " abandoned" : ""));
        EXPECT_EQ(VerdictOf(c.recorded, c.interrupted, c.abandoned), c.verdict);
    }
    UpdateReport report;
    report.ok = true;
    EXPECT_EQ(VerdictOf(report), Verdict::Ok);
    report.interrupted = true;
    EXPECT_EQ(VerdictOf(report), Verdict::Ng);
    EXPECT_EQ(RecordLine(report).find("\"verdict\":\"OK\"") != std::string::npos, true);
    report = {};
    report.ok = report.skipped = true;
    EXPECT_EQ(VerdictOf(report), Verdict::Skip);
    EXPECT_STREQ(VerdictText(Verdict::Skip), "SKIP");
    EXPECT_STREQ(VerdictText(Verdict::Ng), "NG");
}

// The update's OK against what the module itself answered: its CRC after a write, its
// version after the update; the record says the same as the verdict.
TEST(Verdict, AnOkTheModulesAnswersContradictIsNg) {
    struct Case {
        const char* what;
        bool ok, skipped, wrote;
        std::optional<uint16_t> deviceCrc;
        const char* expected;
        const char* romAfter;
        Verdict verdict;
        const char* contradicted;
    };
    const Case cases[] = {
        {"written, CRC equal", true, false, true, 0xF124, "2.00.0001", "2.00.0001", Verdict::Ok,
         ""},
        {"written, CRC other", true, false, true, 0x1234, "", "2.00.0001", Verdict::Ng, "verify"},
        {"written, no CRC", true, false, true, std::nullopt, "", "", Verdict::Ng, "verify"},
        {"written, other version", true, false, true, 0xF124, "2.00.0001", "1.00.0000", Verdict::Ng,
         "version"},
        {"written, version unread", true, false, true, 0xF124, "2.00.0001", "", Verdict::Ok, ""},
        {"no lot version", true, false, true, 0xF124, "", "9.99.9999", Verdict::Ok, ""},
        {"nothing written", true, false, false, std::nullopt, "", "1.00.0000", Verdict::Ok, ""},
        {"proven, skipped", true, true, false, 0xF124, "2.00.0001", "2.00.0001", Verdict::Skip, ""},
        {"NG stays NG", false, false, true, 0x1234, "", "", Verdict::Ng, "verify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateReport report;
        report.ok = c.ok;
        report.skipped = c.skipped;
        report.imageCrc = 0xF124;
        report.deviceCrc = c.deviceCrc;
        report.station.expectedVersion = c.expected;
        report.romAfter = c.romAfter;
        if (c.wrote)
            report.steps = {{"erase", true, 10}, {"write", true, 10}, {"verify", true, 10}};
        if (!c.ok)
            report.failureStage = "write";
        EXPECT_EQ(VerdictOf(report), c.verdict);
        EXPECT_EQ(ContradictedStep(report), c.contradicted);
        const std::string line = RecordLine(report);
        EXPECT_NE(line.find(std::string("\"verdict\":\"") + VerdictText(c.verdict) + "\""),
                  std::string::npos)
            << line;
        if (c.ok && *c.contradicted != 0) {
            EXPECT_NE(line.find(std::string("\"failure_stage\":\"") + c.contradicted + "\""),
                      std::string::npos)
                << line;
        }
    }
}
