#include "platform/ProgramRun.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// How often the program's end is looked for when the system cannot signal it on a
// descriptor (a kernel older than pidfd).
constexpr int kExitCheckMs = 10;

// Closed on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string StartErrorText(const std::string& program, int cause) {
    switch (cause) {
    case ENOENT:
    case ENOTDIR:
        return "not found: " + program;
    case EACCES:
        return "not executable: " + program;
    case ENOEXEC:
        return "not a program this system runs: " + program;
    default:
        return "cannot start " + program + ": " + std::generic_category().message(cause);
    }
}

std::string SignalText(int signal) {
    std::string text = "ended by signal " + std::to_string(signal);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    // sigabbrev_np, unlike strsignal, is safe from several threads.
    if (const char* name = ::sigabbrev_np(signal))
        text += std::string(" (SIG") + name + ")";
#endif
    return text;
}

// A descriptor that becomes readable when the child ends, or -1 (then it is polled for).
int ExitDescriptor(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Whatever the pipe holds now, without waiting: a process the program left behind may
// hold it open and keep writing, so this never reads to its end.
void TakeWhatIsWaiting(int fd, ProgramResult& result) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0)
        return;
    char buffer[4096];
    while (waiting > 0) {
        const ssize_t got =
            ::read(fd, buffer, std::min(sizeof buffer, static_cast<size_t>(waiting)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        KeepErrorOutput(result, buffer, static_cast<size_t>(got));
        waiting -= static_cast<int>(got);
    }
}

// The child's status once it has ended (known false when the system reaped it, as it
// does while SIGCHLD is ignored); false while it runs.
bool Reaped(pid_t pid, int& status, bool& known, bool wait) {
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
        if (got == pid)
            return true;
        if (got == 0)
            return false;
        if (errno == EINTR)
            continue;
        known = false;
        return true;
    }
}

} // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         uint32_t timeoutMs) {
    ProgramResult result;
    if (RefusedBeforeStart(program, arguments, result))
        return result;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // Both ends close on exec: a program another thread starts meanwhile never holds the
    // write end, which would keep this one's pipe open after its program ended.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        result.error = "no pipe for standard error: " + std::generic_category().message(errno);
        return result;
    }
    Descriptor readEnd{ends[0]};
    Descriptor writeEnd{ends[1]};

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors others opened without close-on-exec stay here too.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    // A group of its own, so a time-out kills what it started too; the signals as a fresh
    // program has them (the console tool ignores SIGPIPE, a port's thread may block some).
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);

    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pid_t pid = 0;
    const int cause =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (cause != 0) {
        result.error = StartErrorText(program, cause);
        return result;
    }
    result.started = true;
    ::close(writeEnd.fd);
    writeEnd.fd = -1;
    Descriptor exited{ExitDescriptor(pid)};

    int status = 0;
    bool statusKnown = true;
    bool ended = false;
    bool pipeOpen = true;
    char buffer[4096];
    for (;;) {
        if (Reaped(pid, status, statusKnown, false)) {
            ended = true;
            break;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd watched[2];
        nfds_t count = 0;
        if (pipeOpen)
            watched[count++] = {readEnd.fd, POLLIN, 0};
        if (exited.fd >= 0)
            watched[count++] = {exited.fd, POLLIN, 0};
        int waitMs = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
        if (exited.fd < 0)
            waitMs = std::min(waitMs, kExitCheckMs);
        if (::poll(watched, count, waitMs) < 0 && errno != EINTR)
            break; // cannot wait: treated as out of time, so the program is never left
        if (pipeOpen && (watched[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = ::read(readEnd.fd, buffer, sizeof buffer);
            if (got > 0)
                KeepErrorOutput(result, buffer, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                pipeOpen = false;
        }
    }
    if (!ended) {
        // Its group first, while the child is not yet reaped and the group's number is
        // still its own; then the child itself, should it have left the group.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        Reaped(pid, status, statusKnown, true);
        result.timedOut = true;
        result.error = TimedOutText(timeoutMs);
    }
    if (pipeOpen)
        TakeWhatIsWaiting(readEnd.fd, result);
    EndErrorOutput(result);
    if (result.timedOut)
        return result;
    if (!statusKnown) {
        result.error = "its exit status was taken by the system";
    } else if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
        if (result.exitCode != 0)
            result.error = ExitCodeText(result.exitCode);
    } else if (WIFSIGNALED(status)) {
        result.error = SignalText(WTERMSIG(status));
    }
    return result;
}
