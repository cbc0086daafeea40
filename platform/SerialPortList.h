#pragma once

#include "link/EnumCom.h"

#include <string>
#include <vector>

// A serial device as the port window lists it.
struct SerialDeviceInfo {
    std::string name; // "COM33"
    std::string path; // what is opened
    std::string description;
    std::string manufacturer;
    std::string usbId; // "0403:6001", empty when not USB
    std::string serialNumber;
};

// The serial devices present now. Windows: the COM port devices SetupAPI lists, then the
// ports the serial drivers announce in the registry (all of them under Wine). Linux: the
// ttys the kernel has a device for (with USB product data from sysfs) plus the comN links of
// the ports folder (a link wins over the fixed number it shares). Devices without a COM
// number are left out.
std::vector<SerialDeviceInfo> PresentSerialDevices(const std::string& portsDirectory);
#ifndef _WIN32
// "usb:VVVV:PPPP:SERIAL" for a USB adapter with a serial number behind the tty device
// (a link to it followed), whatever ttyUSBn it is this time; empty otherwise.
std::string UsbAdapterIdentity(const std::string& devicePath);
#endif
std::vector<COMPPORT_NMAE> PresentSerialPorts(const std::string& portsDirectory);
