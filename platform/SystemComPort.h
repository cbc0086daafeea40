#pragma once

#include "link/ComPort.h"

#include <cstdint>
#include <string>
#include <vector>

class SystemClockPump;

// The serial port over the system's own interface: termios on POSIX systems, the Win32
// communications functions on Windows. Nothing runs behind the program's back: received
// bytes are taken from the system, and their event fires, only inside Service, which the
// reply waits (PauseForInput) and the clock's message pump call. On systems without COM
// names the name is resolved through the ports folder (see PortNames.h).
class SystemComPort : public TComPort {
public:
    explicit SystemComPort(std::string portsDirectory);
    ~SystemComPort() override;
    SystemComPort(const SystemComPort&) = delete;
    SystemComPort& operator=(const SystemComPort&) = delete;

    bool Connected() const override;
    void Open() override;
    void Close() override;
    int Write(const uint8_t* data, int count) override;
    int Read(uint8_t* data, int count) override;
    void SetRTS(bool on) override;
    void SetDTR(bool on) override;
    void PauseForInput(ClockPump& clock, uint32_t ms) override;

    // Delivers what has arrived through the received-character event, waiting at most
    // maxWaitMs for the first byte. True when bytes were delivered. A line that has gone
    // away is closed here and reported through the error event.
    bool Service(uint32_t maxWaitMs);

    int DriverBaudRate() const override;
    TPortLatency Latency() const override { return Connected() ? latency_ : TPortLatency{}; }
    std::string AdapterIdentity() const override { return Connected() ? adapter_ : ""; }

protected:
    void ApplyLineSettings() override;

private:
    friend class SystemClockPump;
    int driverRate_ = 0;   // read back after each change of the open line; 0: unknown
    TPortLatency latency_; // asked and read when the port opens
    std::string adapter_;  // the adapter's identity, read when the port opens

    // The system's part: waits at most maxWaitMs for input and appends what came to
    // received_. False when the line has gone away.
    bool TakeInput(uint32_t maxWaitMs);
    void SetModemLine(bool rts, bool on);
    void LineGone();

    std::string portsDirectory_;
#ifdef _WIN32
    void* handle_ = nullptr; // HANDLE; INVALID_HANDLE_VALUE is never stored
#else
    int fd_ = -1;
#endif
    std::vector<uint8_t> received_; // taken from the system, not yet read by the owner
    // The modem lines as last asked for, kept through changes of the line settings.
    bool rts_ = false;
    bool dtr_ = false;
    SystemClockPump* servedBy_ = nullptr; // the clock whose pump delivers for this port
};
