#include "platform/SerialPortList.h"

// The system's own part, PresentSerialDevices, is in SerialPortListLinux.cpp and
// SerialPortListWin32.cpp.

std::vector<COMPPORT_NMAE> PresentSerialPorts(const std::string& portsDirectory) {
    std::vector<COMPPORT_NMAE> ports;
    for (const auto& device : PresentSerialDevices(portsDirectory))
        ports.push_back({device.name, device.description});
    return ports;
}
