#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;
class QWidget;

// The session ending under the window: SIGTERM and SIGHUP (logout, a service manager, the
// terminal that started it closing) call onEnd inside the event loop, once for each signal,
// instead of killing the program half way through a write. A signal the program was started
// to ignore (nohup) stays ignored. On Windows the session's end comes as window messages,
// and nothing is installed here.
class EndSignals : public QObject {
public:
    explicit EndSignals(std::function<void()> onEnd, QObject* parent = nullptr);
    ~EndSignals() override;
    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;

private:
    std::function<void()> onEnd_;
    QSocketNotifier* notifier_ = nullptr;
};

// Windows asks whether the session may end (WM_QUERYENDSESSION): while busy the answer is no,
// with "ファームウェアを書き込み中です" shown by the system, and onEnd starts ending what runs.
// When the session ends all the same (WM_ENDSESSION), onEnd runs and finish waits until every
// record is written. True when the message was taken.
bool TakeSessionEnd(QWidget& window, void* message, qintptr* result, bool busy,
                    const std::function<void()>& onEnd, const std::function<void()>& finish);
// Lets the session end again once what ran has ended. Elsewhere both do nothing.
void ReleaseSessionEnd(QWidget& window);
