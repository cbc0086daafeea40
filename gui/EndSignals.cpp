#include "gui/EndSignals.h"

#ifndef _WIN32
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The write end of the pipe the handler wakes the event loop through; -1 without one.
volatile sig_atomic_t wakeFd = -1;

extern "C" void OnEndSignal(int) {
    const int saved = errno;
    const char byte = 1;
    if (wakeFd >= 0) [[maybe_unused]]
        auto written = ::write(wakeFd, &byte, 1);
    errno = saved;
}

} // namespace

EndSignals::EndSignals(std::function<void()> onEnd, QObject* parent)
    : QObject(parent), onEnd_(std::move(onEnd)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    wakeFd = fds[1];
    notifier_ = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this, fd = fds[0]] {
        char bytes[16];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
        if (onEnd_)
            onEnd_();
    });
    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP}) {
        struct sigaction found {};
        if (sigaction(signal, nullptr, &found) == 0 && found.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
    }
}

bool TakeSessionEnd(QWidget&, void*, qintptr*, bool, const std::function<void()>&,
                    const std::function<void()>&) {
    return false;
}

void ReleaseSessionEnd(QWidget&) {}

EndSignals::~EndSignals() {
    // The default actions come back first: no handler writes to a pipe that is gone.
    for (int signal : {SIGTERM, SIGHUP}) {
        struct sigaction found {};
        if (sigaction(signal, nullptr, &found) == 0 && found.sa_handler == OnEndSignal)
            ::signal(signal, SIG_DFL);
    }
    if (notifier_ != nullptr) {
        const int readFd = static_cast<int>(notifier_->socket());
        delete notifier_;
        ::close(readFd);
    }
    if (wakeFd >= 0) {
        ::close(wakeFd);
        wakeFd = -1;
    }
}

#else

#include <QWidget>

#include <windows.h>

EndSignals::EndSignals(std::function<void()> onEnd, QObject* parent)
    : QObject(parent), onEnd_(std::move(onEnd)) {}

EndSignals::~EndSignals() = default;

bool TakeSessionEnd(QWidget& window, void* message, qintptr* result, bool busy,
                    const std::function<void()>& onEnd, const std::function<void()>& finish) {
    (void)window;
    // Only these two messages, with their own window: every other one (a window being
    // made among them) passes untouched.
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_QUERYENDSESSION && busy) {
        ::ShutdownBlockReasonCreate(msg->hwnd, L"ファームウェアを書き込み中です");
        onEnd();
        *result = FALSE;
        return true;
    }
    if (msg->message == WM_ENDSESSION && msg->wParam != FALSE && busy) {
        // The process ends when this returns: the units end and write their records first.
        onEnd();
        finish();
        *result = 0;
        return true;
    }
    return false;
}

void ReleaseSessionEnd(QWidget& window) {
    // Without making a native window where there is none.
    if (const WId id = window.internalWinId(); id != 0)
        ::ShutdownBlockReasonDestroy(reinterpret_cast<HWND>(id));
}

#endif
