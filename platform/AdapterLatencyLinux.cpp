#include "platform/AdapterLatency.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TPortLatency AskLowLatency(int fd, const std::string& device) {
    TPortLatency latency;
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        latency.lowLatencyAsked = true;
        serial.flags |= ASYNC_LOW_LATENCY;
        latency.lowLatencyTaken = ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
    }
    std::error_code error;
    const fs::path tty = fs::canonical(device, error).filename();
    if (error)
        return latency;
    const fs::path timer = fs::path("/sys/class/tty") / tty / "device" / "latency_timer";
    std::ifstream in(timer);
    int ms = -1;
    if (in >> ms && ms >= 0) {
        latency.timerMs = ms;
        latency.timerSetting =
            (fs::path("/sys/bus/usb-serial/devices") / tty / "latency_timer").string();
    }
    return latency;
}
