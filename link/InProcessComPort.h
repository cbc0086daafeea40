#pragma once

#include "link/ComPort.h"
#include "link/VirtualClockPump.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

class InProcessComPort;

struct LineSettings {
    int baudRate = 9600;
    TParityBits parity = TParityBits::None;
    TFlowControl flow = TFlowControl::None;
};

// A device at the far end of an in-process serial line (the simulated module, or a
// scripted peer in a test). It answers through InProcessComPort::SendToHost.
class SerialPeer {
public:
    virtual ~SerialPeer() = default;
    virtual void OnHostOpened(InProcessComPort& /*line*/) {}
    virtual void OnHostClosed(InProcessComPort& /*line*/) {}
    virtual void OnModemLines(InProcessComPort& /*line*/, bool /*rts*/, bool /*dtr*/) {}
    // Bytes the host wrote, with the line settings they were sent at.
    virtual void OnHostBytes(InProcessComPort& line, const uint8_t* data, size_t count,
                             const LineSettings& settings) = 0;
};

// A serial port whose far end lives in this process and whose timing is virtual.
// Bytes a peer sends become readable when their due time has come and messages are
// pumped; the received-character event fires then, as a real port's would.
class InProcessComPort : public TComPort {
public:
    explicit InProcessComPort(VirtualClockPump& clock);
    ~InProcessComPort() override;
    InProcessComPort(const InProcessComPort&) = delete;
    InProcessComPort& operator=(const InProcessComPort&) = delete;

    // Makes a port name exist, with a peer behind it (or none: a silent line).
    void AttachDevice(const std::string& portName, SerialPeer* peer);
    void DetachDevice(const std::string& portName);

    bool Connected() const override { return open_; }
    int DriverBaudRate() const override {
        return open_ && driverRate ? driverRate(BaudRate()) : BaudRate();
    }
    TPortLatency Latency() const override { return open_ ? latency : TPortLatency{}; }
    std::string AdapterIdentity() const override { return open_ ? adapterIdentity : ""; }
    void Open() override;
    void Close() override;
    int Write(const uint8_t* data, int count) override;
    int Read(uint8_t* data, int count) override;
    void SetRTS(bool on) override;
    void SetDTR(bool on) override;

protected:
    void ApplyLineSettings() override;

public:
    // Device side: bytes to the host, readable delayMs from now. Sent at a speed (bit/s),
    // they reach the host only when its port runs at that speed as they arrive; at speed 0
    // they are heard at any speed.
    void SendToHost(const std::vector<uint8_t>& data, uint32_t delayMs = 0, int baud = 0);
    // Device side: a line error, reported at the next pump.
    void RaiseLineError(unsigned errors);
    LineSettings CurrentLineSettings() const;

    // Test controls.
    std::string adapterIdentity; // what AdapterIdentity says while the port is open
    size_t maxChunk = 0;         // at most this many bytes per received-character event
    int failOpenCount = 0;       // this many coming opens fail
    EComPort::Cause failOpenCause = EComPort::Cause::Other; // ... for this reason
    int failWriteNumber = 0;       // the write with this number (1-based) fails
    bool failClose = false;        // close raises and leaves the port open
    bool failLineSettings = false; // changing a line setting of the open port raises
    int fastestSpeed = 0;          // a faster speed on the open port raises (0: any speed)
    // The speed a driver runs the line at for the one asked for (none: as asked). The line
    // itself still runs as asked: what matters here is what the tool reads back.
    std::function<int(int)> driverRate;
    TPortLatency latency; // what the driver says of its latency while the port is open
    // Runs after each write with its bytes: a host that does something of its own right
    // then (changes its speed, say) without waiting for the device.
    std::function<void(const std::vector<uint8_t>&)> afterWrite;
    // Counters and record.
    int openCount = 0;
    int writeCount = 0;
    std::vector<std::vector<uint8_t>> writes;
    std::vector<uint64_t> openTimes;  // virtual time of each successful open
    std::vector<uint64_t> writeTimes; // virtual time of each entry of writes
    struct SpeedChange {
        uint64_t at;
        int baudRate;
    };
    std::vector<SpeedChange> speedChanges; // line settings applied to the open port
    uint64_t unheardBytes = 0;             // bytes that arrived while the port ran at another speed
    bool rts = false;
    bool dtr = false;

    // Every byte the host wrote, in order.
    std::vector<uint8_t> AllWritten() const;

private:
    void Deliver();
    // Judges the bytes that have arrived by now at the speed the line runs at.
    void HearArrived();
    void SetModemLine(bool& line, bool on);

    struct Pending {
        uint64_t due;
        uint8_t byte;
        int baud; // 0: heard at any speed (or already heard)
    };

    VirtualClockPump& clock_;
    VirtualClockPump::HandlerId handler_;
    std::map<std::string, SerialPeer*> devices_;
    SerialPeer* peer_ = nullptr;
    bool open_ = false;
    int lineSpeed_ = 0; // the speed the open line runs at
    std::deque<Pending> pending_;
    std::deque<uint8_t> readable_;
    unsigned pendingErrors_ = 0;
};
