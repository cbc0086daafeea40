// The system's port in the window, where Qt's event processing is the message pump.
#include "gui/QtClockPump.h"
#include "support/PtyLine.h"

#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(Qt, PtyLine, ServedSystemPort<QtClockPump>);

using QtPtyLine = PtyLine<ServedSystemPort<QtClockPump>>;

// A fixed pause keeps windows alive: timers and paint events run, for the whole pause.
TEST_F(QtPtyLine, SleepKeepsWindowsPainting) {
    QWidget window;
    window.resize(100, 100);
    window.show();
    QCoreApplication::processEvents();
    int timersRan = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++timersRan;
        window.update();
    });
    ticker.start(20);
    uint32_t start = clock.GetTickCount();
    clock.Sleep(300);
    EXPECT_GE(clock.GetTickCount() - start, 300u);
    EXPECT_GE(timersRan, 5);
}

} // namespace
