#include "app/SignalOutputs.h"

#include "app/UpdateReport.h"
#include "platform/ProgramRun.h"

struct SignalOutputs::Port {
    size_t index = 0;
    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queued;
    std::string last; // the last state given or queued
    bool ending = false;
    std::thread thread;
};

SignalOutputs::Signal SignalOutputs::Program(std::string program, uint32_t limitMs) {
    return [program = std::move(program), limitMs](const std::string& port,
                                                   const std::string& state) -> std::string {
        const ProgramResult result = RunProgram(program, {port, state}, limitMs);
        return result.Succeeded() ? std::string() : result.FailureText();
    };
}

SignalOutputs::SignalOutputs(std::vector<std::string> ports, Signal signal,
                             std::function<void(size_t, const std::string&)> failed)
    : signal_(std::move(signal)), failed_(std::move(failed)) {
    for (size_t i = 0; i < ports.size(); ++i) {
        auto port = std::make_unique<Port>();
        port->index = i;
        port->name = ports[i];
        ports_.push_back(std::move(port));
    }
    for (auto& port : ports_)
        port->thread = std::thread([this, raw = port.get()] { RunPort(*raw); });
}

SignalOutputs::~SignalOutputs() {
    for (auto& port : ports_) {
        std::lock_guard<std::mutex> lock(port->mutex);
        port->ending = true;
        port->wake.notify_all();
    }
    for (auto& port : ports_)
        port->thread.join();
}

void SignalOutputs::RunPort(Port& port) {
    for (;;) {
        std::string state;
        {
            std::unique_lock<std::mutex> lock(port.mutex);
            port.wake.wait(lock, [&] { return port.ending || !port.queued.empty(); });
            if (port.queued.empty())
                return;
            state = std::move(port.queued.front());
            port.queued.pop_front();
        }
        const std::string why = signal_(port.name, state);
        if (!why.empty() && failed_)
            failed_(port.index,
                    "信号出力 (" + port.name + " " + state + ") が失敗しました: " + why);
    }
}

void SignalOutputs::Give(size_t index, const char* state) {
    if (index >= ports_.size())
        return;
    Port& port = *ports_[index];
    std::lock_guard<std::mutex> lock(port.mutex);
    // The same state twice shows nothing new (a stop right after a removal).
    if (port.last == state)
        return;
    port.last = state;
    port.queued.emplace_back(state);
    port.wake.notify_all();
}

void SignalOutputs::TileChanged(size_t port, const StationTile& tile) {
    if (tile.step == StationStep::Stopped && port < ports_.size()) {
        // A port that never showed a unit has nothing to put out.
        std::lock_guard<std::mutex> lock(ports_[port]->mutex);
        if (ports_[port]->last.empty())
            return;
    }
    if (tile.step == StationStep::Stopped)
        Give(port, "idle");
}

void SignalOutputs::UnitEnded(size_t port, const StationTile& tile, const UpdateReport& report,
                              const StationCounts& counts) {
    (void)tile;
    (void)counts;
    Give(port, VerdictOf(report) == Verdict::Ng ? "ng" : "ok");
}

void SignalOutputs::UnitStarted(size_t port, const StationTile& tile) {
    (void)tile;
    Give(port, "busy");
}

void SignalOutputs::ModuleRemoved(size_t port) {
    Give(port, "idle");
}
