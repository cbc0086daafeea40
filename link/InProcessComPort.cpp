/*
 * Simulates a serial line in virtual time. Write hands the host's bytes straight to the attached
 * peer, whose answers queue in pending_ with a due time. Each pump of the clock runs Deliver,
 * which moves due bytes to readable_ and raises OnRxChar, whose handler fetches them with Read.
 * Bytes sent at a speed other than the line's are dropped on arrival.
 */
#include "link/InProcessComPort.h"

#include <algorithm>

InProcessComPort::InProcessComPort(VirtualClockPump& clock) : clock_(clock) {
    // The handler captures this, so the destructor removes it by its id; the clock must outlive
    // the port.
    handler_ = clock_.AddPumpHandler([this] { Deliver(); });
}

InProcessComPort::~InProcessComPort() {
    clock_.RemovePumpHandler(handler_);
}

void InProcessComPort::AttachDevice(const std::string& portName, SerialPeer* peer) {
    // The peer is not owned. An open port keeps the peer it was opened with until it is opened
    // again.
    devices_[portName] = peer;
}

void InProcessComPort::DetachDevice(const std::string& portName) {
    auto it = devices_.find(portName);
    if (it == devices_.end())
        return;
    if (open_ && Port() == portName) {
        // The device vanished under an open port: it stays "open" but nothing answers.
        peer_ = nullptr;
        pending_.clear();
    }
    devices_.erase(it);
}

void InProcessComPort::Open() {
    if (open_)
        return;
    // Each forced failure uses up one count, even for an unknown port name: with 2, two opens
    // throw and the third goes on.
    if (failOpenCount > 0) {
        --failOpenCount;
        throw EComPort("Unable to open " + Port(), failOpenCause, "/dev/sim-" + Port(), "dialout");
    }
    auto it = devices_.find(Port());
    if (it == devices_.end())
        throw EComPort("No such port " + Port());
    ++openCount;
    openTimes.push_back(clock_.Elapsed());
    open_ = true;
    lineSpeed_ = BaudRate();
    peer_ = it->second;
    pending_.clear();
    readable_.clear();
    // Called last, because the peer may answer at once: SendToHost ignores a closed port, and
    // clearing the queues later would lose the answer.
    if (peer_ != nullptr)
        peer_->OnHostOpened(*this);
}

void InProcessComPort::Close() {
    if (!open_)
        return;
    if (failClose)
        throw EComPort("Unable to close " + Port());
    open_ = false;
    pending_.clear();
    readable_.clear();
    // The peer is told only after the port counts as closed, so anything it sends from the
    // callback is dropped.
    SerialPeer* peer = peer_;
    peer_ = nullptr;
    if (peer != nullptr)
        peer->OnHostClosed(*this);
}

int InProcessComPort::Write(const uint8_t* data, int count) {
    if (!open_)
        throw EComPort("Port not open");
    ++writeCount;
    // A failing write uses up its number but is not recorded in writes; with 3, the third write
    // throws and the fourth works.
    if (failWriteNumber == writeCount)
        throw EComPort("Write failed on " + Port());
    writes.emplace_back(data, data + count);
    writeTimes.push_back(clock_.Elapsed());
    if (peer_ != nullptr)
        peer_->OnHostBytes(*this, data, static_cast<size_t>(count), CurrentLineSettings());
    if (afterWrite)
        afterWrite(std::vector<uint8_t>(data, data + count));
    return count;
}

int InProcessComPort::Read(uint8_t* data, int count) {
    int taken = 0;
    while (taken < count && !readable_.empty()) {
        data[taken++] = readable_.front();
        readable_.pop_front();
    }
    return taken;
}

void InProcessComPort::ApplyLineSettings() {
    if (failLineSettings || (fastestSpeed > 0 && BaudRate() > fastestSpeed))
        throw EComPort("Unable to set the line of " + Port());
    // What arrived before the change was received at the old speed.
    HearArrived();
    // Reached only when nothing was thrown above, so a refused change leaves the line at its old
    // speed.
    lineSpeed_ = BaudRate();
    speedChanges.push_back({clock_.Elapsed(), BaudRate()});
}

void InProcessComPort::SetRTS(bool on) {
    SetModemLine(rts, on);
}

void InProcessComPort::SetDTR(bool on) {
    SetModemLine(dtr, on);
}

void InProcessComPort::SetModemLine(bool& line, bool on) {
    if (!open_)
        throw EComPort("Port not open");
    line = on;
    if (peer_ != nullptr)
        peer_->OnModemLines(*this, rts, dtr);
}

void InProcessComPort::SendToHost(const std::vector<uint8_t>& data, uint32_t delayMs, int baud) {
    if (!open_)
        return;
    // At time 100, bytes sent with delay 50 are due at 150; more sent then with delay 10 would be
    // due at 110 and are moved to 150.
    uint64_t due = clock_.Elapsed() + delayMs;
    // A line delivers in order: a byte is never due before the one sent ahead of it.
    if (!pending_.empty())
        due = std::max(due, pending_.back().due);
    for (uint8_t byte : data)
        pending_.push_back({due, byte, baud});
}

void InProcessComPort::RaiseLineError(unsigned errors) {
    pendingErrors_ |= errors;
}

LineSettings InProcessComPort::CurrentLineSettings() const {
    return {BaudRate(), Parity(), FlowControl()};
}

std::vector<uint8_t> InProcessComPort::AllWritten() const {
    std::vector<uint8_t> all;
    for (const auto& w : writes)
        all.insert(all.end(), w.begin(), w.end());
    return all;
}

void InProcessComPort::Deliver() {
    if (pendingErrors_ != 0) {
        // Cleared before the call, so an error raised inside the handler is kept for the next
        // pump.
        unsigned errors = pendingErrors_;
        pendingErrors_ = 0;
        if (OnError)
            OnError(errors);
    }
    if (!open_)
        return;
    HearArrived();
    size_t moved = 0;
    // With maxChunk 4 and ten bytes due, three pumps deliver 4, 4 and 2.
    while (!pending_.empty() && pending_.front().due <= clock_.Elapsed() &&
           (maxChunk == 0 || moved < maxChunk)) {
        readable_.push_back(pending_.front().byte);
        pending_.pop_front();
        ++moved;
    }
    // Announces all unread bytes, including those left from earlier events, not just the ones
    // moved now.
    if (moved > 0 && OnRxChar)
        OnRxChar(static_cast<int>(readable_.size()));
}

void InProcessComPort::HearArrived() {
    // Pending bytes are in the order of their due times.
    constexpr int kUnheard = -1;
    bool lost = false;
    for (Pending& p : pending_) {
        if (p.due > clock_.Elapsed())
            break;
        if (p.baud != 0) {
            lost = lost || p.baud != lineSpeed_;
            // On a 9600 line, a byte sent at 9600 becomes 0, so a later speed change cannot lose
            // it; one sent at 19200 is marked and erased below.
            p.baud = p.baud == lineSpeed_ ? 0 : kUnheard;
        }
    }
    if (lost)
        unheardBytes +=
            std::erase_if(pending_, [](const Pending& p) { return p.baud == kUnheard; });
}
