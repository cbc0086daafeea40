#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/types.h>
#endif

// A running process told apart from a later one under the same number: its start time.
// Empty once it has ended (a zombie counts as ended: nobody may be there to reap it).
inline std::string ProcessIdentity(long pid) {
#ifdef _WIN32
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                   static_cast<DWORD>(pid));
    if (process == nullptr)
        return {};
    FILETIME created{}, exited{}, kernel{}, user{};
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
                         ::GetProcessTimes(process, &created, &exited, &kernel, &user);
    ::CloseHandle(process);
    if (!running)
        return {};
    return std::to_string(created.dwHighDateTime) + "." + std::to_string(created.dwLowDateTime);
#else
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t name = stat.rfind(')');
    if (name == std::string::npos)
        return {};
    // After the name: state (field 3) ... start time (field 22).
    std::istringstream fields(stat.substr(name + 1));
    std::string field;
    fields >> field;
    if (field == "Z" || field == "X")
        return {};
    for (int number = 4; number <= 22; ++number)
        fields >> field;
    return field;
#endif
}

// Ends the process the identity names, if it still runs.
inline void KillProcess(long pid, const std::string& identity) {
    if (identity.empty() || ProcessIdentity(pid) != identity)
        return;
#ifdef _WIN32
    if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        ::TerminateProcess(process, 1);
        ::CloseHandle(process);
    }
#else
    ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}
