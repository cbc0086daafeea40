#pragma once

#include "link/ComPort.h"

#include <memory>
#include <string>

class QSerialPort;

// The serial port over QSerialPort. Its events arrive while Qt processes events, which
// the clock's ProcessMessages does. On systems without COM names the name is resolved
// through the ports folder (see PortNames.h).
class QtComPort : public TComPort {
public:
    explicit QtComPort(std::string portsDirectory);
    ~QtComPort() override;

    bool Connected() const override;
    void Open() override;
    void Close() override;
    int Write(const uint8_t* data, int count) override;
    int Read(uint8_t* data, int count) override;
    void SetRTS(bool on) override;
    void SetDTR(bool on) override;
    void PauseForInput(ClockPump& clock, uint32_t ms) override;

protected:
    void ApplyLineSettings() override;

private:
    void OnPortError(int error);

    std::string portsDirectory_;
    std::unique_ptr<QSerialPort> port_;
};
