// The program the program-runner tests run. Its arguments are steps, done in order:
//   args FILE N ARG...      writes its own name and the N ARGs to FILE, each ended by a
//                           NUL byte
//   say TEXT COUNT          writes TEXT COUNT times to standard error
//   out TEXT COUNT          the same to standard output
//   stdin                   reads standard input to its end, says "stdin:N" (N bytes)
//   inherited               (POSIX) says "fds:N sigpipe:default|changed mask:empty|changed",
//                           N the descriptors it has beyond the three streams
//   sleep MS
//   grandchild FILE MS      starts itself to sleep MS, on the same standard error, and
//                           writes "PID IDENTITY" to FILE (whole or not at all)
//   signal N                (POSIX) raises signal N
//   exit N
#include "support/ProcessIdentity.h"

#include "paths/Utf8Paths.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <windows.h>
#else
#include <csignal>
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

// The arguments, the name first, in UTF-8 as the system handed them over.
std::vector<std::string> Arguments(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i)
        arguments.push_back(Utf8FromWide(wide[i], std::wcslen(wide[i])));
    ::LocalFree(wide);
    return arguments;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

// In writes of many copies at once, as a program writes its buffer: its last bytes are often
// still in the pipe when it has ended.
void Write(std::FILE* stream, const std::string& text, int count) {
    std::string chunk;
    for (int i = 0; i < count; ++i) {
        chunk += text;
        if (chunk.size() >= 60000 || i + 1 == count) {
            std::fwrite(chunk.data(), 1, chunk.size(), stream);
            chunk.clear();
        }
    }
    std::fflush(stream);
}

// The grandchild's number and identity.
std::string StartSleeper(const std::string& ms) {
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" sleep " + WideFromUtf8(ms);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &process))
        return {};
    ::CloseHandle(process.hThread);
    const long pid = static_cast<long>(process.dwProcessId);
    const std::string identity = ProcessIdentity(pid);
    ::CloseHandle(process.hProcess);
#else
    std::string self = "/proc/self/exe";
    std::string step = "sleep";
    std::string duration = ms;
    char* argv[] = {self.data(), step.data(), duration.data(), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ) != 0)
        return {};
    const long pid = static_cast<long>(child);
    const std::string identity = ProcessIdentity(pid);
#endif
    return std::to_string(pid) + " " + identity;
}

#ifndef _WIN32
std::string Inherited() {
    int extra = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd > 2)
            ++extra;
    }
    --extra; // the listing's own
    struct sigaction pipe {};
    ::sigaction(SIGPIPE, nullptr, &pipe);
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    bool maskEmpty = true;
    for (int s = 1; s < NSIG; ++s)
        maskEmpty = maskEmpty && !::sigismember(&mask, s);
    return "fds:" + std::to_string(extra) +
           " sigpipe:" + (pipe.sa_handler == SIG_DFL ? "default" : "changed") +
           " mask:" + (maskEmpty ? "empty" : "changed");
}
#endif

} // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // The bytes as given: no CR before each LF.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    ::_setmode(::_fileno(stdin), _O_BINARY);
#endif
    const std::vector<std::string> args = Arguments(argc, argv);
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& step = args[i];
        const auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : ""; };
        if (step == "args") {
            std::ofstream file(PathFromUtf8(next()), std::ios::binary);
            file << args[0] << '\0';
            for (int count = std::stoi(next()); count > 0; --count)
                file << next() << '\0';
        } else if (step == "say" || step == "out") {
            const std::string text = next();
            Write(step == "say" ? stderr : stdout, text, std::stoi(next()));
        } else if (step == "stdin") {
            size_t size = 0;
            while (std::fgetc(stdin) != EOF)
                ++size;
            Write(stderr, "stdin:" + std::to_string(size), 1);
#ifndef _WIN32
        } else if (step == "inherited") {
            Write(stderr, Inherited(), 1);
        } else if (step == "signal") {
            std::raise(std::stoi(next()));
#endif
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(next())));
        } else if (step == "grandchild") {
            const std::filesystem::path file = PathFromUtf8(next());
            const std::string line = StartSleeper(next());
            std::filesystem::path partial = file;
            partial += ".partial";
            std::ofstream(partial) << line;
            std::filesystem::rename(partial, file);
        } else if (step == "exit") {
            return std::stoi(next());
        } else {
            Write(stderr, "unknown step " + step, 1);
            return 100;
        }
    }
    return 0;
}
