#pragma once

#include "link/ComPort.h"

#include <string>

// The open failure of a device, with its cause where the system's error tells it
// (errno on POSIX systems): access denied, or held by another program. A link (the
// ports folder's comN) is followed to the device it names.
EComPort OpenFailure(const std::string& what, const std::string& link, int systemError);

// After a failure reported only as "permission": whether this user may open the device at
// all decides between access denied and in use.
EComPort PermissionFailure(const std::string& what, const std::string& device);

// The open failure of a Windows COM port from GetLastError: a port another program holds
// is reported as access denied there; a missing one as file not found.
EComPort WindowsOpenFailure(const std::string& what, unsigned long systemError);
