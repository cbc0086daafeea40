/*
 * Links the equipment to the station's control over TCP or a serial line. ParseControlPlace turns
 * the option's text into a place, ReadControlToken fetches the secret, and ControlChannel::Open
 * starts the threads: one for each connection, and for TCP one more that accepts them. A
 * connection's thread hands what it reads to StationControl and writes back what that has queued.
 * The threads watch stop_, which the destructor sets before it joins them; served_ is guarded by
 * mutex_.
 */
#include "app/ControlChannel.h"

#include "link/PortNames.h"
#include "paths/Utf8Paths.h"
#include "platform/ControlLink.h"

#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// How long a connection's thread waits for bytes before it looks for what is to be sent.
constexpr uint32_t kServePollMs = 50;
// A far end that takes nothing for this long is let go.
constexpr uint32_t kWriteLimitMs = 5000;

// At most five digits and nothing else, so stol can neither throw nor overflow: "+80" fails the
// digit test and "65536" the range. On failure port is left alone.
bool ToPort(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long value = std::stol(text);
    if (value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

// A serial line counts as local whatever its device; for TCP the address decides.
bool ControlPlace::Loopback() const {
    return !tcp || IsLoopbackAddress(address);
}

std::string ControlPlace::Text() const {
    if (tcp)
        return "tcp:" + address + ":" + std::to_string(port);
    return device + "@" + std::to_string(bitsPerSecond);
}

// The place is reset first, so after a failure it may be partly filled and is not to be used.
bool ParseControlPlace(const std::string& text, const std::string& portsDirectory,
                       ControlPlace& place, std::string& error) {
    place = ControlPlace{};
    if (text.rfind("tcp:", 0) == 0) {
        place.tcp = true;
        const std::string rest = text.substr(4);
        // The last colon divides address from port, which leaves the colons of an IPv6 address
        // whole: "[::1]:5000" gives "[::1]" and 5000. With no colon all of it is the port and the
        // default address stays; "tcp::5000" is refused for its empty address.
        const size_t colon = rest.rfind(':');
        std::string portText = rest;
        if (colon != std::string::npos) {
            place.address = rest.substr(0, colon);
            portText = rest.substr(colon + 1);
        }
        if (!ToPort(portText, place.port) || place.address.empty()) {
            error = "--control tcp: takes [ADDRESS:]PORT, not " + rest;
            return false;
        }
        return true;
    }
    std::string device = text;
    // The last @ is taken, so a device path may hold one itself. Seven digits at most keep the
    // speed within an int for stoi.
    if (const size_t at = text.rfind('@'); at != std::string::npos) {
        device = text.substr(0, at);
        const std::string speed = text.substr(at + 1);
        if (speed.empty() || speed.find_first_not_of("0123456789") != std::string::npos ||
            speed.size() > 7) {
            error = "--control " + text + ": the speed after @ is a number of bit/s";
            return false;
        }
        place.bitsPerSecond = std::stoi(speed);
    }
    if (device.empty()) {
        error = "--control takes tcp:[ADDRESS:]PORT, COMn or a device";
        return false;
    }
#ifndef _WIN32
    // Off Windows a COM name is only a label and must be resolved to a device; other names pass
    // through unchanged.
    if (ComNumberOfName(device)) {
        const std::string resolved = ResolvePortDevice(device, portsDirectory);
        if (resolved.empty()) {
            error = "--control " + device + " is not a known port";
            return false;
        }
        device = resolved;
    }
#else
    (void)portsDirectory;
#endif
    place.device = device;
    return true;
}

bool ReadControlToken(const std::string& path, std::string& token, std::string& error) {
#ifndef _WIN32
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        error = path + ": cannot be read";
        return false;
    }
    // A secret that others can read is no secret: the station refuses it.
    if ((status.st_mode & 077) != 0) {
        error = path + ": others can read it (chmod 600)";
        return false;
    }
    // Mode 0600 alone is not enough, since a file of another user can be read and replaced by that
    // user.
    if (status.st_uid != ::geteuid()) {
        error = path + ": it is not this user's file";
        return false;
    }
#endif
    std::ifstream file(PathFromUtf8(path), std::ios::binary);
    if (!file) {
        error = path + ": cannot be read";
        return false;
    }
    std::getline(file, token);
    // The file is read as binary, so a line ended with CR LF keeps its CR. Blanks at the front
    // stay part of the token.
    while (!token.empty() && (token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    if (token.empty()) {
        error = path + ": holds no token";
        return false;
    }
    return true;
}

// control is kept by reference and used from every connection's thread, so it must outlive the
// channel.
ControlChannel::ControlChannel(ControlPlace place, StationControl& control)
    : place_(std::move(place)), control_(control) {}

// The acceptor is joined before the lock is taken, because AcceptLoop takes mutex_ itself; after
// that nothing adds to served_. Serve never takes mutex_, so joining its threads under the lock
// cannot block them.
ControlChannel::~ControlChannel() {
    stop_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Served& served : served_)
        if (served.thread.joinable())
            served.thread.join();
}

// To be called once for a channel: giving acceptor_ a new thread while it still has one ends the
// program.
bool ControlChannel::Open(std::string& error) {
    if (!place_.tcp) {
        auto line = OpenControlLine(place_.device, place_.bitsPerSecond, error);
        if (!line)
            return false;
        address_ = place_.Text();
        std::lock_guard<std::mutex> lock(mutex_);
        Served& served = served_.emplace_back();
        // Peer is asked before release() empties the pointer. Serve then owns the stream and
        // closes it when it returns.
        const StationControl::Connection id = control_.Open(line->Peer());
        served.thread =
            std::thread([this, stream = line.release(), id, done = &served.done]() mutable {
                Serve(std::unique_ptr<ControlStream>(stream), id, true, done);
            });
        return true;
    }
    listener_ = ListenTcp(place_.address, place_.port, error);
    if (!listener_)
        return false;
    address_ = "tcp:" + listener_->Address();
    // Started last, since the loop uses listener_ without a lock.
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void ControlChannel::AcceptLoop() {
    while (!stop_.load()) {
        // The wait has a limit so that stop_ is noticed, and it is done before the lock is taken.
        auto stream = listener_->Accept(200);
        std::lock_guard<std::mutex> lock(mutex_);
        // Connections that have ended leave no thread behind.
        for (auto it = served_.begin(); it != served_.end();) {
            // The join is short, as done is the last thing a thread sets. It must come before the
            // erase: destroying a thread not yet joined ends the program.
            if (it->done.load()) {
                it->thread.join();
                it = served_.erase(it);
            } else {
                ++it;
            }
        }
        if (!stream)
            continue;
        Served& served = served_.emplace_back();
        // Opened here, in the order the connections came: the first one controls.
        const StationControl::Connection id = control_.Open(stream->Peer());
        // The pointer to done stays good while other entries come and go because served_ is a
        // list; a vector would move them.
        served.thread =
            std::thread([this, raw = stream.release(), id, done = &served.done]() mutable {
                Serve(std::unique_ptr<ControlStream>(raw), id, false, done);
            });
    }
}

// Reading comes before TakeOutput, so an answer to what just arrived leaves in the same round.
void ControlChannel::Serve(std::unique_ptr<ControlStream> stream, StationControl::Connection id,
                           bool line, std::atomic<bool>* done) {
    char buffer[4096];
    while (!stop_.load()) {
        const long got = stream->Read(buffer, sizeof buffer, kServePollMs);
        if (got < 0)
            break;
        if (got > 0)
            control_.Receive(id, buffer, static_cast<size_t>(got));
        const std::string output = control_.TakeOutput(id);
        // A serial line has nobody to let go: what its far end did not take is dropped.
        if (!output.empty() && !stream->Write(output, kWriteLimitMs) && !line)
            break;
        // Asked only after the write, so the last words to a connection being closed still go out.
        if (!line && control_.Closing(id))
            break;
    }
    // done must stay the last step: once it is set, AcceptLoop may join this thread and erase the
    // entry that holds the flag.
    control_.Close(id);
    *done = true;
}
