#include "platform/SystemComPort.h"

#include "link/PortAccess.h"
#include "paths/Utf8Paths.h"
#include "platform/AdapterLatency.h"

#include <windows.h>

#include <algorithm>
#include <utility>

namespace {

HANDLE AsHandle(void* handle) {
    return static_cast<HANDLE>(handle);
}

std::wstring Widen(const std::string& text) {
    return std::wstring(text.begin(), text.end()); // port names are ASCII
}

// The line errors ClearCommError reports, in our flags.
unsigned LineErrors(DWORD errors) {
    static constexpr std::pair<DWORD, unsigned> kFlags[] = {
        {CE_FRAME, ceFrame}, {CE_RXPARITY, ceRxParity}, {CE_OVERRUN, ceOverrun},
        {CE_BREAK, ceBreak}, {CE_RXOVER, ceRxOver},     {CE_TXFULL, ceTxFull},
    };
    unsigned flags = 0;
    for (const auto& [error, flag] : kFlags)
        if ((errors & error) != 0)
            flags |= flag;
    return flags;
}

} // namespace

SystemComPort::SystemComPort(std::string portsDirectory)
    : portsDirectory_(std::move(portsDirectory)) {}

bool SystemComPort::Connected() const {
    return handle_ != nullptr;
}

int SystemComPort::DriverBaudRate() const {
    return handle_ != nullptr && driverRate_ > 0 ? driverRate_ : BaudRate();
}

void SystemComPort::Open() {
    if (handle_ != nullptr)
        return;
    // The device name works for every number, COM10 and above included.
    const std::wstring device = L"\\\\.\\" + Widen(Port());
    HANDLE handle = ::CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        throw WindowsOpenFailure(Port() + ": " + SystemErrorText(error), error);
    }
    handle_ = handle;
    received_.clear();
    ::SetupComm(handle, 16384, 16384);
    try {
        ApplyLineSettings();
    } catch (const EComPort&) {
        Close();
        throw;
    }
    latency_ = AdapterLatencyOf(Port());
}

void SystemComPort::Close() {
    if (handle_ == nullptr)
        return;
    ::CloseHandle(AsHandle(handle_));
    handle_ = nullptr;
    received_.clear();
}

void SystemComPort::ApplyLineSettings() {
    static constexpr BYTE kParity[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(AsHandle(handle_), &dcb))
        throw EComPort(Port() + ": " + SystemErrorText(::GetLastError()));
    const bool hardware = FlowControl() == TFlowControl::Hardware;
    const bool software = FlowControl() == TFlowControl::Software;
    dcb.BaudRate = static_cast<DWORD>(BaudRate());
    dcb.ByteSize = 8;
    dcb.StopBits = ONESTOPBIT;
    dcb.Parity = kParity[static_cast<int>(Parity())];
    dcb.fBinary = TRUE;
    dcb.fParity = Parity() != TParityBits::None;
    dcb.fOutxCtsFlow = hardware;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    // The modem lines stay as last set: a change of speed must not drop them.
    dcb.fRtsControl =
        hardware ? RTS_CONTROL_HANDSHAKE : (rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE);
    dcb.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fOutX = software;
    dcb.fInX = software;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    // The open handle takes the new settings at once; nothing is reopened.
    if (!::SetCommState(AsHandle(handle_), &dcb))
        throw EComPort(Port() + ": " + SystemErrorText(::GetLastError()));
    // What the driver made of the speed.
    DCB taken{};
    taken.DCBlength = sizeof taken;
    driverRate_ = ::GetCommState(AsHandle(handle_), &taken) ? static_cast<int>(taken.BaudRate) : 0;
    // Reads return at once with what has arrived; the waits poll. Blocking reads and
    // WaitCommEvent do not wake reliably on the first byte everywhere (Wine on a pty).
    // A write has ten bits a byte at the line's speed (whole milliseconds, rounded up) and
    // a second to spare, as on POSIX: a line that stops taking bytes ends the write.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    const DWORD speed = std::max<DWORD>(dcb.BaudRate, 1);
    timeouts.WriteTotalTimeoutMultiplier = (10 * 1000 + speed - 1) / speed;
    timeouts.WriteTotalTimeoutConstant = 1000;
    if (!::SetCommTimeouts(AsHandle(handle_), &timeouts))
        throw EComPort(Port() + ": " + SystemErrorText(::GetLastError()));
}

int SystemComPort::Write(const uint8_t* data, int count) {
    if (handle_ == nullptr)
        throw EComPort(Port() + " is not open");
    // With a total write time-out, fewer bytes than asked means the budget ran out.
    DWORD written = 0;
    if (!::WriteFile(AsHandle(handle_), data, static_cast<DWORD>(count), &written, nullptr))
        throw EComPort(Port() + ": " + SystemErrorText(::GetLastError()));
    if (written < static_cast<DWORD>(count))
        throw EComPort(Port() + ": write did not complete");
    return count;
}

void SystemComPort::SetModemLine(bool rts, bool on) {
    if (handle_ == nullptr)
        return;
    // Lines a device lacks (a pty under Wine answers error 50) are nothing to set.
    DWORD function = rts ? (on ? SETRTS : CLRRTS) : (on ? SETDTR : CLRDTR);
    ::EscapeCommFunction(AsHandle(handle_), function);
}

bool SystemComPort::TakeInput(uint32_t maxWaitMs) {
    HANDLE handle = AsHandle(handle_);
    DWORD errors = 0;
    if (::ClearCommError(handle, &errors, nullptr) && errors != 0 && OnError)
        OnError(LineErrors(errors));
    const ULONGLONG deadline = ::GetTickCount64() + maxWaitMs;
    for (;;) {
        uint8_t chunk[4096];
        DWORD got = 0;
        if (!::ReadFile(handle, chunk, sizeof chunk, &got, nullptr))
            return false;
        received_.insert(received_.end(), chunk, chunk + got);
        if (got == sizeof chunk)
            continue;
        if (!received_.empty() || ::GetTickCount64() >= deadline)
            return true;
        // Polls at the system timer's period, which the program raised to 1 ms.
        ::Sleep(1);
    }
}
