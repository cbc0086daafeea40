#include "platform/ProgramRun.h"

#include "paths/ExecutableDirectory.h"
#include "paths/Utf8Paths.h"
#include "support/ProcessIdentity.h"
#include "support/TestFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// The program the tests run (tests/platform/ProgramRunChild.cpp), beside the test program.
std::string ChildProgram() {
#ifdef _WIN32
    const char* name = "vx7childprogram.exe";
#else
    const char* name = "vx7childprogram";
#endif
    return Utf8FromPath(PathFromUtf8(ExecutableDirectory()) / name);
}

std::string Utf8(const fs::path& path) {
    return Utf8FromPath(path);
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the child's "args" step wrote: its name, then each argument.
std::vector<std::string> RecordedArguments(const fs::path& path) {
    std::vector<std::string> recorded;
    const std::string text = ReadFile(path);
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
         start = end + 1)
        recorded.push_back(text.substr(start, end - start));
    return recorded;
}

// A time limit no run here comes near unless it hangs.
constexpr uint32_t kAmpleMs = 60000;

// How the program ended reaches the caller as it was: the code, standard error byte for
// byte, and words for the log when it is not a success.
TEST(ProgramRun, EndsAsTheProgramEnded) {
    struct Case {
        std::vector<std::string> steps;
        int exitCode;
        std::string errorOutput;
        std::string error;
    };
    const Case cases[] = {
        {{"exit", "0"}, 0, "", ""},
        {{}, 0, "", ""},
        {{"say", "エラー: 電源なし\n", "1", "exit", "3"},
         3,
         "エラー: 電源なし\n",
         "exited with code 3"},
        {{"exit", "255"}, 255, "", "exited with code 255"},
        {{"say", "a\r\nb\x01\tc", "2", "exit", "1"},
         1,
         "a\r\nb\x01\tca\r\nb\x01\tc",
         "exited with code 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.steps));
        const ProgramResult result = RunProgram(ChildProgram(), c.steps, kAmpleMs);
        EXPECT_TRUE(result.started) << result.error;
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.errorOutput, c.errorOutput);
        EXPECT_EQ(result.errorOutputDropped, 0u);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.Succeeded(), c.exitCode == 0);
    }
#ifndef _WIN32
    const ProgramResult killed = RunProgram(ChildProgram(), {"signal", "15"}, kAmpleMs);
    EXPECT_TRUE(killed.started);
    EXPECT_FALSE(killed.timedOut);
    EXPECT_EQ(killed.exitCode, -1);
    EXPECT_EQ(killed.error, "ended by signal 15 (SIGTERM)");
    EXPECT_FALSE(killed.Succeeded());
#endif
}

// What cannot be started is said so and nothing runs: in particular a file that is not a
// program is never handed to a shell.
TEST(ProgramRun, WhatCannotStartIsNamed) {
    const fs::path folder = TestFolder("vx7program");
    FolderRemovedAtEnd removed{folder};
    const fs::path marker = folder / "ran";
    const fs::path script = folder / "script";
    std::ofstream(script) << "touch " << marker.string() << "\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path text = folder / "text.exe";
    std::ofstream(text) << "not a program\n";
    struct Case {
        std::string program;
        std::vector<std::string> arguments;
        std::string error;
    };
    const Case cases[] = {
        {Utf8(folder / "missing"), {}, "not found: " + Utf8(folder / "missing")},
        {Utf8(folder / "no folder" / "missing"),
         {},
         "not found: " + Utf8(folder / "no folder" / "missing")},
        {"", {}, "no program named"},
        {ChildProgram(),
         {"args", Utf8(marker), "1", std::string("a\0b", 3)},
         "an argument holds a NUL byte"},
#ifdef _WIN32
        {Utf8(text), {}, "not a program this system runs: " + Utf8(text)},
#else
        {Utf8(text), {}, "not executable: " + Utf8(text)},
        {Utf8(folder), {}, "not executable: " + Utf8(folder)},
        {Utf8(script), {}, "not a program this system runs: " + Utf8(script)},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const ProgramResult result = RunProgram(c.program, c.arguments, kAmpleMs);
        EXPECT_FALSE(result.started);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, -1);
        EXPECT_EQ(result.error, c.error);
        EXPECT_FALSE(result.Succeeded());
    }
    EXPECT_FALSE(fs::exists(marker));
}

