#include "app/PortLock.h"

#include "paths/Utf8Paths.h"
#include "platform/FileLock.h"

PortLock::PortLock(std::string folder) : folder_(std::move(folder)) {}

PortLock::~PortLock() {
    Release();
}

std::string PortLock::PathOf(const std::string& device) const {
    return Utf8FromPath(PathFromUtf8(folder_) / PathFromUtf8(device + ".lock"));
}

PortLock::Outcome PortLock::Follow(const std::string& device, const std::string& whoAmI,
                                   std::string& holder) {
    if (lock_ && device == device_)
        return Outcome::Held;
    // The name points elsewhere now: what it pointed to is free for whoever it is to.
    Release();
    if (device.empty())
        return Outcome::Held;
    const std::string path = PathOf(device);
    LockedFile::Outcome outcome;
    std::string error;
    auto lock = LockedFile::Open(path, false, outcome, error);
    if (!lock) {
        if (outcome != LockedFile::Outcome::HeldElsewhere)
            return Outcome::Unmarked;
        holder = LockedFile::Peek(path);
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\r'))
            holder.pop_back();
        return Outcome::HeldElsewhere;
    }
    lock->Write(whoAmI);
    lock_ = std::move(lock);
    device_ = device;
    return Outcome::Held;
}

void PortLock::Release() {
    // Removed while still locked: the next to lock the device makes a file of its own.
    if (lock_) {
        lock_->Remove();
        lock_.reset();
    }
    device_.clear();
}
