#include "paths/ExecutableDirectory.h"

#include "paths/Utf8Paths.h"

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
    return Utf8FromPath(std::filesystem::path(path, path + length).parent_path());
#else
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
#endif
}
