#include "platform/ProgramRun.h"

#include "paths/Utf8Paths.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <windows.h>

namespace {

// Closed on every way out.
struct Handle {
    HANDLE handle = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : handle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Close(); }
    void Close() { Reset(nullptr); }
    void Reset(HANDLE h) {
        if (handle != nullptr)
            ::CloseHandle(handle);
        handle = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }
};

// The longest command line CreateProcessW takes, its ending NUL included.
constexpr size_t kCommandLineLimit = 32767;

// cmd.exe runs these whatever the name's case, and also when the name carries trailing
// dots or spaces (which Windows strips) or a stream name.
bool IsBatchFile(const std::wstring& program) {
    // The name after the folders, or after a drive ("C:run.bat") when there are none.
    const size_t slash = program.find_last_of(L"\\/");
    size_t start = slash == std::wstring::npos ? 0 : slash + 1;
    if (start == 0 && program.size() >= 2 && program[1] == L':')
        start = 2;
    std::wstring name = program.substr(start);
    name = name.substr(0, name.find(L':'));
    while (!name.empty() && (name.back() == L'.' || name.back() == L' '))
        name.pop_back();
    if (name.size() < 4)
        return false;
    std::wstring extension = name.substr(name.size() - 4);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; });
    return extension == L".bat" || extension == L".cmd";
}

// One argument as CommandLineToArgvW and the C runtime read it back: quoted when it has
// to be; inside quotes, backslashes are doubled only where a quote follows them.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::string StartErrorText(const std::string& program, DWORD cause) {
    switch (cause) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return "not found: " + program;
    case ERROR_ACCESS_DENIED:
        return "not executable: " + program;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
        return "not a program this system runs: " + program;
    default:
        return "cannot start " + program + ": " + SystemErrorText(cause);
    }
}

// The server end of a pipe of its own, read with overlapped I/O so that the wait for it
// can end at the time limit or with the program (an anonymous pipe can do neither); the
// client end, inheritable, becomes the program's standard error.
bool ErrorPipe(Handle& server, Handle& client) {
    static std::atomic<unsigned long> made{0};
    const std::wstring name = L"\\\\.\\pipe\\vx7update-program-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(made.fetch_add(1));
    server.Reset(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536,
        0, nullptr));
    if (server.handle == nullptr)
        return false;
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    client.Reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherited, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    return client.handle != nullptr;
}

