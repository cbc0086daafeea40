#include "link/QtClockPump.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>

#ifdef _WIN32
#include <windows.h>
#endif

uint32_t QtClockPump::GetTickCount() {
#ifdef _WIN32
    return ::GetTickCount();
#else
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
#endif
}

void QtClockPump::Sleep(uint32_t ms) {
    QThread::msleep(ms);
}

void QtClockPump::ProcessMessages() {
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::processEvents();
}
