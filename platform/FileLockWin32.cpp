#include "platform/FileLock.h"

#include "paths/Utf8Paths.h"

#include <filesystem>
#include <system_error>

#include <windows.h>

struct LockedFile::Handle {
    HANDLE file = INVALID_HANDLE_VALUE;
};

namespace {

// How often a lock waited for is asked again.
constexpr DWORD kLockRetryMs = 10;

// The lock covers one byte far past the content, so that readers are never refused.
OVERLAPPED LockPosition() {
    OVERLAPPED at{};
    at.OffsetHigh = 0x7FFFFFFF;
    return at;
}

} // namespace

std::unique_ptr<LockedFile> LockedFile::Open(const std::string& path, bool wait, Outcome& outcome,
                                             std::string& error) {
    std::error_code ignored;
    const auto folder = PathFromUtf8(path).parent_path();
    if (!folder.empty())
        std::filesystem::create_directory(folder, ignored);
    // DELETE: the holder removes its file through this handle, still locked.
    HANDLE file = ::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = SystemErrorText(::GetLastError());
        outcome = Outcome::Failed;
        return nullptr;
    }
    // A lock waited for is asked again and again without waiting in the system: a waiting
    // request that does not end at once (Wine answers ERROR_IO_PENDING) would outlive the
    // handle closed after it.
    for (;;) {
        OVERLAPPED at = LockPosition();
        if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            break;
        const DWORD cause = ::GetLastError();
        const bool held = cause == ERROR_LOCK_VIOLATION || cause == ERROR_IO_PENDING;
        if (wait && held) {
            ::Sleep(kLockRetryMs);
            continue;
        }
        ::CloseHandle(file);
        outcome = held ? Outcome::HeldElsewhere : Outcome::Failed;
        error = SystemErrorText(cause);
        return nullptr;
    }
    auto handle = std::make_unique<Handle>();
    handle->file = file;
    outcome = Outcome::Locked;
    return std::unique_ptr<LockedFile>(new LockedFile(path, std::move(handle)));
}

LockedFile::LockedFile(std::string path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}

LockedFile::~LockedFile() {
    if (!handle_ || handle_->file == INVALID_HANDLE_VALUE)
        return;
    OVERLAPPED at = LockPosition();
    ::UnlockFileEx(handle_->file, 0, 1, 0, &at);
    ::CloseHandle(handle_->file);
}

bool LockedFile::Write(const std::string& text) {
    if (!handle_ || handle_->file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(handle_->file, start, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(handle_->file))
        return false;
    DWORD done = 0;
    return text.empty() || (::WriteFile(handle_->file, text.data(), static_cast<DWORD>(text.size()),
                                        &done, nullptr) &&
                            done == text.size());
}

std::string LockedFile::Read() const {
    return Peek(path_);
}

void LockedFile::Remove() {
    // Marked for deletion while still locked, so that nobody takes a half-gone file for
    // abandoned work; it goes when the handle closes.
    if (!handle_ || handle_->file == INVALID_HANDLE_VALUE)
        return;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    ::SetFileInformationByHandle(handle_->file, FileDispositionInfo, &disposition,
                                 sizeof disposition);
    OVERLAPPED at = LockPosition();
    ::UnlockFileEx(handle_->file, 0, 1, 0, &at);
    ::CloseHandle(handle_->file);
    handle_->file = INVALID_HANDLE_VALUE;
}

std::string LockedFile::Peek(const std::string& path) {
    HANDLE file = ::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    ::CloseHandle(file);
    return text;
}
