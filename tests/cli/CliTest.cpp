// vx7update-cli as a user runs it, against vx7sim on a pseudo-terminal, in real time.
#include "support/TestFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int exitCode = -1;
    std::string output;
};

// Standard input is /dev/null unless input names a descriptor to read from; standard output
// and error go to outputFile, or to the descriptor output when one is given.
pid_t Spawn(const std::vector<std::string>& args, const std::string& outputFile, int input = -1,
            int output = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        dir = TestFolder("vx7cli");
        // What 自動 learns of a port stays with the test, never the user running it.
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    }
    void TearDown() override {
        StopSimulator();
        fs::remove_all(dir);
    }
    void StartSimulator(std::vector<std::string> extra = {}, const std::string& port = "COM7") {
        std::vector<std::string> args = asUser;
        args.insert(args.end(),
                    {simPath, "--port", port, "--ports-dir", dir.string(), "--config", configPath});
        args.insert(args.end(), extra.begin(), extra.end());
        std::string link = "com" + port.substr(3);
        simulators.push_back(Spawn(args, (dir / ("sim-" + link + ".txt")).string()));
        if (port == "COM7")
            simulator = simulators.back();
        for (int i = 0; i < 300 && !fs::is_symlink(dir / link); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::is_symlink(dir / link));
    }
    void StopSimulator() {
        for (pid_t pid : simulators) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        simulators.clear();
        simulator = 0;
    }
    // An update on COM7 with the boot session at rate, in fast mode or not; more options
    // before the command.
    Outcome Update(const std::string& rate, bool fast, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--port", "COM7", "--yes", "--boot-speed", rate};
        if (fast)
            args.insert(args.begin(), "--fast");
        args.insert(args.end(), more.begin(), more.end());
        args.push_back("update");
        return Run(args);
    }
    // The tool with these arguments; wrapper comes in front (a program that runs it).
    Outcome Run(std::vector<std::string> args, std::vector<std::string> wrapper = {}) {
        args.insert(args.begin(), {cliPath, "--ports-dir", dir.string(), "--config", configPath,
                                   "--record", (dir / "records.jsonl").string()});
        if (wrapper.empty())
            wrapper = asUser;
        args.insert(args.begin(), wrapper.begin(), wrapper.end());
        fs::path output = dir / "cli.txt";
        pid_t pid = Spawn(args, output.string());
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(output)};
    }

    fs::path dir;
    pid_t simulator = 0;
    std::vector<pid_t> simulators;
    // The programs, the configuration, and the wrapper that runs both as another user.
    std::string simPath = VX7SIM_PATH;
    std::string cliPath = CLI_PATH;
    std::string configPath = VX7_SOURCE_DIR "/config/vx7update-demo.ini";
    std::vector<std::string> asUser;
};

const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                            "--clear-groups", "--"};

bool CanRunAsAnotherUser() {
    return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
}

TEST_F(Cli, UsageErrorsAndHelp) {
    EXPECT_EQ(Run({}).exitCode, 2);
    EXPECT_EQ(Run({"--frobnicate", "update"}).exitCode, 2);
    EXPECT_EQ(Run({"--port", "LPT1", "find"}).exitCode, 2);
    EXPECT_EQ(Run({"--cpu", "RX999", "update"}).exitCode, 2);
    Outcome help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* word :
         {"ports", "find", "update", "load", "diag", "--yes", "--ports-dir", "--trace-tx",
          "--rom-size", "Exit codes",
          // the configuration is looked for as the README says
          "$VX7_CONFIG", "beside the program", "$XDG_CONFIG_HOME/vx7update/", "/etc/vx7update/",
          "%APPDATA%\\vx7update\\", "%PROGRAMDATA%\\vx7update\\"})
        EXPECT_NE(help.output.find(word), std::string::npos) << word;
    // An 80-column terminal shows every line whole.
    std::istringstream lines(help.output);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 79u) << line;
}