// Each argument reaches the program as its own, byte for byte, whatever a shell or the
// Windows command line would make of it; the program's own path may hold spaces and
// Japanese.
TEST(ProgramRun, ArgumentsArriveByteForByte) {
    const fs::path folder = TestFolder("vx7program");
    FolderRemovedAtEnd removed{folder};
    const std::vector<std::string> arguments = {
        "plain",
        "with space",
        "  around  ",
        "",
        "\"",
        "\"quoted\"",
        "say \"hi\" twice",
        "back\\slash",
        "trailing backslash\\",
        "trailing two\\\\",
        "\\\"",
        "a\\\\\"b",
        "\\\\server\\share\\",
        "tab\there",
        "line\nbreak",
        "$HOME",
        "${PATH}",
        "*",
        "*.txt",
        "?",
        "[a]",
        ";",
        "a; rm -rf x",
        "|",
        "&",
        "&&",
        ">out",
        "<in",
        "`id`",
        "$(id)",
        "%PATH%",
        "^",
        "!",
        "~",
        "'single'",
        "日本語 テキスト",
        "ファイル\\名前\\",
        "電源\"オフ\"",
    };
    const fs::path japanese = folder / PathFromUtf8("試験 フォルダ");
    fs::create_directories(japanese);
#ifdef _WIN32
    const fs::path copy = japanese / PathFromUtf8("子 プログラム.exe");
#else
    const fs::path copy = japanese / PathFromUtf8("子 プログラム");
#endif
    fs::copy_file(PathFromUtf8(ChildProgram()), copy);
    fs::permissions(copy, fs::perms::owner_all);
    for (const std::string& program : {ChildProgram(), Utf8(copy)}) {
        SCOPED_TRACE(program);
        const fs::path recorded = folder / "arguments";
        fs::remove(recorded);
        std::vector<std::string> steps = {"args", Utf8(recorded), std::to_string(arguments.size())};
        steps.insert(steps.end(), arguments.begin(), arguments.end());
        const ProgramResult result = RunProgram(program, steps, kAmpleMs);
        ASSERT_TRUE(result.Succeeded()) << result.error << result.errorOutput;
        std::vector<std::string> expected = {program};
        expected.insert(expected.end(), arguments.begin(), arguments.end());
        const std::vector<std::string> got = RecordedArguments(recorded);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(got[i], expected[i]) << "argument " << i;
    }
}

// Standard input is empty and standard output goes nowhere; on POSIX nothing else of this
// process reaches the program: not a descriptor opened without close-on-exec, not an ignored
// SIGPIPE (as the console tool has it), not a blocked signal.
TEST(ProgramRun, TheProgramHasStreamsOfItsOwn) {
    const ProgramResult streams = RunProgram(
        ChildProgram(), {"stdin", "out", "stdout text ", "100000", "say", " end", "1"}, kAmpleMs);
    EXPECT_TRUE(streams.Succeeded()) << streams.error;
    EXPECT_EQ(streams.errorOutput, "stdin:0 end");
#ifndef _WIN32
    const int open = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(open, 0);
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    struct sigaction before {};
    ::sigaction(SIGPIPE, &ignored, &before);
    sigset_t blocked;
    sigset_t mask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &mask);
    const ProgramResult inherited = RunProgram(ChildProgram(), {"inherited"}, kAmpleMs);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGPIPE, &before, nullptr);
    ::close(open);
    EXPECT_TRUE(inherited.Succeeded()) << inherited.error;
    EXPECT_EQ(inherited.errorOutput, "fds:0 sigpipe:default mask:empty");
