/*
 * Carries bytes between a module and a pseudo-terminal from a single loop. Each turn of Run waits
 * for input or the next due time, hands host bytes to the module, follows the host's opening and
 * closing, then lets FlushDue write what is due. Replies wait in outgoing_ by due time, and with
 * an adapter set they pass through adapterHeld_ as well. Open must have succeeded before Run is
 * called.
 */
#include "sim/PtyHost.h"

#include "sim/PtyLineSpeed.h"
#include "sim/SimRecords.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace vx7sim {

PtyHost::PtyHost(SimulatedModule& module, bool pace) : module_(&module), pace_(pace) {
    module_->Attach(this);
}

PtyHost::~PtyHost() {
    if (module_ != nullptr)
        module_->Attach(nullptr);
    if (master_ >= 0)
        ::close(master_);
}

bool PtyHost::Open(std::string& error) {
    // Non-blocking, so that a full terminal shows up as EAGAIN in WriteToHost instead of stalling
    // inside write.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char* name = ::ptsname(master_);
    if (name == nullptr) {
        error = "cannot name the pseudo-terminal";
        return false;
    }
    // Copied, because ptsname may reuse its buffer at the next call.
    slavePath_ = name;
    // Raw bytes both ways until the host sets its own line settings.
    termios settings{};
    // Echo in particular has to be off, or the module's own replies would come back as host input.
    // Failure here is tolerated and Open still succeeds.
    if (::tcgetattr(master_, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::cfsetispeed(&settings, B19200);
        ::cfsetospeed(&settings, B19200);
        ::tcsetattr(master_, TCSANOW, &settings);
    }
    return true;
}

// Counted on the steady clock from construction, so changes to the system time cannot shift due
// times.
uint64_t PtyHost::NowMs() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start_)
                                     .count());
}

uint64_t PtyHost::NowUs() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - start_)
                                     .count());
}

void PtyHost::SendToHost(const std::vector<uint8_t>& bytes, uint64_t dueMs, int baud) {
    SendToHostUs(bytes, dueMs * 1000, baud);
}

// A multimap keeps equal keys in order of insertion, so replies due at the same microsecond leave
// in the order they were sent.
void PtyHost::SendToHostUs(const std::vector<uint8_t>& bytes, uint64_t dueUs, int baud) {
    outgoing_.emplace(dueUs, Outgoing{bytes, baud});
}

int PtyHost::HostSpeed() const {
    return PtyLineSpeed(master_);
}

void PtyHost::FlushDue() {
    const uint64_t now = NowMs();
    const uint64_t nowUs = NowUs();
    while (!outgoing_.empty() && outgoing_.begin()->first <= nowUs) {
        const auto& [bytes, baud] = outgoing_.begin()->second;
        // Read as the bytes leave, not when they were queued: a host that changed speed in between
        // misses them. A speed of 0 on either side matches anything.
        const int hostSpeed = HostSpeed();
        const bool heard = baud == 0 || hostSpeed == 0 || hostSpeed == baud;
        if (hostOpen_ && !heard && module_ != nullptr)
            module_->Records().Note(now, "not heard by the host at " + std::to_string(hostSpeed) +
                                             ": " + HexBytes(bytes));
        if (hostOpen_ && heard) {
            if (adapterLatencyMs == 0) {
                WriteToHost(bytes.data(), bytes.size());
            } else {
                // The timer runs on its own: it next runs out at a multiple of its period.
                const uint64_t period = uint64_t{adapterLatencyMs} * 1000;
                // The time is set only when the buffer was empty; later bytes join without
                // postponing it. With a 16 ms period and the clock at 35000 us, it is (2 + 1) *
                // 16000 = 48000.
                if (adapterHeld_.empty())
                    adapterDueUs_ = (nowUs / period + 1) * period;
                adapterHeld_.insert(adapterHeld_.end(), bytes.begin(), bytes.end());
                // Full packets do not wait for the timer: 150 held bytes go out as 62 and 62, and
                // 26 stay behind.
                for (; adapterHeld_.size() >= kAdapterPacket; adapterHeld_.erase(
                         adapterHeld_.begin(), adapterHeld_.begin() + kAdapterPacket))
                    WriteToHost(adapterHeld_.data(), kAdapterPacket);
            }
        }
        outgoing_.erase(outgoing_.begin());
    }
    if (!adapterHeld_.empty() && adapterDueUs_ <= nowUs) {
        if (hostOpen_)
            WriteToHost(adapterHeld_.data(), adapterHeld_.size());
        adapterHeld_.clear();
    }
}