TEST_F(Cli, UpdatesTheSimulatedModuleWithPlainOutput) {
    StartSimulator({"--version-after-update", "2.00.0001", "--id-protect", "B"});
    Outcome ports = Run({"ports"});
    EXPECT_NE(ports.output.find("COM7("), std::string::npos) << ports.output;
    Outcome update =
        Run({"--port", "COM7", "--yes", "--debug", "--trace-tx", "--trace-rx", "update"});
    EXPECT_EQ(update.exitCode, 0) << update.output;
    for (const char* line : {"ボーレート変更 : OK", "ライト中...", "ベリファイ     : OK", "(--yes)",
                             "ROM Verision : 2.00.0001", "アップデートが正常に終了しました。"})
        EXPECT_NE(update.output.find(line), std::string::npos) << line << "\n" << update.output;
    // Every trace is on, the module wants an ID code, and still no secret shows: not as
    // text, not as trace bytes (the first four bytes of each, as a trace prints them).
    EXPECT_NE(update.output.find("TX: "), std::string::npos);
    for (const char* secret :
         {"271828182", "DEMO-IDCODE-A-01", "DEMO-IDCODE-B-02", "32 37 31 38", "44 45 4D 4F"})
        EXPECT_EQ(update.output.find(secret), std::string::npos) << secret;
    // Not a terminal: no progress bar drawing.
    EXPECT_EQ(update.output.find('\r'), std::string::npos);
    EXPECT_EQ(update.output.find("\033["), std::string::npos);
    StopSimulator();
    EXPECT_NE(ReadFile(dir / "sim-com7.txt").find("0 violations"), std::string::npos);
}

// Output into a pipe whose reader has gone (`| head -n 1`, a `tee` that died): the writes
// fail, the update does not.
TEST_F(Cli, OutputNobodyReadsNeverEndsTheUpdate) {
    StartSimulator({"--version-after-update", "2.00.0001"});
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ::close(output[0]);
    pid_t pid = Spawn({cliPath, "--ports-dir", dir.string(), "--config", configPath, "--record",
                       (dir / "records.jsonl").string(), "--port", "COM7", "--yes", "update"},
                      "", -1, output[1]);
    ::close(output[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto record = nlohmann::json::parse(ReadFile(dir / "records.jsonl"), nullptr, false);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["verdict"], "OK");
    EXPECT_EQ(record["rom_after"], "2.00.0001");
}

// Through the real serial port: the pty's speed follows the new bit rate, and the
// simulator hears the boot session at it.
TEST_F(Cli, UpdatesAtAFasterBootRate) {
    StartSimulator({"--transcript", (dir / "transcript.txt").string()});
    Outcome update = Run({"--port", "COM7", "--yes", "--boot-speed", "115200", "update"});
    EXPECT_EQ(update.exitCode, 0) << update.output;
    StopSimulator();
    EXPECT_NE(ReadFile(dir / "sim-com7.txt").find("0 violations"), std::string::npos);
    std::string transcript = ReadFile(dir / "transcript.txt");
    EXPECT_NE(transcript.find("new bit rate confirmed at 115200"), std::string::npos);
    EXPECT_NE(transcript.find("end of programming at 115200"), std::string::npos);
    EXPECT_NE(transcript.find("leaving boot mode at 115200"), std::string::npos);
}

// The rates an RX231's loader reaches from its 32 MHz, one with a B-constant of its own,
// one the port is set to by number and the fastest it takes ("auto"), in fast mode against
// a module with a 300 ms restart; a rate the target refuses ends before anything is erased.
TEST_F(Cli, UpdatesAtTheRatesTheTargetReaches) {
    struct Case {
        const char* rate;
        int used; // 0: refused
    };
    for (const Case& test : {Case{"1000000", 1000000}, Case{"250000", 250000},
                             Case{"auto", 1000000}, Case{"460800", 0}}) {
        SCOPED_TRACE(test.rate);
        fs::remove(dir / "records.jsonl");
        StartSimulator({"--restart-ms", "300", "--version-after-update", "2.00.0001",
                        "--transcript", (dir / "transcript.txt").string()});
        Outcome update =
            Run({"--fast", "--port", "COM7", "--yes", "--boot-speed", test.rate, "update"});
        EXPECT_EQ(update.exitCode, test.used != 0 ? 0 : 1) << update.output;
        StopSimulator();
        const std::string sim = ReadFile(dir / "sim-com7.txt");
        EXPECT_NE(sim.find(" 0 violations"), std::string::npos) << sim;
        auto record = nlohmann::json::parse(ReadFile(dir / "records.jsonl"), nullptr, false);
        ASSERT_TRUE(record.is_object()) << update.output;
        const std::string transcript = ReadFile(dir / "transcript.txt");
        if (test.used != 0) {
            EXPECT_EQ(record["verdict"], "OK");
            EXPECT_EQ(record["boot_rate"], test.used);
            EXPECT_EQ(record["rom_after"], "2.00.0001");
            EXPECT_NE(transcript.find("end of programming at " + std::to_string(test.used)),
                      std::string::npos);
        } else {
            EXPECT_EQ(record["verdict"], "NG");
            EXPECT_EQ(record["failure_stage"], "bit-rate");
            EXPECT_NE(sim.find(" 0 blocks erased"), std::string::npos) << sim;
        }
    }
}

// A line that carries 500000 at most: the first update on 自動 ends NG before anything is
// erased and says the next starts lower; the next, by the same user on the same port, ends
// OK at 500000.
TEST_F(Cli, AutoLearnsTheRateALineCarries) {
    StartSimulator({"--line-max-baud", "500000", "--restart-ms", "300", "--version-after-update",
                    "2.00.0001"});
    const std::vector<std::string> update = {"--fast",       "--port", "COM7",  "--yes",
                                             "--boot-speed", "auto",   "update"};
    Outcome first = Run(update);
    EXPECT_EQ(first.exitCode, 1) << first.output;
    EXPECT_NE(first.output.find("次回は 500000bps で書き込みます。"), std::string::npos)
        << first.output;
    Outcome second = Run(update);
    EXPECT_EQ(second.exitCode, 0) << second.output;
    StopSimulator();
    std::vector<nlohmann::json> records;
    std::istringstream lines(ReadFile(dir / "records.jsonl"));
    for (std::string line; std::getline(lines, line);)
        records.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["verdict"], "NG");
    EXPECT_EQ(records[0]["failure_stage"], "bit-rate");
    EXPECT_TRUE(records[0]["boot_rate"].is_null()) << records[0];
    EXPECT_EQ(records[0]["boot_rate_failed"], 1000000);
    EXPECT_EQ(records[1]["verdict"], "OK");
    EXPECT_EQ(records[1]["boot_rate"], 500000);
    const std::string sim = ReadFile(dir / "sim-com7.txt");
    EXPECT_NE(sim.find(" 0 violations"), std::string::npos) << sim;
}

