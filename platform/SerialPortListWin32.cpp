#include "platform/SerialPortList.h"

#include "link/PortNames.h"
#include "platform/AdapterLatency.h"

#include <windows.h>

#include <setupapi.h>

#include <map>

namespace {

// The COM port device interface class.
const GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

std::string Narrow(const wchar_t* text) {
    int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1)
        return {};
    std::string narrow(static_cast<size_t>(bytes - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), bytes, nullptr, nullptr);
    return narrow;
}

std::vector<SerialDeviceInfo> ToList(const std::map<int, SerialDeviceInfo>& byNumber) {
    std::vector<SerialDeviceInfo> devices;
    for (const auto& [number, device] : byNumber)
        devices.push_back(device);
    return devices;
}

// The device's "PortName" value, and its "LatencyTimer" where the driver keeps one (in
// milliseconds; -1 where there is none); the name is empty when its key or the value
// cannot be read.
std::string PortNameOf(HDEVINFO set, SP_DEVINFO_DATA& info, int* latencyTimerMs = nullptr) {
    HKEY key = ::SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return {};
    wchar_t name[256] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    LONG result =
        ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    if (latencyTimerMs != nullptr) {
        DWORD timer = 0;
        DWORD timerSize = sizeof timer;
        DWORD timerType = 0;
        *latencyTimerMs =
            ::RegQueryValueExW(key, L"LatencyTimer", nullptr, &timerType,
                               reinterpret_cast<BYTE*>(&timer), &timerSize) == ERROR_SUCCESS &&
                    timerType == REG_DWORD
                ? static_cast<int>(timer)
                : -1;
    }
    ::RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_SZ ? Narrow(name) : std::string();
}

// The device description, asked for with the size the system reports.
std::string DescriptionOf(HDEVINFO set, SP_DEVINFO_DATA& info) {
    std::vector<BYTE> buffer(2);
    DWORD needed = 0;
    while (!::SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_DEVICEDESC, nullptr,
                                                buffer.data(), static_cast<DWORD>(buffer.size()),
                                                &needed)) {
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size())
            return {};
        buffer.assign(needed + sizeof(wchar_t), 0);
    }
    buffer.resize(buffer.size() + sizeof(wchar_t), 0);
    return Narrow(reinterpret_cast<const wchar_t*>(buffer.data()));
}

// Every port the serial drivers announce in the registry, named after its device
// (\Device\Serial0). This also holds ports that have no Plug and Play device: virtual
// port drivers, and every port under Wine.
void AddAnnouncedPorts(std::map<int, SerialDeviceInfo>& byNumber) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ,
                        &key) != ERROR_SUCCESS)
        return;
    for (DWORD index = 0;; ++index) {
        wchar_t device[256] = {};
        wchar_t name[256] = {};
        DWORD deviceLength = 255;
        DWORD nameSize = sizeof name - sizeof(wchar_t);
        DWORD type = 0;
        LONG result = ::RegEnumValueW(key, index, device, &deviceLength, nullptr, &type,
                                      reinterpret_cast<BYTE*>(name), &nameSize);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS || type != REG_SZ)
            continue;
        SerialDeviceInfo port;
        port.name = Narrow(name);
        auto number = ComNumberOfName(port.name);
        if (!number || byNumber.count(*number) != 0)
            continue;
        port.path = "\\\\.\\" + port.name;
        port.description = Narrow(device);
        byNumber[*number] = port;
    }
    ::RegCloseKey(key);
}

} // namespace

TPortLatency AdapterLatencyOf(const std::string& portName) {
    TPortLatency latency;
    HDEVINFO set = ::SetupDiGetClassDevsW(&kComPortInterface, nullptr, nullptr,
                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return latency;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set, index, &info); ++index) {
        int timer = -1;
        if (PortNameOf(set, info, &timer) != portName || timer < 0)
            continue;
        latency.timerMs = timer;
        latency.timerSetting = "デバイス マネージャー → ポート (COM と LPT) → " + portName +
                               " → プロパティ → ポートの設定 → 詳細設定 → 待ち時間 (msec)";
        break;
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return latency;
}

std::vector<SerialDeviceInfo> PresentSerialDevices(const std::string& /*portsDirectory*/) {
    std::map<int, SerialDeviceInfo> byNumber;
    HDEVINFO set = ::SetupDiGetClassDevsW(&kComPortInterface, nullptr, nullptr,
                                          DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        AddAnnouncedPorts(byNumber);
        return ToList(byNumber);
    }
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set, index, &info); ++index) {
        SerialDeviceInfo device;
        device.name = PortNameOf(set, info);
        auto number = ComNumberOfName(device.name);
        if (!number)
            continue; // no readable port name: left out
        device.path = "\\\\.\\" + device.name;
        device.description = DescriptionOf(set, info);
        byNumber[*number] = device;
    }
    ::SetupDiDestroyDeviceInfoList(set);
    AddAnnouncedPorts(byNumber);
    return ToList(byNumber);
}
