#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The byte streams the line's equipment drives a station over: a TCP connection, or a
// serial line (RS-232 to a PLC or a handler). Each is used by one thread at a time.
class ControlStream {
public:
    virtual ~ControlStream() = default;
    // Waits at most timeoutMs for bytes: how many were read, 0 when none came, -1 once the
    // far end has gone (a serial line never goes).
    virtual long Read(char* buffer, size_t size, uint32_t timeoutMs) = 0;
    // All of bytes, or false when they could not all go within timeoutMs (a far end that
    // reads nothing, or gone).
    virtual bool Write(const std::string& bytes, uint32_t timeoutMs) = 0;
    // Who is at the far end, for the log: "192.0.2.7:50123", "COM5".
    virtual std::string Peer() const = 0;
};

class ControlListener {
public:
    virtual ~ControlListener() = default;
    // Waits at most timeoutMs for a connection; none when none came.
    virtual std::unique_ptr<ControlStream> Accept(uint32_t timeoutMs) = 0;
    // Where it listens, as bound ("127.0.0.1:41234" for a port 0 asked).
    virtual std::string Address() const = 0;
};

// Listens for TCP connections on a numeric address (IPv4, or IPv6 in brackets or not);
// none, with why, when it cannot.
std::unique_ptr<ControlListener> ListenTcp(const std::string& address, uint16_t port,
                                           std::string& error);
// Whether a numeric address is the computer's own (127.0.0.0/8, ::1); anything else, the
// wildcard addresses included, reaches it from outside.
bool IsLoopbackAddress(const std::string& address);
// A serial line: a device (a path on POSIX, "COMn" on Windows) at bitsPerSecond, 8N1, no
// flow control, taken as raw bytes; none, with why, when it cannot be opened.
std::unique_ptr<ControlStream> OpenControlLine(const std::string& device, int bitsPerSecond,
                                               std::string& error);
