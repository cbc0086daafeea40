#include "link/QtClockPump.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <algorithm>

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
    SystemClockPump::ProcessMessages();
}
