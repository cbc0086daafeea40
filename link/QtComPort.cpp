#include "link/QtComPort.h"

#include "link/PortAccess.h"
#include "link/PortNames.h"

#include <QElapsedTimer>
#include <QSerialPort>

#include <algorithm>

QtComPort::QtComPort(std::string portsDirectory)
    : portsDirectory_(std::move(portsDirectory)), port_(std::make_unique<QSerialPort>()) {
    QObject::connect(port_.get(), &QSerialPort::readyRead, port_.get(), [this] {
        if (OnRxChar)
            OnRxChar(static_cast<int>(port_->bytesAvailable()));
    });
    QObject::connect(port_.get(), &QSerialPort::errorOccurred, port_.get(),
                     [this](QSerialPort::SerialPortError error) { OnPortError(error); });
}

QtComPort::~QtComPort() {
    port_->disconnect();
    if (port_->isOpen())
        port_->close();
}

bool QtComPort::Connected() const {
    return port_->isOpen();
}

void QtComPort::Open() {
    if (port_->isOpen())
        return;
    std::string device = ResolvePortDevice(Port(), portsDirectory_);
    if (device.empty())
        throw EComPort(Port() + " is not a known port");
    port_->setPortName(QString::fromStdString(device));
    if (!port_->open(QIODevice::ReadWrite)) {
        std::string what = Port() + ": " + port_->errorString().toStdString();
        // Qt reports a refused device and one that is in use alike.
        if (port_->error() == QSerialPort::PermissionError)
            throw PermissionFailure(what, device);
        throw EComPort(what, EComPort::Cause::Other, device);
    }
    try {
        ApplyLineSettings();
    } catch (const EComPort&) {
        port_->close();
        throw;
    }
}

void QtComPort::Close() {
    if (port_->isOpen())
        port_->close();
}

void QtComPort::ApplyLineSettings() {
    // Ptys accept only 8N1 and no modem lines; what a line refuses is left as it is.
    if (!port_->setBaudRate(BaudRate()))
        throw EComPort(Port() + ": " + std::to_string(BaudRate()) + " bit/s not possible");
    port_->setDataBits(QSerialPort::Data8);
    port_->setStopBits(QSerialPort::OneStop);
    static constexpr QSerialPort::Parity kParity[] = {
        QSerialPort::NoParity, QSerialPort::OddParity, QSerialPort::EvenParity,
        QSerialPort::MarkParity, QSerialPort::SpaceParity};
    static constexpr QSerialPort::FlowControl kFlow[] = {
        QSerialPort::NoFlowControl, QSerialPort::HardwareControl, QSerialPort::SoftwareControl};
    port_->setParity(kParity[static_cast<int>(Parity())]);
    port_->setFlowControl(kFlow[static_cast<int>(FlowControl())]);
}

int QtComPort::Write(const uint8_t* data, int count) {
    if (!port_->isOpen())
        throw EComPort(Port() + " is not open");
    qint64 written = port_->write(reinterpret_cast<const char*>(data), count);
    if (written < 0)
        throw EComPort(Port() + ": " + port_->errorString().toStdString());
    // QSerialPort only buffers; the bytes must reach the system before we return.
    int budgetMs = 1000 + static_cast<int>(int64_t{count} * 10 * 1000 / std::max(BaudRate(), 1));
    while (port_->isOpen() && port_->bytesToWrite() > 0) {
        if (!port_->waitForBytesWritten(budgetMs))
            throw EComPort(Port() + ": write did not complete");
    }
    return static_cast<int>(written);
}

int QtComPort::Read(uint8_t* data, int count) {
    qint64 got = port_->read(reinterpret_cast<char*>(data), count);
    return got < 0 ? 0 : static_cast<int>(got);
}

void QtComPort::SetRTS(bool on) {
    if (port_->isOpen() && FlowControl() != TFlowControl::Hardware)
        port_->setRequestToSend(on);
}

void QtComPort::SetDTR(bool on) {
    if (port_->isOpen())
        port_->setDataTerminalReady(on);
}

void QtComPort::PauseForInput(ClockPump& clock, uint32_t ms) {
    if (!port_->isOpen()) {
        clock.Sleep(ms);
        return;
    }
    // Wakes within a fraction of a millisecond of the first byte instead of a whole tick.
    QElapsedTimer waited;
    waited.start();
    if (port_->bytesAvailable() > 0 || port_->waitForReadyRead(static_cast<int>(ms)))
        return;
    // Errors end the wait at once: sleep the rest so the loop does not spin.
    qint64 rest = static_cast<qint64>(ms) - waited.elapsed();
    if (rest > 0)
        clock.Sleep(static_cast<uint32_t>(rest));
}

void QtComPort::OnPortError(int error) {
    unsigned flags = 0;
    switch (static_cast<QSerialPort::SerialPortError>(error)) {
    case QSerialPort::ResourceError:
    case QSerialPort::ReadError:
        // The far end is gone: close so the waiting command ends by its time-out
        // instead of seeing the same error on every pass.
        flags = ceIO;
        if (port_->isOpen())
            port_->close();
        break;
    case QSerialPort::WriteError:
        flags = ceIO;
        break;
    default:
        // Time-outs of Qt's own waits and refused modem-line calls are no line errors.
        return;
    }
    if (OnError)
        OnError(flags);
}