// Whatever the pipe holds now, without waiting: a process the program left behind may
// hold it open and keep writing, so this never reads to its end.
void TakeWhatIsWaiting(HANDLE pipe, HANDLE event, ProgramResult& result) {
    DWORD waiting = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr))
        return;
    char buffer[4096];
    while (waiting > 0) {
        OVERLAPPED reading{};
        reading.hEvent = event;
        DWORD got = 0;
        const DWORD size = std::min<DWORD>(sizeof buffer, waiting);
        if (!::ReadFile(pipe, buffer, size, nullptr, &reading) &&
            ::GetLastError() != ERROR_IO_PENDING)
            return;
        if (!::GetOverlappedResult(pipe, &reading, &got, TRUE) || got == 0)
            return;
        KeepErrorOutput(result, buffer, got);
        waiting -= got;
    }
}

} // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         uint32_t timeoutMs) {
    ProgramResult result;
    if (RefusedBeforeStart(program, arguments, result))
        return result;
    const std::wstring wideProgram = WideFromUtf8(program);
    if (IsBatchFile(wideProgram)) {
        result.error = "batch files are not run";
        return result;
    }
    // The program's name is read up to the next quote, with no escapes: no quote can be in
    // it (nor can a Windows path hold one).
    if (wideProgram.find(L'"') != std::wstring::npos) {
        result.error = "not found: " + program;
        return result;
    }
    std::wstring commandLine = L"\"" + wideProgram + L"\"";
    for (const std::string& argument : arguments) {
        commandLine += L' ';
        AppendQuoted(commandLine, WideFromUtf8(argument));
    }
    if (commandLine.size() >= kCommandLineLimit) {
        result.error = "the arguments are longer than a command line";
        return result;
    }

    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    Handle output(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    Handle pipe;
    Handle pipeClient;
    Handle readDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (input.handle == nullptr || output.handle == nullptr || readDone.handle == nullptr ||
        !ErrorPipe(pipe, pipeClient)) {
        result.error = "no streams for the program: " + SystemErrorText(::GetLastError());
        return result;
    }

    // Only these three handles reach the program: another thread's inheritable handle,
    // made for its own program at the same moment, does not.
    HANDLE handed[] = {input.handle, output.handle, pipeClient.handle};
    SIZE_T listSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::unique_ptr<char[]> listMemory(new char[listSize]);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
        result.error = "cannot start " + program + ": " + SystemErrorText(::GetLastError());
        return result;
    }
    const bool listed = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                    handed, sizeof handed, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.handle;
    startup.StartupInfo.hStdOutput = output.handle;
    startup.StartupInfo.hStdError = pipeClient.handle;
    startup.lpAttributeList = listed ? list : nullptr;

    // Started suspended so that it is in its job before it can start anything itself; no
    // console window of its own flashes up beside the window.
    const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
    PROCESS_INFORMATION process{};
    const BOOL created = ::CreateProcessW(
        wideProgram.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
        CREATE_SUSPENDED | CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
        nullptr, &startup.StartupInfo, &process);
    const DWORD cause = ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    input.Close();
    output.Close();
    pipeClient.Close();
    if (!created) {
        result.error = StartErrorText(program, cause);
        return result;
    }
    result.started = true;
    Handle child(process.hProcess);
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    // A process in a job that allows no other may not get one: then only it is killed.
    const bool inJob =
        job.handle != nullptr && ::AssignProcessToJobObject(job.handle, child.handle);
    ::ResumeThread(process.hThread);
    ::CloseHandle(process.hThread);

    bool ended = false;
    bool pipeOpen = true;
    bool reading = false;
    OVERLAPPED read{};
    read.hEvent = readDone.handle;
    char buffer[4096];
    for (;;) {
        if (pipeOpen && !reading) {
            ::ResetEvent(readDone.handle);
            read = OVERLAPPED{};
            read.hEvent = readDone.handle;
            // Done at once or later, the event tells and the result is taken below.
            if (::ReadFile(pipe.handle, buffer, sizeof buffer, nullptr, &read) ||
                ::GetLastError() == ERROR_IO_PENDING)
                reading = true;
            else
                pipeOpen = false; // every writer has closed it
        }
        // Looked at before the wait: a program that writes without pause keeps the read's
        // event signalled.
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) {
            ended = ::WaitForSingleObject(child.handle, 0) == WAIT_OBJECT_0;
            break;
        }
        const DWORD left = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
        HANDLE waited[] = {child.handle, readDone.handle};
        const DWORD woke = ::WaitForMultipleObjects(reading ? 2 : 1, waited, FALSE, left);
        if (woke == WAIT_OBJECT_0) {
            ended = true;
            break;
        }
        if (woke != WAIT_OBJECT_0 + 1)
            break; // out of time (or cannot wait: the program is never left)
        DWORD got = 0;
        reading = false;
        if (::GetOverlappedResult(pipe.handle, &read, &got, FALSE))
            KeepErrorOutput(result, buffer, got);
        else
            pipeOpen = false;
    }
    if (!ended) {
        if (inJob)
            ::TerminateJobObject(job.handle, 1);
        ::TerminateProcess(child.handle, 1);
        ::WaitForSingleObject(child.handle, INFINITE);
        result.timedOut = true;
        result.error = TimedOutText(timeoutMs);
    }
    if (reading) {
        // What arrived before the cancel still counts.
        ::CancelIoEx(pipe.handle, &read);
        DWORD got = 0;
        if (::GetOverlappedResult(pipe.handle, &read, &got, TRUE))
            KeepErrorOutput(result, buffer, got);
    }
    if (pipeOpen)
        TakeWhatIsWaiting(pipe.handle, readDone.handle, result);
    EndErrorOutput(result);
    if (result.timedOut)
        return result;
    DWORD code = 0;
    if (!::GetExitCodeProcess(child.handle, &code)) {
        result.error = "its exit status is unknown: " + SystemErrorText(::GetLastError());
        return result;
    }
    result.exitCode = static_cast<int>(code);
    if (code != 0)
        result.error = ExitCodeText(result.exitCode);
    return result;
}
