#include "platform/FileLock.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct LockedFile::Handle {
    int fd = -1;
};

namespace {

// Whether fd is the file that path names now.
bool StillNamed(int fd, const std::string& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace

std::unique_ptr<LockedFile> LockedFile::Open(const std::string& path, bool wait, Outcome& outcome,
                                             std::string& error) {
    std::error_code ignored;
    const auto folder = std::filesystem::path(path).parent_path();
    if (!folder.empty())
        std::filesystem::create_directory(folder, ignored);
    // A holder removes its file while it still holds the lock: whoever opened the file
    // before and locks it after holds a file that is gone, and opens the path again. A
    // few rounds are plenty: each one means another holder came and went meanwhile.
    for (int round = 0; round < 100; ++round) {
        // Read access is enough for the lock: another account's file is still lockable.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EACCES)
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = std::generic_category().message(errno);
            outcome = Outcome::Failed;
            return nullptr;
        }
        int result;
        while ((result = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
        }
        if (result != 0) {
            const int cause = errno;
            ::close(fd);
            outcome = cause == EWOULDBLOCK ? Outcome::HeldElsewhere : Outcome::Failed;
            error = std::generic_category().message(cause);
            return nullptr;
        }
        if (!StillNamed(fd, path)) {
            ::close(fd);
            continue;
        }
        auto handle = std::make_unique<Handle>();
        handle->fd = fd;
        outcome = Outcome::Locked;
        return std::unique_ptr<LockedFile>(new LockedFile(path, std::move(handle)));
    }
    error = "the file keeps going: " + path;
    outcome = Outcome::Failed;
    return nullptr;
}

LockedFile::LockedFile(std::string path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}

LockedFile::~LockedFile() {
    if (handle_ && handle_->fd >= 0)
        ::close(handle_->fd); // and with it the lock
}

bool LockedFile::Write(const std::string& text) {
    if (!handle_ || handle_->fd < 0 || ::ftruncate(handle_->fd, 0) != 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::pwrite(handle_->fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string LockedFile::Read() const {
    return Peek(path_);
}

void LockedFile::Remove() {
    // Removed while still locked, so that nobody takes a half-gone file for abandoned work.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    if (handle_ && handle_->fd >= 0) {
        ::close(handle_->fd);
        handle_->fd = -1;
    }
}

std::string LockedFile::Peek(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
