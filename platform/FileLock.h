#pragma once

#include <memory>
#include <string>

// A small file held open under an exclusive lock of the system (flock, LockFileEx) for as
// long as this object lives. Other processes see the lock until it is released or the
// holder dies, so it marks work that is under way (a unit being written, a port in use)
// and survives nothing it should not: a killed process lets go of it.
class LockedFile {
public:
    enum class Outcome { Locked, HeldElsewhere, Failed };

    // Opens path (made when missing, and its folder too where the folder around that is
    // there: a folder on a share that is away is never made on this disk) and locks it. With wait
    // false the lock is only tried: HeldElsewhere when another holder has it. The lock is on the
    // file the path names: a file its holder removed (Remove) meanwhile is never taken for it.
    static std::unique_ptr<LockedFile> Open(const std::string& path, bool wait, Outcome& outcome,
                                            std::string& error);
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // Replaces the file's content.
    bool Write(const std::string& text);
    std::string Read() const;
    // Removes the file, then lets go of it.
    void Remove();

    // What the file holds, read without any lock (a holder's own words about itself).
    static std::string Peek(const std::string& path);

private:
    struct Handle;
    LockedFile(std::string path, std::unique_ptr<Handle> handle);
    std::string path_;
    std::unique_ptr<Handle> handle_;
};
