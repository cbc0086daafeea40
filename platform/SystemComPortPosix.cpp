#include "platform/SystemComPort.h"

#include "link/PortAccess.h"
#include "link/PortNames.h"
#include "platform/AdapterLatency.h"
#include "platform/ArbitraryLineSpeed.h"
#include "platform/SerialPortList.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

constexpr std::array<std::pair<int, speed_t>, 22> kSpeeds{{
    {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {3000000, B3000000}, {4000000, B4000000},
}};

std::string SystemText(int error) {
    return std::strerror(error);
}

} // namespace

SystemComPort::SystemComPort(std::string portsDirectory)
    : portsDirectory_(std::move(portsDirectory)) {}

bool SystemComPort::Connected() const {
    return fd_ >= 0;
}

void SystemComPort::Open() {
    if (fd_ >= 0)
        return;
    const std::string device = ResolvePortDevice(Port(), portsDirectory_);
    if (device.empty())
        throw EComPort(Port() + " is not a known port");
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        throw OpenFailure(Port() + ": " + SystemText(error), device, error);
    }
    // One program at a time: a lock another holds fails at once (EWOULDBLOCK, in use).
    // Exclusive mode refuses even opens that do not ask for the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        throw OpenFailure(Port() + ": " + SystemText(error), device, error);
    }
    ::ioctl(fd, TIOCEXCL);
    fd_ = fd;
    received_.clear();
    try {
        ApplyLineSettings();
    } catch (const EComPort&) {
        Close();
        throw;
    }
    latency_ = AskLowLatency(fd_, device);
    adapter_ = UsbAdapterIdentity(device);
}

void SystemComPort::Close() {
    if (fd_ < 0)
        return;
    // A pty outlives our close while its far end is open, and keeps the exclusive mode:
    // only root could open it again. The lock goes with the descriptor.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
    received_.clear();
}

void SystemComPort::ApplyLineSettings() {
    const auto speed = std::find_if(kSpeeds.begin(), kSpeeds.end(), [this](const auto& entry) {
        return entry.first == BaudRate();
    });
    const std::string unsupported =
        Port() + ": " + std::to_string(BaudRate()) + " bit/s is not supported";
    if (speed == kSpeeds.end() && BaudRate() <= 0)
        throw EComPort(unsupported);
    termios settings{};
    if (::tcgetattr(fd_, &settings) != 0)
        throw EComPort(Port() + ": " + SystemText(errno));
    ::cfmakeraw(&settings);
    settings.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK);
    switch (Parity()) {
    case TParityBits::None:
        break;
    case TParityBits::Odd:
        settings.c_cflag |= PARENB | PARODD;
        break;
    case TParityBits::Even:
        settings.c_cflag |= PARENB;
        break;
    case TParityBits::Mark:
        settings.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case TParityBits::Space:
        settings.c_cflag |= PARENB | CMSPAR;
        break;
    }
    if (Parity() != TParityBits::None)
        settings.c_iflag |= INPCK;
    if (FlowControl() == TFlowControl::Hardware)
        settings.c_cflag |= CRTSCTS;
    else if (FlowControl() == TFlowControl::Software)
        settings.c_iflag |= IXON | IXOFF;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (speed != kSpeeds.end()) {
        ::cfsetispeed(&settings, speed->second);
        ::cfsetospeed(&settings, speed->second);
    }
    // The open device takes the new settings at once; nothing is reopened.
    if (::tcsetattr(fd_, TCSANOW, &settings) != 0)
        throw EComPort(Port() + ": " + SystemText(errno));
    // A rate between the B-constants goes to the driver as a number.
    if (speed == kSpeeds.end() && !SetArbitraryLineSpeed(fd_, BaudRate()))
        throw EComPort(unsupported + " (" + SystemText(errno) + ")");
    driverRate_ = LineSpeedOf(fd_);
}

int SystemComPort::DriverBaudRate() const {
    return fd_ >= 0 && driverRate_ > 0 ? driverRate_ : BaudRate();
}

int SystemComPort::Write(const uint8_t* data, int count) {
    if (fd_ < 0)
        throw EComPort(Port() + " is not open");
    // Ten bits a byte at the line's speed, and a second to spare.
    const int budgetMs =
        1000 + static_cast<int>(int64_t{count} * 10 * 1000 / std::max(BaudRate(), 1));
    int done = 0;
    while (done < count) {
        ssize_t written = ::write(fd_, data + done, static_cast<size_t>(count - done));
        if (written > 0) {
            done += static_cast<int>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN)
            throw EComPort(Port() + ": " + SystemText(errno));
        pollfd ready{fd_, POLLOUT, 0};
        if (::poll(&ready, 1, budgetMs) <= 0)
            throw EComPort(Port() + ": write did not complete");
    }
    return done;
}

void SystemComPort::SetModemLine(bool rts, bool on) {
    if (fd_ < 0)
        return;
    // A pty has no modem lines and refuses; that is nothing to set, not a failure.
    int line = rts ? TIOCM_RTS : TIOCM_DTR;
    ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line);
}

bool SystemComPort::TakeInput(uint32_t maxWaitMs) {
    pollfd ready{fd_, POLLIN, 0};
    int events = ::poll(&ready, 1, static_cast<int>(maxWaitMs));
    if (events <= 0)
        return true; // nothing came (or a signal): not a lost line
    const bool hungUp = (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if ((ready.revents & POLLIN) == 0)
        return !hungUp;
    for (;;) {
        uint8_t chunk[4096];
        ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got > 0) {
            received_.insert(received_.end(), chunk, chunk + got);
            if (static_cast<size_t>(got) < sizeof chunk)
                return true;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // With VMIN and VTIME at 0 an empty read is "nothing yet", not the end of the line;
        // only a hang-up says the device is gone.
        if (got == 0)
            return !hungUp;
        return errno != EIO && errno != ENXIO;
    }
}
