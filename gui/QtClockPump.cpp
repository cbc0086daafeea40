#include "gui/QtClockPump.h"

#include <QAbstractEventDispatcher>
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
            break;
        QThread::msleep(static_cast<unsigned long>(std::min(left, kSlice)));
    }
    // A pass without user input sets the input aside and uses up the wake-up it came with;
    // Qt's X11 dispatcher (the GLib one) only looks at its queue again after another
    // wake-up. Without this one the next pump or modal loop sleeps over the input, and the
    // confirmation loop, which spends nearly all its time in here, never sees a key or click.
    if (QAbstractEventDispatcher* dispatcher = QCoreApplication::eventDispatcher())
        dispatcher->wakeUp();
}

void QtClockPump::ProcessMessages() {
    if (QCoreApplication::instance() != nullptr)
        QCoreApplication::processEvents();
    SystemClockPump::ProcessMessages();
}
