#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

// A fresh, empty folder for the running test: named after the test and this process, so the
// same test in another build's run at the same time has its own.
inline std::filesystem::path TestFolder(const std::string& prefix) {
#ifdef _WIN32
    const int process = ::_getpid();
#else
    const int process = static_cast<int>(::getpid());
#endif
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        (prefix + "-" + std::to_string(process) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// Removes its folder when it goes: declared right after the folder and before whatever
// holds files open in it, it goes last, once those are closed, as Windows wants.
struct FolderRemovedAtEnd {
    std::filesystem::path folder;
    ~FolderRemovedAtEnd() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};
