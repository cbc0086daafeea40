#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// COMn names on systems without them. A ports folder holds symlinks named comN (as Wine's
// dosdevices folder does) that point to ttys; a link wins over the fixed numbering:
//   /dev/ttyS0   .. /dev/ttyS31   -> COM1  .. COM32
//   /dev/ttyUSB0 .. /dev/ttyUSB31 -> COM33 .. COM64
//   /dev/ttyACM0 .. /dev/ttyACM31 -> COM65 .. COM96
struct PortDevice {
    int number = 0;
    std::string name;       // "COM5"
    std::string devicePath; // what is opened: the link, or the tty itself
    bool linked = false;    // from the ports folder
};

// $VX7_PORTS_DIR, else ~/.local/share/vx7update/dosdevices.
std::string DefaultPortsDirectory();

std::optional<int> FixedPortNumberOfDevice(std::string_view devicePath);
std::optional<std::string> FixedDeviceOfPortNumber(int number);

// The path to open for "COMn"; empty when the name means nothing here.
// On Windows the name itself is the device.
std::string ResolvePortDevice(const std::string& comName, const std::string& portsDir);

// The name the port's device is known by now among the programs of this computer that
// share it, as a file name: the device the name points to, whichever ports folder and links
// lead there ("_dev_pts_3" for a COMn link to /dev/pts/3), empty while there is no such
// device (a link to nothing, a tty that is not there); the system's device of the name on
// Windows ("__._COM7"). Two names for one device give one name here, two devices never do.
std::string PortLockName(const std::string& comName, const std::string& portsDir);

// Every comN link in the ports folder whose number is 1..255, in number order.
std::vector<PortDevice> LinkedPorts(const std::string& portsDir);

// The COM number of a name such as "COM12" (any case); nothing for other names.
std::optional<int> ComNumberOfName(std::string_view name);
