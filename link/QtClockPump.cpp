#include "link/QtClockPump.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <algorithm>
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
    if (QCoreApplication::instance() == nullptr) {
        QThread::msleep(ms);
        return;
    }
    // Windows keep painting through the long fixed waits; what the user does waits for
    // the command's end, as before.
    constexpr QEventLoop::ProcessEventsFlags kNoUserInput = QEventLoop::ExcludeUserInputEvents;
    constexpr qint64 kSlice = 10;
    QDeadlineTimer deadline(static_cast<qint64>(ms));
    for (;;) {
        QCoreApplication::processEvents(kNoUserInput);
        qint64 left = deadline.remainingTime();
        if (left <= 0)
            return;
        QThread::msleep(static_cast<unsigned long>(std::min(left, kSlice)));
    }
}

void QtClockPump::ProcessMessages() {
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::processEvents();
}
