#include "app/ExecutableDirectory.h"

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

std::string ExecutableDirectory() {
#ifdef _WIN32
    wchar_t path[MAX_PATH];
    DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH)
        return {};
    try {
        return std::filesystem::path(path, path + length).parent_path().string();
    } catch (const std::exception&) {
        return {}; // a folder name the narrow code page cannot spell
    }
#else
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
#endif
}
