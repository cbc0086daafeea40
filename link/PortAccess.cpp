#include "link/PortAccess.h"

#include <cerrno>
#include <filesystem>
#include <vector>

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The group that owns the device, to name in the remedy; empty when unknown.
std::string DeviceGroup(const std::string& device) {
#ifndef _WIN32
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0)
        return {};
    // Units open their ports in threads of their own: the reentrant lookup.
    std::vector<char> buffer(4096);
    struct group entry {};
    struct group* owner = nullptr;
    while (::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &owner) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (owner != nullptr)
        return owner->gr_name;
#else
    (void)device;
#endif
    return {};
}

} // namespace

EComPort OpenFailure(const std::string& what, const std::string& link, int systemError) {
    // A ports-folder link names the device the user has to fix.
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::canonical(link, error);
    const std::string device = error ? link : resolved.string();
    switch (systemError) {
    case EACCES:
    case EPERM:
        return EComPort(what, EComPort::Cause::AccessDenied, device, DeviceGroup(device));
    case EBUSY:
#if defined(EWOULDBLOCK) && EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EAGAIN: // a lock another program holds
        return EComPort(what, EComPort::Cause::InUse, device);
    default:
        return EComPort(what, EComPort::Cause::Other, device);
    }
}

EComPort PermissionFailure(const std::string& what, const std::string& device) {
#ifndef _WIN32
    if (::access(device.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM))
        return OpenFailure(what, device, EACCES);
#endif
    return OpenFailure(what, device, EBUSY);
}

EComPort WindowsOpenFailure(const std::string& what, unsigned long systemError) {
    constexpr unsigned long kAccessDenied = 5; // ERROR_ACCESS_DENIED
    return EComPort(what,
                    systemError == kAccessDenied ? EComPort::Cause::InUse : EComPort::Cause::Other);
}
