#include "link/VirtualClockPump.h"

void VirtualClockPump::ProcessMessages() {
    ++pumpCount_;
    // Tasks may schedule further tasks; those wait for a later pump unless already due.
    while (!tasks_.empty() && tasks_.begin()->first <= elapsed_) {
        auto task = std::move(tasks_.begin()->second);
        tasks_.erase(tasks_.begin());
        task();
    }
    // Handlers may add or remove handlers while running: walk a snapshot of the ids.
    std::vector<HandlerId> ids;
    ids.reserve(handlers_.size());
    for (const auto& entry : handlers_)
        ids.push_back(entry.first);
    for (HandlerId id : ids) {
        auto it = handlers_.find(id);
        if (it != handlers_.end()) {
            auto handler = it->second;
            handler();
        }
    }
}

VirtualClockPump::HandlerId VirtualClockPump::AddPumpHandler(std::function<void()> handler) {
    HandlerId id = nextId_++;
    handlers_.emplace(id, std::move(handler));
    return id;
}

void VirtualClockPump::RemovePumpHandler(HandlerId id) {
    handlers_.erase(id);
}

void VirtualClockPump::Schedule(uint32_t delayMs, std::function<void()> task) {
    tasks_.emplace(elapsed_ + delayMs, std::move(task));
}
