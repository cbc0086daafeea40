#include "platform/SystemComPort.h"

#include "platform/SystemClockPump.h"

#include <algorithm>

// The parts that are the same on every system; the system's own parts are in
// SystemComPortPosix.cpp and SystemComPortWin32.cpp.

SystemComPort::~SystemComPort() {
    if (servedBy_ != nullptr)
        servedBy_->Serve(nullptr);
    Close();
}

int SystemComPort::Read(uint8_t* data, int count) {
    size_t taken = std::min(received_.size(), static_cast<size_t>(std::max(count, 0)));
    std::copy_n(received_.begin(), taken, data);
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(taken));
    return static_cast<int>(taken);
}

void SystemComPort::SetRTS(bool on) {
    rts_ = on;
    if (FlowControl() != TFlowControl::Hardware)
        SetModemLine(true, on);
}

void SystemComPort::SetDTR(bool on) {
    dtr_ = on;
    SetModemLine(false, on);
}

bool SystemComPort::Service(uint32_t maxWaitMs) {
    if (!Connected())
        return false;
    // Bytes the owner left unread are announced again without waiting.
    if (!TakeInput(received_.empty() ? maxWaitMs : 0)) {
        LineGone();
        return false;
    }
    if (received_.empty())
        return false;
    if (OnRxChar)
        OnRxChar(static_cast<int>(received_.size()));
    return true;
}

void SystemComPort::PauseForInput(ClockPump& clock, uint32_t ms) {
    uint32_t start = clock.GetTickCount();
    if (Service(ms))
        return;
    // A closed or lost line ends the wait at once: sleep the rest so the loop does not spin.
    uint32_t waited = clock.GetTickCount() - start;
    if (waited < ms)
        clock.Sleep(ms - waited);
}

void SystemComPort::LineGone() {
    // The far end is gone: close, so that the waiting command ends by its time-out instead
    // of meeting the same error on every pass.
    Close();
    if (OnError)
        OnError(ceIO);
}
