#pragma once

#include "link/ClockPump.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

enum class TParityBits { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class TFlowControl { None = 0, Hardware = 1, Software = 2 };

// Line errors reported by the port's error event; several may come together.
enum ComErrorFlags : unsigned {
    ceFrame = 1u << 0,
    ceRxParity = 1u << 1,
    ceOverrun = 1u << 2,
    ceBreak = 1u << 3,
    ceIO = 1u << 4,
    ceRxOver = 1u << 5,
    ceTxFull = 1u << 6,
};

// Readable text of a set of line errors, e.g. "Frame error, Overrun error".
std::string ComErrorsToStr(unsigned errors);

// Raised by the port for anything that fails: open, close, write.
class EComPort : public std::runtime_error {
public:
    // Why an open failed, where the system tells: each has its own remedy.
    enum class Cause {
        Other,
        AccessDenied, // the device exists but this user may not open it
        InUse,        // another program holds it
    };
    using std::runtime_error::runtime_error;
    EComPort(const std::string& what, Cause cause, std::string device = {},
             std::string deviceGroup = {})
        : std::runtime_error(what), cause(cause), device(std::move(device)),
          deviceGroup(std::move(deviceGroup)) {}

    Cause cause = Cause::Other;
    std::string device;      // the system's name of the port, when known
    std::string deviceGroup; // the group that owns the device, when known
};

// The line that follows the open-failure message when the cause is known: what is wrong
// and how to mend it. Empty for other causes.
std::string OpenFailureAdvice(const std::string& portName, const EComPort& error);

// How the driver behind an open port holds short replies back. A USB adapter passes what it
// received to the computer when its buffer fills or its latency timer runs out (16 ms on
// many): every one-byte answer of the boot session waits that long.
struct TPortLatency {
    bool lowLatencyAsked = false; // the driver was asked to pass bytes on at once
    bool lowLatencyTaken = false; // ... and took it
    int timerMs = -1;             // the adapter's latency timer where the system keeps it
    std::string timerSetting;     // where a user changes it
};

// The serial port component. Line settings may be changed at any time; an open port
// takes them at once. The two events fire only while messages are pumped.
class TComPort {
public:
    virtual ~TComPort() = default;

    const std::string& Port() const { return port_; }
    void SetPort(const std::string& name) { port_ = name; }
    int BaudRate() const { return baudRate_; }
    void SetBaudRate(int bitsPerSecond);
    TParityBits Parity() const { return parity_; }
    void SetParity(TParityBits parity);
    TFlowControl FlowControl() const { return flow_; }
    void SetFlowControl(TFlowControl flow);

    // The speed the driver runs the open line at, as it reads back: a driver may round the
    // speed asked for without a word. BaudRate() where nothing can be read back.
    virtual int DriverBaudRate() const { return BaudRate(); }
    // Read when the port opens; nothing known for ports that are not adapters.
    virtual TPortLatency Latency() const { return {}; }
    // What tells the adapter behind the open port from any other, whatever device name the
    // system gives it this time (a USB adapter's vendor, product and serial number); empty
    // where nothing does, or where the port's name follows the adapter already (Windows
    // keeps a COM number per adapter).
    virtual std::string AdapterIdentity() const { return {}; }
    virtual bool Connected() const = 0;
    virtual void Open() = 0;
    virtual void Close() = 0;
    // Hands all bytes to the system before returning; returns the number written.
    virtual int Write(const uint8_t* data, int count) = 0;
    // Takes up to count received bytes; returns how many were taken.
    virtual int Read(uint8_t* data, int count) = 0;
    virtual void SetRTS(bool on) = 0;
    virtual void SetDTR(bool on) = 0;
    // The polling pause of a reply wait: at most ms, ending early when bytes arrive (their
    // received-character event has then run). Without a way to wake early, a plain sleep.
    virtual void PauseForInput(ClockPump& clock, uint32_t ms) { clock.Sleep(ms); }

    std::function<void(int count)> OnRxChar;
    std::function<void(unsigned errors)> OnError;

protected:
    // Called when a line setting changes while the port is open.
    virtual void ApplyLineSettings() {}

private:
    std::string port_ = "COM1";
    int baudRate_ = 9600;
    TParityBits parity_ = TParityBits::None;
    TFlowControl flow_ = TFlowControl::None;
};