// Retries every millisecond while the terminal is full, holding up Run meanwhile. Other errors
// drop the rest.
void PtyHost::WriteToHost(const uint8_t* data, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(master_, data + done, count - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno == EAGAIN)
            ::usleep(1000);
        else
            break;
    }
}

void PtyHost::Plug(SimulatedModule* module) {
    if (module_ != nullptr)
        module_->Attach(nullptr);
    outgoing_.clear();
    adapterHeld_.clear();
    // A close seen with the old module must not power-cycle the new one.
    closeCounts_ = false;
    module_ = module;
    if (module_ != nullptr)
        module_->Attach(this);
}

void PtyHost::Run(const volatile bool& stop) {
    while (!stop) {
        if (onTurn)
            onTurn();
        // The longest wait, 50 ms, bounds how late a change of stop is noticed. A due reply or
        // adapter timer shortens it.
        uint64_t timeoutUs = 50000;
        if (!outgoing_.empty()) {
            const uint64_t now = NowUs();
            const uint64_t due = outgoing_.begin()->first;
            timeoutUs = due <= now ? 0 : std::min<uint64_t>(due - now, timeoutUs);
        }
        if (!adapterHeld_.empty()) {
            const uint64_t now = NowUs();
            timeoutUs = adapterDueUs_ <= now ? 0 : std::min(adapterDueUs_ - now, timeoutUs);
        }
        pollfd fd{master_, POLLIN, 0};
        // At most 50,000,000 ns, so the seconds field can stay 0.
        const timespec timeout{0, static_cast<long>(timeoutUs * 1000)};
        int ready = ::ppoll(&fd, 1, &timeout, nullptr);
        if (ready > 0 && (fd.revents & POLLIN) != 0) {
            uint8_t buffer[4096];
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                hostOpen_ = true;
                if (module_ != nullptr)
                    module_->HostBytes(buffer, static_cast<size_t>(n), HostSpeed());
            }
        }
        // Handled after the read, so bytes read in this turn reach the module before HostClosed.
        // The hangup stays signalled while the port is closed and ppoll returns at once, hence the
        // sleep at the end of this branch.
        if (ready > 0 && (fd.revents & POLLHUP) != 0) {
            // Nobody holds the slave end: the host has closed its port.
            if (hostOpen_) {
                hostOpen_ = false;
                outgoing_.clear();
                adapterHeld_.clear();
                closedAt_ = NowMs();
                closeCounts_ = false;
                if (module_ != nullptr) {
                    module_->HostClosed();
                    closeCounts_ = powerCycleOnClose && module_->PowerCycleExpected();
                }
                if (onHostClosed)
                    onHostClosed();
            } else if (closeCounts_ && NowMs() - closedAt_ >= kPowerCycleAfterMs) {
                // Cleared so that one close gives at most one power cycle: closed at 1000 ms, it
                // comes on the first turn from 1500 ms on. The flag is set only with a module
                // present and Plug clears it, so module_ is not null here.
                closeCounts_ = false;
                module_->PowerCycle();
            }
            ::usleep(5000);
        } else if (ready >= 0 && (fd.revents & POLLHUP) == 0) {
            // No hangup means the slave end is held, even by a silent host. Reopening within the
            // 500 ms cancels the pending power cycle.
            hostOpen_ = true;
            closeCounts_ = false;
        }
        // Last in the turn, so a reply already due for the bytes just read leaves without another
        // wait.
        FlushDue();
    }
}

} // namespace vx7sim
