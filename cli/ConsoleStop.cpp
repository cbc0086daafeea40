#include "cli/ConsoleStop.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#else
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>
#endif

namespace {

std::atomic<bool> stopRequested{false};

// How often a wait for Enter looks at the stop flag.
constexpr int kStopCheckMs = 100;

#ifdef _WIN32

// What a shell reports for a program ended by SIGINT.
constexpr int kEndedAtOnceExitCode = 130;

// The console's output code page before the tool changed it; 0 while unchanged.
std::atomic<UINT> savedOutputCodePage{0};

void RestoreOutputCodePage() {
    if (UINT saved = savedOutputCodePage.exchange(0); saved != 0)
        ::SetConsoleOutputCP(saved);
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    // Only a person pressing Ctrl+C again ends the program before its records are written.
    const bool interrupt = event != CTRL_CLOSE_EVENT;
    if (stopRequested.exchange(true) && interrupt) {
        RestoreOutputCodePage();
        ::TerminateProcess(::GetCurrentProcess(), kEndedAtOnceExitCode);
    }
    // The system ends the process as soon as this handler returns from a close event (and
    // anyway after a few seconds): the units use that time to stop and write their records,
    // and the program's own exit ends this wait.
    if (event == CTRL_CLOSE_EVENT)
        ::Sleep(INFINITE);
    return TRUE;
}

// One byte of a pipe or file; false at its end or on an error.
bool ReadByte(HANDLE input, char& byte) {
    DWORD got = 0;
    return ::ReadFile(input, &byte, 1, &got, nullptr) && got == 1;
}

// Whether Enter waits in the console's input buffer (other events stay for the line read).
bool ConsoleHoldsEnter(HANDLE input) {
    DWORD count = 0;
    if (!::GetNumberOfConsoleInputEvents(input, &count) || count == 0)
        return false;
    std::vector<INPUT_RECORD> events(count);
    if (!::PeekConsoleInputW(input, events.data(), count, &count))
        return false;
    for (DWORD i = 0; i < count; ++i)
        if (events[i].EventType == KEY_EVENT && events[i].Event.KeyEvent.bKeyDown &&
            events[i].Event.KeyEvent.wVirtualKeyCode == VK_RETURN)
            return true;
    return false;
}

// Reads the console's line up to its end (the console echoes it as usual).
void ReadConsoleLine(HANDLE input) {
    wchar_t text[256];
    DWORD got = 0;
    while (::ReadConsoleW(input, text, 256, &got, nullptr) && got == 256 && text[255] != L'\n') {
    }
}

#else

extern "C" void OnStopSignal(int signal) {
    // Only a person pressing Ctrl+C again ends the program at once. A closed terminal sends
    // SIGHUP twice (the shell passes it on, then the kernel sends it to the foreground
    // group): neither it nor SIGTERM, however often, may cut the records short.
    if (stopRequested.exchange(true) && signal == SIGINT)
        ::_exit(128 + signal);
}

#endif

} // namespace

const std::atomic<bool>& RunStopRequested() {
    return stopRequested;
}

#ifdef _WIN32

void StopOnInterrupt() {
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void IgnoreLostOutput() {
    // A write to a pipe whose reader has gone fails with an error here; nothing to do.
}

Utf8Console::Utf8Console() {
    const UINT current = ::GetConsoleOutputCP();
    if (current != 0 && current != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8))
        savedOutputCodePage = current;
}

Utf8Console::~Utf8Console() {
    RestoreOutputCodePage();
}

bool WaitForEnter() {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE)
        return true;
    DWORD mode = 0;
    const bool console = ::GetConsoleMode(input, &mode) != 0;
    const bool pipe = !console && ::GetFileType(input) == FILE_TYPE_PIPE;
    char byte = 0;
    if (!console && !pipe) {
        // A file or NUL: reading never waits for a person.
        while (ReadByte(input, byte) && byte != '\n') {
        }
        return true;
    }
    while (!stopRequested) {
        if (console && ConsoleHoldsEnter(input)) {
            ReadConsoleLine(input);
            return true;
        }
        DWORD available = 0;
        if (pipe && !::PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr))
            return true; // the writer has gone: no answer will ever come
        for (; available > 0; --available)
            if (!ReadByte(input, byte) || byte == '\n')
                return true;
        ::Sleep(kStopCheckMs);
    }
    return false;
}

#else

void StopOnInterrupt() {
    // Restarted system calls: the waits that a stop must end poll with a time-out and look
    // at the flag, and no other read or write of the units is cut short by a signal.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A closed terminal or a dropped remote session stops the run as Ctrl+C does, records
    // and all, instead of killing it half way through the flash. A signal the tool was
    // started to ignore (nohup) stays ignored.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction found {};
        if (sigaction(signal, nullptr, &found) == 0 && found.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
    }
}

void IgnoreLostOutput() {
    // The write fails instead of the program ending; the record and the exit code still
    // tell the result.
    ::signal(SIGPIPE, SIG_IGN);
}

// Terminals here take UTF-8 as they are.
Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

bool WaitForEnter() {
    // Byte by byte, so that each prompt takes one line and leaves the next for the next.
    while (!stopRequested) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&input, 1, kStopCheckMs);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready < 0 || (input.revents & POLLNVAL) != 0)
            return true; // no input at all
        char byte = 0;
        ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0 || byte == '\n')
            return true;
    }
    return false;
}

#endif