#endif
}

// Standard error beyond the limit is read on and dropped, so the program never blocks on
// it; what is kept is its start, cut back to a whole character.
TEST(ProgramRun, ErrorOutputBeyondTheLimitIsDropped) {
    struct Case {
        std::string text;
        int count;
        size_t kept;
    };
    const size_t limit = kProgramErrorOutputLimit;
    const Case cases[] = {
        {"a", static_cast<int>(limit), limit},
        {"a", static_cast<int>(limit) + 1, limit},
        {"あ", 100000, limit / 3 * 3}, // a pipe's buffer many times over
        {"\xF0\x9F\x94\x8C", static_cast<int>(limit) / 4 + 1, limit},
        {"ab\xF0\x9F\x94\x8C", static_cast<int>(limit) / 6 + 1, limit / 6 * 6 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " x" + std::to_string(c.count));
        const ProgramResult result =
            RunProgram(ChildProgram(), {"say", c.text, std::to_string(c.count)}, kAmpleMs);
        EXPECT_TRUE(result.Succeeded()) << result.error;
        std::string written;
        for (int i = 0; i < c.count; ++i)
            written += c.text;
        EXPECT_EQ(result.errorOutput, written.substr(0, c.kept));
        EXPECT_EQ(result.errorOutputDropped, written.size() - c.kept);
    }
}