// Behind an interface board, 自動 runs the boot session at the board's speed in normal and in
// fast mode, and the record says who decided it.
TEST_F(Cli, AutoBehindABoardRunsAtTheBoardsSpeed) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "normal");
        fs::remove(dir / "records.jsonl");
        StartSimulator({"--ifb", "--restart-ms", "300", "--version-after-update", "2.00.0001"});
        Outcome update = Update("auto", fast);
        EXPECT_EQ(update.exitCode, 0) << update.output;
        EXPECT_NE(update.output.find("I/F ボード経由: 19200bps"), std::string::npos)
            << update.output;
        StopSimulator();
        const std::string sim = ReadFile(dir / "sim-com7.txt");
        EXPECT_NE(sim.find(" 0 violations"), std::string::npos) << sim;
        auto record = nlohmann::json::parse(ReadFile(dir / "records.jsonl"), nullptr, false);
        ASSERT_TRUE(record.is_object()) << update.output;
        EXPECT_EQ(record["verdict"], "OK");
        EXPECT_EQ(record["boot_rate"], 19200);
        EXPECT_EQ(record["boot_rate_by"], "board");
    }
}

// Fast updates over a pty against modules whose restart time differs from one to the next:
// none hears a question without its start (the simulator calls such a tail a violation).
TEST_F(Cli, FastUpdatesReachNoWakingModuleWithATail) {
    std::mt19937 random(37);
    std::uniform_int_distribution<int> restartMs(50, 350);
    for (int run = 0; run < 3; ++run) {
        const std::string ms = std::to_string(restartMs(random));
        SCOPED_TRACE("restart " + ms + " ms");
        StartSimulator({"--restart-ms", ms, "--version-after-update", "2.00.0001"});
        Outcome update = Update("auto", true);
        EXPECT_EQ(update.exitCode, 0) << update.output;
        StopSimulator();
        const std::string sim = ReadFile(dir / "sim-com7.txt");
        EXPECT_NE(sim.find(" 0 violations"), std::string::npos) << sim;
    }
}

// --fast against a module that stays deaf for 300 ms after each restart: the update ends
// OK, the module saw nothing out of order, and the fixed pauses of the same update without
// --fast are mostly gone (they end when the module answers).
TEST_F(Cli, FastModeUpdatesAModuleThatRestartsSlowly) {
    StartSimulator({"--restart-ms", "300", "--version-after-update", "2.00.0001"});
    auto pausedMs = [](const std::string& output) {
        const std::string marker = "timing: pauses ";
        size_t at = output.find(marker);
        return at == std::string::npos ? -1L : std::stol(output.substr(at + marker.size()));
    };
    long paused[2] = {};
    for (bool fast : {false, true}) {
        Outcome update = Update("115200", fast, {"--timing"});
        EXPECT_EQ(update.exitCode, 0) << update.output;
        EXPECT_NE(update.output.find("ROM Verision : 2.00.0001"), std::string::npos)
            << update.output;
        paused[fast] = pausedMs(update.output);
        ASSERT_GT(paused[fast], 0) << update.output;
    }
    EXPECT_LT(paused[true] * 2, paused[false]) << paused[true] << " ms against " << paused[false];
    StopSimulator();
    EXPECT_NE(ReadFile(dir / "sim-com7.txt").find("0 violations"), std::string::npos);
}

