#include "link/SerialPortList.h"

#include "link/PortNames.h"

#include <QSerialPortInfo>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

std::vector<SerialDeviceInfo> PresentSerialDevices(const std::string& portsDirectory) {
    std::map<int, SerialDeviceInfo> byNumber;
    std::map<std::string, SerialDeviceInfo> byPath;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        SerialDeviceInfo device;
        device.path = info.systemLocation().toStdString();
        device.description = info.description().toStdString();
        device.manufacturer = info.manufacturer().toStdString();
        device.serialNumber = info.serialNumber().toStdString();
        if (info.hasVendorIdentifier() && info.hasProductIdentifier()) {
            char id[16];
            std::snprintf(id, sizeof id, "%04x:%04x", info.vendorIdentifier(),
                          info.productIdentifier());
            device.usbId = id;
        }
#ifdef _WIN32
        auto number = ComNumberOfName(info.portName().toStdString());
#else
        auto number = FixedPortNumberOfDevice(device.path);
#endif
        byPath[device.path] = device;
        if (!number)
            continue;
        device.name = "COM" + std::to_string(*number);
        byNumber[*number] = device;
    }
#ifndef _WIN32
    for (const PortDevice& link : LinkedPorts(portsDirectory)) {
        std::error_code ec;
        std::string target = std::filesystem::canonical(link.devicePath, ec).string();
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
#else
    (void)portsDirectory;
#endif
    std::vector<SerialDeviceInfo> devices;
    for (auto& [number, device] : byNumber)
        devices.push_back(device);
    return devices;
}

std::vector<COMPPORT_NMAE> PresentSerialPorts(const std::string& portsDirectory) {
    std::vector<COMPPORT_NMAE> ports;
    for (const auto& device : PresentSerialDevices(portsDirectory))
        ports.push_back({device.name, device.description});
    return ports;
}
