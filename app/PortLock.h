#pragma once

#include <memory>
#include <string>

class LockedFile;

// What a station holds of one of its ports among the stations of this computer: the device
// the port's name points to, as a small file per device in a shared folder, locked while
// held (with the holder's own words in it) and removed as it is let go, so that the folder
// keeps only what is held now. It follows the name: between units the name may point to
// another device (its link made or changed, a device number given to another module), and
// the hold goes with it.
class PortLock {
public:
    enum class Outcome {
        Held,          // the device is held now (or there is none, and nothing to hold)
        HeldElsewhere, // another holds it; nothing is held meanwhile
        Unmarked,      // no lock could be made (no folder): the port goes on unheld
    };

    explicit PortLock(std::string folder);
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

    // Holds device (PortLockName's name for it; empty: none, nothing to hold) and lets go of
    // another held before. whoAmI is what others read of the holder; holder is what the
    // other holder wrote, when HeldElsewhere.
    Outcome Follow(const std::string& device, const std::string& whoAmI, std::string& holder);
    // Lets go of the device held, if any: its file goes.
    void Release();
    // The device held now, or empty.
    const std::string& Device() const { return device_; }
    // The file that marks device.
    std::string PathOf(const std::string& device) const;

private:
    std::string folder_;
    std::string device_;
    std::unique_ptr<LockedFile> lock_;
};