// Every listed port with a reader, at once: each unit's lines carry its port, the table
// lists each, and each unit leaves one record.
TEST_F(Cli, UpdatesEveryListedModuleAtOnce) {
    StartSimulator({"--version-after-update", "2.00.0001"}, "COM7");
    StartSimulator({"--version-after-update", "2.00.0001"}, "COM8");
    Outcome update = Run({"--all", "--yes", "update"});
    EXPECT_EQ(update.exitCode, 0) << update.output;
    for (const char* line : {"[COM7] ベリファイ     : OK", "[COM8] ベリファイ     : OK",
                             "[COM8] [電源再投入] R/Wの電源を入れ直してください。",
                             "COM7     G715N8HX   1.00.0000 -> 2.00.0001   OK",
                             "COM8     G715N8HX   1.00.0000 -> 2.00.0001   OK"})
        EXPECT_NE(update.output.find(line), std::string::npos) << line << "\n" << update.output;
    std::ifstream records(dir / "records.jsonl");
    int lines = 0;
    for (std::string line; std::getline(records, line); ++lines)
        EXPECT_NE(line.find("\"verdict\":\"OK\""), std::string::npos) << line;
    EXPECT_EQ(lines, 2);
    StopSimulator();
    for (const char* log : {"sim-com7.txt", "sim-com8.txt"})
        EXPECT_NE(ReadFile(dir / log).find("0 violations"), std::string::npos) << log;
}

// Ctrl+C during the write: every unit ends at once with its port closed, recorded as
// interrupted, and the run exits 1.
TEST_F(Cli, InterruptStopsEveryUnitAndRecordsIt) {
    StartSimulator({}, "COM7");
    StartSimulator({}, "COM8");
    fs::path output = dir / "cli.txt";
    pid_t cli = Spawn({CLI_PATH, "--ports-dir", dir.string(), "--config",
                       VX7_SOURCE_DIR "/config/vx7update-demo.ini", "--record",
                       (dir / "records.jsonl").string(), "--port", "COM7", "--port", "COM8",
                       "--yes", "update"},
                      output.string());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ReadFile(output).find("ライト中...") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(cli, SIGINT);
    auto stopped = std::chrono::steady_clock::now();
    int status = 0;
    ::waitpid(cli, &status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2));
    std::string text = ReadFile(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;
    EXPECT_NE(text.find("COM7     G715N8HX"), std::string::npos) << text;
    EXPECT_NE(text.find("stopped"), std::string::npos) << text;
    std::ifstream records(dir / "records.jsonl");
    int lines = 0;
    for (std::string line; std::getline(records, line); ++lines)
        EXPECT_NE(line.find("\"interrupted\":true"), std::string::npos) << line;
    EXPECT_EQ(lines, 2);
    // The ports were closed: another program may open them now.
    Outcome find = Run({"--port", "COM8", "find"});
    EXPECT_NE(find.exitCode, 2) << find.output;
    EXPECT_EQ(find.output.find("使用中"), std::string::npos) << find.output;
}

