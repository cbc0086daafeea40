#include "platform/SerialPortList.h"

#include "link/PortNames.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace fs = std::filesystem;

namespace {

const fs::path kTtyClass = "/sys/class/tty";

std::string ReadLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The USB device a tty hangs off (the folder that carries idVendor), if any.
fs::path UsbDeviceOf(const fs::path& ttyDevice) {
    std::error_code error;
    fs::path at = fs::canonical(ttyDevice, error);
    for (int up = 0; !error && up < 4 && at.has_relative_path(); ++up, at = at.parent_path())
        if (fs::exists(at / "idVendor", error))
            return at;
    return {};
}

// A serial device the kernel knows: a USB adapter, or a built-in port whose UART exists
// (the 8250 driver lists 32 placeholders, type 0 marking the absent ones).
std::optional<SerialDeviceInfo> KernelDevice(const fs::path& ttyEntry) {
    std::error_code error;
    if (!fs::exists(ttyEntry / "device", error))
        return std::nullopt;
    const std::string name = ttyEntry.filename().string();
    if (name.rfind("ttyS", 0) == 0 && ReadLine(ttyEntry / "type") == "0")
        return std::nullopt;
    SerialDeviceInfo device;
    device.path = "/dev/" + name;
    if (fs::path usb = UsbDeviceOf(ttyEntry / "device"); !usb.empty()) {
        device.description = ReadLine(usb / "product");
        device.manufacturer = ReadLine(usb / "manufacturer");
        device.serialNumber = ReadLine(usb / "serial");
        device.usbId = ReadLine(usb / "idVendor") + ":" + ReadLine(usb / "idProduct");
    }
    return device;
}

} // namespace

std::string UsbAdapterIdentity(const std::string& devicePath) {
    std::error_code error;
    const fs::path device = fs::canonical(devicePath, error);
    if (error)
        return {};
    const fs::path usb = UsbDeviceOf(kTtyClass / device.filename() / "device");
    if (usb.empty())
        return {};
    const std::string serial = ReadLine(usb / "serial");
    if (serial.empty())
        return {}; // adapters of one make without a serial number look all alike
    return "usb:" + ReadLine(usb / "idVendor") + ":" + ReadLine(usb / "idProduct") + ":" + serial;
}

std::vector<SerialDeviceInfo> PresentSerialDevices(const std::string& portsDirectory) {
    std::map<int, SerialDeviceInfo> byNumber;
    std::map<std::string, SerialDeviceInfo> byPath;
    std::error_code error;
    for (fs::directory_iterator it(kTtyClass, error), end; !error && it != end;
         it.increment(error)) {
        const std::string path = "/dev/" + it->path().filename().string();
        auto number = FixedPortNumberOfDevice(path);
        if (!number)
            continue; // only the devices that have a COM number
        auto device = KernelDevice(it->path());
        if (!device)
            continue;
        device->name = "COM" + std::to_string(*number);
        byPath[device->path] = *device;
        byNumber[*number] = *device;
    }
    for (const PortDevice& link : LinkedPorts(portsDirectory)) {
        std::error_code ec;
        std::string target = fs::canonical(link.devicePath, ec).string();
        if (ec)
            continue; // a link to nothing (a simulator that has gone) cannot be opened
        SerialDeviceInfo device;
        auto known = byPath.find(target);
        if (known != byPath.end())
            device = known->second;
        device.name = link.name;
        device.path = link.devicePath;
        if (device.description.empty())
            device.description = target;
        byNumber[link.number] = device;
    }
    std::vector<SerialDeviceInfo> devices;
    for (auto& [number, device] : byNumber)
        devices.push_back(device);
    return devices;
}
