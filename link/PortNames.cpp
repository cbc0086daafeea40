#include "link/PortNames.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

struct FixedRange {
    const char* prefix;
    int firstNumber;
};

constexpr int kDevicesPerRange = 32;
constexpr std::array<FixedRange, 3> kFixedRanges{{
    {"/dev/ttyS", 1},
    {"/dev/ttyUSB", 33},
    {"/dev/ttyACM", 65},
}};
constexpr int kMaxPortNumber = 255;

std::optional<int> ParseNumber(std::string_view digits) {
    if (digits.empty() || digits.size() > 4)
        return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

} // namespace

std::string DefaultPortsDirectory() {
    if (const char* dir = std::getenv("VX7_PORTS_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.local/share/vx7update/dosdevices";
}

std::optional<int> ComNumberOfName(std::string_view name) {
    if (name.size() < 4)
        return std::nullopt;
    std::string head(name.substr(0, 3));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (head != "COM")
        return std::nullopt;
    auto number = ParseNumber(name.substr(3));
    if (!number || *number < 1 || *number > kMaxPortNumber)
        return std::nullopt;
    return number;
}

std::optional<int> FixedPortNumberOfDevice(std::string_view devicePath) {
    for (const FixedRange& range : kFixedRanges) {
        std::string_view prefix(range.prefix);
        if (devicePath.substr(0, prefix.size()) != prefix)
            continue;
        auto index = ParseNumber(devicePath.substr(prefix.size()));
        if (index && *index < kDevicesPerRange)
            return range.firstNumber + *index;
    }
    return std::nullopt;
}

std::optional<std::string> FixedDeviceOfPortNumber(int number) {
    for (const FixedRange& range : kFixedRanges) {
        int index = number - range.firstNumber;
        if (index >= 0 && index < kDevicesPerRange)
            return std::string(range.prefix) + std::to_string(index);
    }
    return std::nullopt;
}

std::string ResolvePortDevice(const std::string& comName, const std::string& portsDir) {
#ifdef _WIN32
    (void)portsDir;
    return comName;
#else
    auto number = ComNumberOfName(comName);
    if (!number)
        return {};
    std::error_code ec;
    fs::path link = fs::path(portsDir) / ("com" + std::to_string(*number));
    if (fs::is_symlink(link, ec) || fs::exists(link, ec))
        return link.string();
    return FixedDeviceOfPortNumber(*number).value_or(std::string());
#endif
}

std::string PortLockName(const std::string& comName, const std::string& portsDir) {
#ifdef _WIN32
    (void)portsDir;
    // The system's own name of the port's device; the name alone ("COM7.lock") would be the
    // device itself to the system.
    const std::string device = "\\\\.\\" + comName;
#else
    const std::string resolved = ResolvePortDevice(comName, portsDir);
    if (resolved.empty())
        return {};
    // The device itself, whichever links lead to it; none while it is not there.
    std::error_code ec;
    const std::string device = fs::canonical(resolved, ec).string();
    if (ec || device.empty())
        return {};
#endif
    // One file name per device: every separator becomes '_', and '_' and '%' themselves are
    // written out, so that no two devices share a name.
    std::string name;
    for (char c : device) {
        if (c == '/' || c == '\\')
            name += '_';
        else if (c == '_')
            name += "%5F";
        else if (c == '%')
            name += "%25";
        else if (c == ':')
            name += "%3A";
        else
            name += c;
    }
    return name;
}

std::vector<PortDevice> LinkedPorts(const std::string& portsDir) {
    std::vector<PortDevice> ports;
    std::error_code ec;
    for (fs::directory_iterator it(portsDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string file = it->path().filename().string();
        if (file.size() < 4 || file.compare(0, 3, "com") != 0)
            continue;
        auto number = ParseNumber(std::string_view(file).substr(3));
        if (!number || *number < 1 || *number > kMaxPortNumber)
            continue;
        ports.push_back({*number, "COM" + std::to_string(*number), it->path().string(), true});
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortDevice& a, const PortDevice& b) { return a.number < b.number; });
    return ports;
}