// The grandchild the child's "grandchild" step started: its number and identity.
struct Grandchild {
    long pid = 0;
    std::string identity;
    explicit Grandchild(const fs::path& file) {
        std::istringstream(ReadFile(file)) >> pid >> identity;
    }
    // Whether it has ended within a bound far beyond any wait of the system's.
    bool Ends() const {
        for (int waited = 0; waited < 2000; ++waited) {
            if (ProcessIdentity(pid) != identity)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// At the limit the program is killed, and what it started with it: its process group, its
// job on Windows. What it wrote before is kept.
TEST(ProgramRun, TimeOutKillsTheProgramAndWhatItStarted) {
    const fs::path folder = TestFolder("vx7program");
    FolderRemovedAtEnd removed{folder};
    const fs::path pidFile = folder / "grandchild";
    // The limit leaves the child ample time to start its grandchild first.
    constexpr uint32_t kLimitMs = 3000;
    const ProgramResult result = RunProgram(
        ChildProgram(),
        {"say", "ready", "1", "grandchild", Utf8(pidFile), "120000", "sleep", "120000"}, kLimitMs);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(result.error, "still running after 3000 ms: killed");
    EXPECT_EQ(result.errorOutput, "ready");
    EXPECT_FALSE(result.Succeeded());
    ASSERT_TRUE(fs::exists(pidFile)) << "the child had not started its grandchild in 3 s";
    const Grandchild grandchild(pidFile);
    ASSERT_FALSE(grandchild.identity.empty()) << ReadFile(pidFile);
    EXPECT_TRUE(grandchild.Ends());
    KillProcess(grandchild.pid, grandchild.identity);

    // A program that writes without pause still meets its limit.
    const ProgramResult writer =
        RunProgram(ChildProgram(), {"say", "0123456789", "2000000000"}, 500);
    EXPECT_TRUE(writer.timedOut);
    std::string written;
    while (written.size() < kProgramErrorOutputLimit)
        written += "0123456789";
    EXPECT_EQ(writer.errorOutput, written.substr(0, kProgramErrorOutputLimit));
    EXPECT_GT(writer.errorOutputDropped, 0u);
}

// The run ends with the program, though a process it started holds its standard error on.
TEST(ProgramRun, EndsWithTheProgramThoughItsGrandchildHoldsStandardError) {
    const fs::path folder = TestFolder("vx7program");
    FolderRemovedAtEnd removed{folder};
    const fs::path pidFile = folder / "grandchild";
    const ProgramResult result = RunProgram(
        ChildProgram(), {"grandchild", Utf8(pidFile), "120000", "say", "done", "1"}, 20000);
    EXPECT_TRUE(result.Succeeded()) << result.error;
    EXPECT_EQ(result.errorOutput, "done");
    ASSERT_TRUE(fs::exists(pidFile));
    const Grandchild grandchild(pidFile);
    // Left alone: only a time-out kills what a program started.
    EXPECT_EQ(ProcessIdentity(grandchild.pid), grandchild.identity);
    KillProcess(grandchild.pid, grandchild.identity);
}

// Each port's thread runs its own programs at the same time as the others: every run gets
// its own arguments, standard error and exit code, and (on POSIX) none of the other runs'
// pipes; nothing is left behind, no descriptor and no child unreaped.
TEST(ProgramRun, ManyRunsAtOnceFromThreads) {
    const fs::path folder = TestFolder("vx7program");
    FolderRemovedAtEnd removed{folder};
#ifndef _WIN32
    const auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto descriptorsBefore = openDescriptors();
#endif
    constexpr int kThreads = 16;
    constexpr int kRunsEach = 3;
    struct Run {
        ProgramResult result;
        std::vector<std::string> recorded;
    };
    std::vector<std::vector<Run>> runs(kThreads, std::vector<Run>(kRunsEach));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRunsEach; ++r) {
                const std::string name = std::to_string(t) + "-" + std::to_string(r);
                const fs::path recorded = folder / name;
                std::vector<std::string> steps = {"args", Utf8(recorded), "1", name,
                                                  "say",  name,           "1"};
#ifndef _WIN32
                steps.insert(steps.end(), {"say", " ", "1", "inherited"});
#endif
                steps.insert(steps.end(), {"sleep", std::to_string(r * 20), "exit",
                                           std::to_string((t + r) % 7)});
                runs[t][r].result = RunProgram(ChildProgram(), steps, kAmpleMs);
                runs[t][r].recorded = RecordedArguments(recorded);
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        for (int r = 0; r < kRunsEach; ++r) {
            const std::string name = std::to_string(t) + "-" + std::to_string(r);
            SCOPED_TRACE(name);
            const ProgramResult& result = runs[t][r].result;
            EXPECT_TRUE(result.started) << result.error;
            EXPECT_FALSE(result.timedOut);
            EXPECT_EQ(result.exitCode, (t + r) % 7);
#ifdef _WIN32
            EXPECT_EQ(result.errorOutput, name);
#else
            EXPECT_EQ(result.errorOutput, name + " fds:0 sigpipe:default mask:empty");
#endif
            EXPECT_EQ(runs[t][r].recorded, (std::vector<std::string>{ChildProgram(), name}));
        }
#ifndef _WIN32
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
#endif
}

#ifdef _WIN32
// cmd.exe would read a batch file's command line again by rules no quoting survives: such a
// file is not run, whatever its name's case or the dots and spaces Windows strips from it.
TEST(ProgramRun, BatchFilesAreNotRun) {
    const fs::path folder = TestFolder("vx7program");
    FolderRemovedAtEnd removed{folder};
    const fs::path marker = folder / "ran";
    for (const char* name : {"run.bat", "RUN.CMD"})
        std::ofstream(folder / name) << "echo ran > \"" << marker.string() << "\"\r\n";
    const std::string named = Utf8(folder);
    std::vector<std::string> programs;
    for (const char* name :
         {"run.bat", "RUN.CMD", "Run.Bat", "run.bat.", "run.bat ", "run.cmd. .", "run.bat::$DATA"})
        programs.push_back(named + "\\" + name);
    // From the current folder, and from a drive's current folder.
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    programs.insert(programs.end(), {"run.bat", named.substr(0, 2) + "run.bat"});
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        const ProgramResult result = RunProgram(program, {"&", "echo", "x"}, kAmpleMs);
        EXPECT_FALSE(result.started);
        EXPECT_EQ(result.error, "batch files are not run");
    }
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(marker));
}
#endif

} // namespace
