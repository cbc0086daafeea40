/*
 * Gives TCP connections and serial lines one shared stream type over a POSIX file descriptor, so
 * that callers read and write both in the same way. ListenTcp binds a socket and hands it to a
 * listener, whose Accept makes a stream for each connection; OpenControlLine sets up a terminal
 * device and makes the stream directly. Each descriptor is non-blocking once it is in a stream,
 * and the waiting is done by poll with the caller's time-out. Failures while opening come back as
 * a null pointer with a text in error.
 */
#include "platform/ControlLink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::string SystemText(int error) {
    return std::strerror(error);
}

// Returns the events poll reported, 0 on time-out or -1 on failure. POLLERR, POLLHUP and POLLNVAL
// can be among them although nobody asked, so a positive result does not prove that the wanted
// event came. A signal that interrupts poll is no result, and poll is asked again.
int Wait(int fd, short events, uint32_t timeoutMs) {
    pollfd entry{fd, events, 0};
    int result = 0;
    while ((result = ::poll(&entry, 1, static_cast<int>(timeoutMs))) < 0 && errno == EINTR) {
    }
    return result > 0 ? entry.revents : result;
}

std::string AddressText(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        port = ntohs(v4.sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    port = ntohs(v6.sin6_port);
    // The brackets keep the port's colon apart from those of the address, as in "[::1]:41234".
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Owns one file descriptor and closes it on destruction. Copying is ruled out because two owners
// would close the same number twice, and by then it could belong to another open file.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

// The socket flag decides two things: what an end of file means in Read, and which call Write
// sends with.
class FdStream : public ControlStream {
public:
    FdStream(int fd, std::string peer, bool socket)
        : fd_(fd), peer_(std::move(peer)), socket_(socket) {}
    long Read(char* buffer, size_t size, uint32_t timeoutMs) override {
        const int ready = Wait(fd_.Get(), POLLIN, timeoutMs);
        if (ready <= 0)
            return ready < 0 ? -1 : 0;
        // A hang-up also counts as ready, so bytes that came before it are still read here.
        const ssize_t got = ::read(fd_.Get(), buffer, size);
        if (got > 0)
            return static_cast<long>(got);
        // The descriptor is non-blocking, so a read can find nothing even after poll reported it
        // ready; that counts as no bytes yet.
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return 0;
        // A socket's end of file is its peer gone; a serial line has no such thing, and
        // a pty's far end that closed comes back when it opens again: the wait is kept, so
        // that a hung-up line is not asked again and again at once.
        if (socket_)
            return -1;
        ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        return 0;
    }
    // Loops until all bytes are taken. After false, part of them may already have gone out, so
    // sending the whole text again could repeat its start.
    bool Write(const std::string& bytes, uint32_t timeoutMs) override {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const int ready = Wait(fd_.Get(), POLLOUT, timeoutMs);
            if (ready <= 0 || (ready & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                return false;
            // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
            // would by default end the process.
            const ssize_t done =
                socket_ ? ::send(fd_.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL)
                        : ::write(fd_.Get(), bytes.data() + sent, bytes.size() - sent);
            if (done < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (done <= 0)
                return false;
            // Of 100 bytes the system may take 60; the next round then sends the remaining 40 from
            // offset 60.
            sent += static_cast<size_t>(done);
        }
        return true;
    }
    std::string Peer() const override { return peer_; }

private:
    Descriptor fd_;
    std::string peer_;
    bool socket_;
};

class TcpListener : public ControlListener {
public:
    TcpListener(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
    std::unique_ptr<ControlStream> Accept(uint32_t timeoutMs) override {
        // A time-out and a failed wait both come back as no connection.
        if (Wait(fd_.Get(), POLLIN, timeoutMs) <= 0)
            return nullptr;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // The flags are asked for here because on Linux an accepted socket does not inherit them
        // from the listener. FdStream needs the non-blocking one, and close-on-exec keeps the
        // connection out of programs started later.
        const int fd = ::accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return nullptr;
        return std::make_unique<FdStream>(fd, AddressText(peer), true);
    }
    std::string Address() const override { return address_; }

private:
    Descriptor fd_;
    std::string address_;
};

std::string Unbracketed(const std::string& address) {
    // Both brackets must be there: "[::1]" becomes "::1", while "[::1" stays as it is. The size
    // test keeps size() - 2 from wrapping on shorter texts.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        return address.substr(1, address.size() - 2);
    return address;
}

speed_t SpeedCode(int bitsPerSecond) {
    switch (bitsPerSecond) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        // B0 marks a speed outside the table. As a real setting it would mean hanging up the line,
        // so the caller must refuse it before setting anything.
        return B0;
    }
}

} // namespace

bool IsLoopbackAddress(const std::string& address) {
    const std::string host = Unbracketed(address);
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::unique_ptr<ControlListener> ListenTcp(const std::string& address, uint16_t port,
                                           std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The numeric flags make getaddrinfo refuse names, so no name lookup can delay the start.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string host = Unbracketed(address);
    if (const int failed =
            ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        failed != 0) {
        // getaddrinfo returns codes of its own, which strerror does not know.
        error = address + ": " + ::gai_strerror(failed);
        return nullptr;
    }
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = SystemText(errno);
        ::freeaddrinfo(found);
        return nullptr;
    }
    // Lets the port be bound again soon after a restart, while old connections on it are still in
    // TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const bool bound = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 8) == 0;
    ::freeaddrinfo(found);
    if (!bound) {
        error = address + ":" + std::to_string(port) + ": " + SystemText(errno);
        ::close(fd);
        return nullptr;
    }
    // With port 0 the system picks the port at bind, so the address is read back from the socket
    // and not taken from the arguments.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return std::make_unique<TcpListener>(fd, AddressText(local));
}

std::unique_ptr<ControlStream> OpenControlLine(const std::string& device, int bitsPerSecond,
                                               std::string& error) {
    const speed_t speed = SpeedCode(bitsPerSecond);
    if (speed == B0) {
        error = std::to_string(bitsPerSecond) + " bit/s is not supported";
        return nullptr;
    }
    // O_NONBLOCK keeps open from waiting for a carrier signal, and O_NOCTTY keeps the line from
    // becoming the process's controlling terminal.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = device + ": " + SystemText(errno);
        return nullptr;
    }
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        error = device + ": " + SystemText(errno);
        ::close(fd);
        return nullptr;
    }
    ::cfmakeraw(&settings);
    // cfmakeraw does not touch the stop bits or hardware flow control, so whatever an earlier user
    // of the line left there is cleared here.
    settings.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | CRTSCTS);
    // CLOCAL ignores the modem control lines, so a cable without carrier detect works; CREAD turns
    // the receiver on.
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    ::cfsetispeed(&settings, speed);
    ::cfsetospeed(&settings, speed);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        error = device + ": " + SystemText(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FdStream>(fd, device, false);
}
