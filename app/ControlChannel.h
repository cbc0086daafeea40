#pragma once

#include "app/StationControl.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ControlListener;
class ControlStream;

// Where the equipment reaches the station: a TCP address and port, or a serial line.
struct ControlPlace {
    bool tcp = false;
    std::string address = "127.0.0.1"; // numeric; the loopback address unless one is given
    uint16_t port = 0;                 // 0: any free one (said in the log)
    std::string device;                // a serial line: its path, or COMn on Windows
    int bitsPerSecond = 9600;
    // The station's own computer only: no token is needed.
    bool Loopback() const;
    std::string Text() const; // "tcp:127.0.0.1:5000", "/dev/ttyUSB0@9600"
};
inline constexpr int kDefaultControlLineSpeed = 9600;

// "tcp:PORT", "tcp:ADDRESS:PORT" (an IPv6 address in brackets), or a serial line: "COMn"
// or a device path, with "@BITS" for another speed than 9600. COMn is looked up in
// portsDirectory where the system does not know it by name. False, with why, otherwise.
bool ParseControlPlace(const std::string& text, const std::string& portsDirectory,
                       ControlPlace& place, std::string& error);
// The token a connection must send first: the file's first line. Refused when the file
// can be read by anyone but its owner, or its owner is not this process's user (where the
// system says so), or it holds no token.
bool ReadControlToken(const std::string& path, std::string& token, std::string& error);

// Serves the station's control on its place: each connection on a thread of its own,
// reading what it sends into control and writing what control has for it.
class ControlChannel {
public:
    ControlChannel(ControlPlace place, StationControl& control);
    ~ControlChannel(); // every connection closed
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;
    // Listens (or opens the line); false with why.
    bool Open(std::string& error);
    // Where it listens, as bound.
    std::string Address() const { return address_; }

private:
    void Serve(std::unique_ptr<ControlStream> stream, StationControl::Connection id, bool line,
               std::atomic<bool>* done);
    void AcceptLoop();

    ControlPlace place_;
    StationControl& control_;
    std::string address_;
    std::unique_ptr<ControlListener> listener_;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    struct Served {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::mutex mutex_;
    std::list<Served> served_;
};
