#include "platform/SystemClockPump.h"

#include "platform/SystemComPort.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#include <thread>
#endif

uint32_t SystemTickCount() {
#ifdef _WIN32
    return ::GetTickCount();
#else
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
#endif
}

uint32_t SystemClockPump::GetTickCount() {
    return SystemTickCount();
}

void SystemClockPump::Sleep(uint32_t ms) {
#ifdef _WIN32
    ::Sleep(ms);
#else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#endif
}

SystemClockPump::~SystemClockPump() {
    Serve(nullptr);
}

void SystemClockPump::Serve(SystemComPort* port) {
    if (port_ != nullptr)
        port_->servedBy_ = nullptr;
    port_ = port;
    if (port_ != nullptr)
        port_->servedBy_ = this;
}

void SystemClockPump::ProcessMessages() {
    if (port_ != nullptr)
        port_->Service(0);
}