// An update that waits for an operator at the power-cycle prompt, stopped by a signal sent
// to the process (so it lands wherever the system delivers it, as Ctrl+C or a service
// manager's SIGTERM does).
class CliUnattended : public Cli {
protected:
    void TearDown() override {
        if (tool > 0) {
            ::kill(tool, SIGKILL);
            ::waitpid(tool, nullptr, 0);
        }
        if (enterKey >= 0)
            ::close(enterKey);
        Cli::TearDown();
    }
    // An update of these ports without --yes (or the station, command "watch"), its standard
    // input a pipe nobody writes to (an operator who has not pressed Enter); returns once the
    // output shows marker.
    void StartUpdate(const std::vector<std::string>& ports, const std::string& marker,
                     const fs::path& record, const std::string& command = "update") {
        for (const auto& port : ports)
            StartSimulator({}, port);
        int input[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        enterKey = input[1];
        std::vector<std::string> args = {CLI_PATH,
                                         "--ports-dir",
                                         dir.string(),
                                         "--config",
                                         VX7_SOURCE_DIR "/config/vx7update-demo.ini",
                                         "--record",
                                         record.string()};
        for (const auto& port : ports)
            args.insert(args.end(), {"--port", port});
        args.push_back(command);
        if (command == "watch")
            args.insert(args.end(), {"--expect-version", "2.00.0001"});
        tool = Spawn(args, Output().string(), input[0]);
        ::close(input[0]);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (ReadFile(Output()).find(marker) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_NE(ReadFile(Output()).find(marker), std::string::npos) << ReadFile(Output());
    }
    // The tool's wait status once it has ended, or nothing while it still runs after limit.
    std::optional<int> WaitForTool(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (::waitpid(tool, &status, WNOHANG) == tool) {
                tool = 0;
                return status;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    fs::path Output() const { return dir / "cli.txt"; }

    pid_t tool = 0;
    int enterKey = -1;
};

struct StopCase {
    const char* name;
    std::vector<std::string> ports;
    const char* marker; // the output after which the signal is sent
    int signal;
    const char* stage = nullptr; // the failure stage recorded, when it is certain
    const char* command = "update";
    int times = 1; // signals sent back to back (a closed terminal sends SIGHUP twice)
};

void PrintTo(const StopCase& test, std::ostream* out) {
    *out << test.name;
}

class CliStop : public CliUnattended, public ::testing::WithParamInterface<StopCase> {};

// Within two seconds every unit has stopped, each with one interrupted record, several
// units with their closing table, and the run exits 1.
TEST_P(CliStop, EndsEveryUnitWithItsRecord) {
    const StopCase& test = GetParam();
    const bool station = std::string(test.command) == "watch";
    StartUpdate(test.ports, test.marker, dir / "records.jsonl", test.command);
    for (int i = 0; i < test.times; ++i) {
        // Apart, as a shell and then the kernel send them: the same signal sent at once
        // would be taken only once.
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(tool, test.signal);
    }
    std::optional<int> status = WaitForTool(std::chrono::seconds(2));
    std::string text = ReadFile(Output());
    ASSERT_TRUE(status) << "still running two seconds after the signal\n" << text;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << text;
    // A sanitizer's report would exit 1 as well.
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error"), std::string::npos) << text;
    std::ifstream records(dir / "records.jsonl");
    std::vector<std::string> recorded;
    for (std::string line; std::getline(records, line);) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(record.is_object()) << line;
        EXPECT_EQ(record["interrupted"], true) << line;
        EXPECT_EQ(record["verdict"], "NG") << line;
        if (test.stage != nullptr) {
            EXPECT_EQ(record["failure_stage"], test.stage) << line;
        }
        if (station) {
            EXPECT_EQ(record["mode"], "station") << line;
        }
        recorded.push_back(record["port"]);
    }
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, test.ports) << text;
    if (station) {
        // Each port's unit ends on a result line of its own, counted NG in the lot.
        for (const auto& port : test.ports) {
            size_t result = text.find("[" + port + "] #");
            ASSERT_NE(result, std::string::npos) << text;
            EXPECT_NE(text.find("中断", result), std::string::npos) << text;
        }
        EXPECT_NE(text.find("NG " + std::to_string(test.ports.size()) + "  済 0  歩留まり"),
                  std::string::npos)
            << text;
        return;
    }
    if (test.ports.size() < 2)
        return;
    for (const auto& port : test.ports) {
        size_t row = text.find("\n" + port + "     ");
        ASSERT_NE(row, std::string::npos) << text;
        std::string line = text.substr(row + 1, text.find('\n', row + 1) - row - 1);
        EXPECT_NE(line.find("stopped"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CliStop,
    ::testing::Values(
        StopCase{"OneUnitAtThePromptSigint", {"COM7"}, " [Enter]", SIGINT},
        StopCase{"OneUnitAtThePromptSigterm", {"COM7"}, " [Enter]", SIGTERM},
        StopCase{"TwoUnitsAtThePromptSigint", {"COM7", "COM8"}, " [Enter]", SIGINT},
        StopCase{"TwoUnitsAtThePromptSigterm", {"COM7", "COM8"}, " [Enter]", SIGTERM},
        StopCase{"OneUnitMidWriteSigint", {"COM7"}, "ライト中...", SIGINT, "write"},
        StopCase{"OneUnitMidWriteSigterm", {"COM7"}, "ライト中...", SIGTERM, "write"},
        // A closed terminal window or a dropped remote session.
        StopCase{"OneUnitMidWriteSighup", {"COM7"}, "ライト中...", SIGHUP, "write"},
        StopCase{"TwoUnitsAtThePromptSighup", {"COM7", "COM8"}, " [Enter]", SIGHUP},
        StopCase{"OneUnitLookingForItsReaderSigint", {"COM7"}, "Check PORT", SIGINT, "find"},
        // The station: at its power-cycle wait (no prompt, the module is watched) and while
        // it writes (its lines show the erase's result as the writing starts).
        StopCase{"StationAtThePowerCycleSigint",
                 {"COM7", "COM8"},
                 "] 電源を入れ直してください",
                 SIGINT,
                 nullptr,
                 "watch"},
        StopCase{"StationAtThePowerCycleSighup",
                 {"COM7", "COM8"},
                 "] 電源を入れ直してください",
                 SIGHUP,
                 nullptr,
                 "watch"},
        StopCase{"StationMidWriteSigterm", {"COM7"}, "] イレース", SIGTERM, "write", "watch"},
        StopCase{"StationMidWriteSighup", {"COM7"}, "] イレース", SIGHUP, "write", "watch"},
        // More of them never end the program before the records are written.
        StopCase{
            "OneUnitMidWriteSighupTwice", {"COM7"}, "ライト中...", SIGHUP, "write", "update", 2},
        StopCase{"TwoUnitsAtThePromptSigtermThrice",
                 {"COM7", "COM8"},
                 " [Enter]",
                 SIGTERM,
                 nullptr,
                 "update",
                 3},
        StopCase{
            "StationMidWriteSighupTwice", {"COM7"}, "] イレース", SIGHUP, "write", "watch", 2}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A second Ctrl+C ends the program at once, even while the first is still ending the run
// (here its records wait for a FIFO that nobody reads).
TEST_F(CliUnattended, SecondInterruptEndsAtOnce) {
    const fs::path fifo = dir / "records.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    StartUpdate({"COM7", "COM8"}, " [Enter]", fifo);
    ::kill(tool, SIGINT);
    ASSERT_FALSE(WaitForTool(std::chrono::milliseconds(500))) << ReadFile(Output());
    ::kill(tool, SIGINT);
    std::optional<int> status = WaitForTool(std::chrono::seconds(1));
    ASSERT_TRUE(status) << "still running after the second Ctrl+C\n" << ReadFile(Output());
    EXPECT_TRUE((WIFEXITED(*status) && WEXITSTATUS(*status) == 130) ||
                (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT))
        << *status;
}

// Started with hang-ups ignored (nohup), the tool keeps them ignored: the update goes on
// to its prompt and ends OK.
TEST_F(CliUnattended, AnIgnoredHangupStaysIgnored) {
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved), 0);
    StartUpdate({"COM7"}, "ライト中...", dir / "records.jsonl");
    ::sigaction(SIGHUP, &saved, nullptr);
    ::kill(tool, SIGHUP);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadFile(Output()).find(" [Enter]") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(ReadFile(Output()).find(" [Enter]"), std::string::npos) << ReadFile(Output());
    ASSERT_EQ(::write(enterKey, "\n", 1), 1);
    std::optional<int> status = WaitForTool(std::chrono::seconds(60));
    const std::string text = ReadFile(Output());
    ASSERT_TRUE(status) << text;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << text;
    auto record = nlohmann::json::parse(ReadFile(dir / "records.jsonl"), nullptr, false);
    EXPECT_EQ(record.value("verdict", ""), "OK") << text;
}

TEST_F(Cli, RefusedProgramModeIsNg) {
    StartSimulator({"--fault", "refuse-program-mode"});
    Outcome update = Run({"--port", "COM7", "--yes", "update"});
    EXPECT_EQ(update.exitCode, 1) << update.output;
    EXPECT_NE(update.output.find("NG: SetProgMode"), std::string::npos);
}

// 0 only when the file or the command itself came out OK: the built-in image that stays
// loaded after a refused file does not count.
TEST_F(Cli, LoadAndDiagExitWithTheirOwnOutcome) {
    {
        std::ofstream(dir / "good.mot") << "S315FFFC0000A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A59F\n";
        std::ofstream(dir / "bad.mot") << "S315FFFC0000A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A59E\n";
        std::ofstream(dir / "image.txt") << "S315FFFC0000A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A59F\n";
    }
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{"load", (dir / "good.mot").string()}, 0},
        {{"load", (dir / "bad.mot").string()}, 1},
        {{"load", (dir / "image.txt").string()}, 1},
        {{"load", (dir / "missing.mot").string()}, 1},
        {{"--image", (dir / "image.txt").string(), "--port", "COM7", "update"}, 2},
        {{"--port", "COM7", "diag", "rom-version"}, 1}, // nothing answers yet
    };
    for (const auto& c : cases) {
        Outcome outcome = Run(c.args);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.args.back() << "\n" << outcome.output;
    }

    StartSimulator();
    Outcome version = Run({"--port", "COM7", "diag", "rom-version"});
    EXPECT_EQ(version.exitCode, 0) << version.output;
    EXPECT_NE(version.output.find("ROM Verision : "), std::string::npos) << version.output;
    // The reader runs its firmware, so the boot loader's status command gets no answer.
    Outcome boot = Run({"--port", "COM7", "diag", "boot-status"});
    EXPECT_EQ(boot.exitCode, 1) << boot.output;
    EXPECT_NE(boot.output.find("NG: "), std::string::npos) << boot.output;
}

// As a normal account runs it: the simulator's pty, the tools and the configuration all
// belong to an unprivileged user, who must be able to open the port again after each of
// our own closes (the reopen at a new speed, a second run).
class CliAsUser : public Cli {
protected:
    void SetUp() override {
        if (!CanRunAsAnotherUser())
            GTEST_SKIP() << "needs root to run the tools as an unprivileged user";
        Cli::SetUp();
        // Copies the user can reach wherever the build tree lies.
        fs::create_directories(dir / "bin");
        for (auto* program : {&simPath, &cliPath}) {
            fs::path copy = dir / "bin" / fs::path(*program).filename();
            fs::copy_file(*program, copy);
            *program = copy.string();
        }
        fs::copy_file(configPath, dir / "vx7update.ini");
        configPath = (dir / "vx7update.ini").string();
        fs::permissions(configPath, fs::perms::owner_read | fs::perms::owner_write);
        const struct passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            ASSERT_EQ(::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_EQ(::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        asUser = kAsNobody;
    }
};

TEST_F(CliAsUser, UpdatesAndOpensThePortAgain) {
    StartSimulator({"--version-after-update", "2.00.0001"});
    Outcome update = Run({"--port", "COM7", "--yes", "update"});
    EXPECT_EQ(update.exitCode, 0) << update.output;
    EXPECT_NE(update.output.find("アップデートが正常に終了しました。"), std::string::npos)
        << update.output;
    Outcome again = Run({"--port", "COM7", "find"});
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_NE(again.output.find("ROM VERSION 2.00.0001"), std::string::npos) << again.output;
    StopSimulator();
    EXPECT_NE(ReadFile(dir / "sim-com7.txt").find("0 violations"), std::string::npos);
}

TEST_F(CliAsUser, UpdatesSeveralModulesAtOnce) {
    StartSimulator({}, "COM7");
    StartSimulator({}, "COM8");
    Outcome update = Run({"--port", "COM7", "--port", "COM8", "--yes", "update"});
    EXPECT_EQ(update.exitCode, 0) << update.output;
    for (const char* line : {"[COM7] ベリファイ     : OK", "[COM8] ベリファイ     : OK"})
        EXPECT_NE(update.output.find(line), std::string::npos) << line << "\n" << update.output;
}

// Fast boot rates as a normal account: 1000000 (自動's first, a rate with a constant of its
// own) and 250000, which has none and goes to the driver as a number.
TEST_F(CliAsUser, UpdatesAtTheFastestRateTheTargetTakes) {
    const std::pair<const char*, int> cases[] = {{"auto", 1000000}, {"250000", 250000}};
    for (const auto& [asked, rate] : cases) {
        SCOPED_TRACE(asked);
        fs::remove(dir / "records.jsonl");
        StartSimulator({"--restart-ms", "300", "--version-after-update", "2.00.0001"});
        Outcome update =
            Run({"--fast", "--port", "COM7", "--yes", "--boot-speed", asked, "update"});
        EXPECT_EQ(update.exitCode, 0) << update.output;
        StopSimulator();
        EXPECT_NE(ReadFile(dir / "sim-com7.txt").find(" 0 violations"), std::string::npos);
        auto record = nlohmann::json::parse(ReadFile(dir / "records.jsonl"), nullptr, false);
        ASSERT_TRUE(record.is_object()) << update.output;
        EXPECT_EQ(record["verdict"], "OK");
        EXPECT_EQ(record["boot_rate"], rate);
    }
}

// A configuration others may read is named the same way however many modules there are.
TEST_F(Cli, SeveralUnitsWarnOfAReadableConfigurationToo) {
    fs::copy_file(configPath, dir / "vx7update.ini");
    configPath = (dir / "vx7update.ini").string();
    fs::permissions(configPath, fs::perms::others_read, fs::perm_options::add);
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"load", (dir / "missing.mot").string()},
                                               {"--port", "COM7", "--port", "COM8", "update"}}) {
        Outcome outcome = Run(args);
        EXPECT_NE(outcome.output.find("他のユーザーも読めます"), std::string::npos)
            << outcome.output;
    }
}

TEST_F(Cli, UnsupportedModelIsNotAReader) {
    StartSimulator({"--model", "G715N8HY "});
    Outcome find = Run({"--port", "COM7", "find"});
    EXPECT_EQ(find.exitCode, 3) << find.output;
}

} // namespace

namespace {

// The line dies at some point of an update: the run ends with NG within its time-outs.
class CliLineDies : public Cli {
protected:
    // Starts an update, kills the simulator once the output shows the marker, and returns
    // the outcome and the seconds the tool needed after the kill.
    std::pair<Outcome, double> UpdateAndKillAt(const std::string& marker) {
        StartSimulator();
        fs::path output = dir / "cli.txt";
        pid_t cli = Spawn({CLI_PATH, "--ports-dir", dir.string(), "--config",
                           VX7_SOURCE_DIR "/config/vx7update-demo.ini", "--port", "COM7", "--yes",
                           "update"},
                          output.string());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (ReadFile(output).find(marker) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A pulled adapter takes its device with it. The pty's number is free again once
        // both ends are closed, and another test's new pty may get it: the tool's reopen
        // through a stale link would then take that port.
        fs::remove(dir / "com7");
        ::kill(simulator, SIGKILL);
        int status = 0;
        ::waitpid(simulator, &status, 0);
        simulators.erase(std::find(simulators.begin(), simulators.end(), simulator));
        simulator = 0;
        auto killed = std::chrono::steady_clock::now();
        ::waitpid(cli, &status, 0);
        double after =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
        return {{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(output)}, after};
    }
};

TEST_F(CliLineDies, DuringTheWrite) {
    auto [outcome, seconds] = UpdateAndKillAt("ライト中...");
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_NE(outcome.output.find("ライト         : NG"), std::string::npos) << outcome.output;
    // A pulled adapter mid-write leaves a half-written flash: the way back is rewrite mode.
    EXPECT_NE(outcome.output.find("［再書込み行う］にチェックを入れて"), std::string::npos)
        << outcome.output;
    EXPECT_LT(seconds, 60.0);
}

TEST_F(CliLineDies, DuringTheErase) {
    auto [outcome, seconds] = UpdateAndKillAt("イレース中...");
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_NE(outcome.output.find("イレース       : NG"), std::string::npos) << outcome.output;
    EXPECT_LT(seconds, 60.0);
}

TEST_F(CliLineDies, DuringThePowerCycleWait) {
    auto [outcome, seconds] = UpdateAndKillAt("[電源再投入]");
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_NE(outcome.output.find("ボーレート復元 : NG"), std::string::npos) << outcome.output;
    EXPECT_LT(seconds, 60.0);
}

TEST_F(Cli, PortWithoutItsLinkIsNotFound) {
    Outcome find = Run({"--port", "COM8", "find"});
    EXPECT_EQ(find.exitCode, 3) << find.output;
    EXPECT_NE(find.output.find("COM8がオープン出来ません!!"), std::string::npos) << find.output;
}

TEST_F(Cli, PortHeldByAnotherProgramIsNotFound) {
    StartSimulator();
    // The first tool holds the port through its update; the second cannot open it.
    fs::path first = dir / "first.txt";
    pid_t holder =
        Spawn({CLI_PATH, "--ports-dir", dir.string(), "--config",
               VX7_SOURCE_DIR "/config/vx7update-demo.ini", "--port", "COM7", "--yes", "update"},
              first.string());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadFile(first).find("ボーレート変更中") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Outcome second = Run({"--port", "COM7", "find"});
    ::kill(holder, SIGTERM);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(second.exitCode, 3) << second.output;
    EXPECT_NE(second.output.find("COM7がオープン出来ません!!"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("は他のプログラムが使用中です。"), std::string::npos)
        << second.output;
}

// A port that exists but that this user may not open: the usual message, then the cause
// and its remedy, naming the group that owns the device.
TEST_F(Cli, PortThisUserMayNotOpenSaysWhyAndHow) {
    if (!CanRunAsAnotherUser())
        GTEST_SKIP() << "needs root to run the tool as an unprivileged user";
    StartSimulator();
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    Outcome find = Run({"--port", "COM7", "find"}, kAsNobody);
    EXPECT_EQ(find.exitCode, 3) << find.output;
    EXPECT_NE(find.output.find("COM7がオープン出来ません!!"), std::string::npos) << find.output;
    std::string device = fs::canonical(dir / "com7").string();
    struct stat info {};
    ASSERT_EQ(::stat(device.c_str(), &info), 0);
    const struct group* owner = ::getgrgid(info.st_gid);
    ASSERT_NE(owner, nullptr);
    std::string group = owner->gr_name;
    EXPECT_NE(find.output.find("COM7 (" + device + ") を開く権限がありません。グループ " + group +
                               " に参加し（sudo usermod -aG " + group + " ユーザー名）"),
              std::string::npos)
        << find.output;
}

} // namespace
