/*
 * Runs a station of its own for each port, so the equipment can start and stop ports singly while
 * all share one lot. Start builds an assembly in the port's Slot and runs it on a thread; Retire
 * joins that thread and moves the run's counts into the totals. What a station tells passes
 * through its slot's PortView, which puts in the real port, to the common view, and a StationViews
 * can hand it on to several. mutex_ guards selection, assemblies and totals, while the stop and
 * running flags are atomic and need no lock.
 */
#include "app/ControlledStation.h"

#include "app/StationStore.h"

// Like the other forwarders, calls the views in the order they were added, on the caller's thread
// and without a lock. When several ports run, their threads may be in here together, so each view
// must bear that.
void StationViews::TileChanged(size_t port, const StationTile& tile) {
    for (StationView* view : views_)
        view->TileChanged(port, tile);
}

void StationViews::UnitEnded(size_t port, const StationTile& tile, const UpdateReport& report,
                             const StationCounts& counts) {
    for (StationView* view : views_)
        view->UnitEnded(port, tile, report, counts);
}

void StationViews::PlaySound(const std::string& name) {
    for (StationView* view : views_)
        view->PlaySound(name);
}

void StationViews::ModuleFound(size_t port, const std::string& romVersion) {
    for (StationView* view : views_)
        view->ModuleFound(port, romVersion);
}

void StationViews::UnitStarted(size_t port, const StationTile& tile) {
    for (StationView* view : views_)
        view->UnitStarted(port, tile);
}

void StationViews::StepStarted(size_t port, const std::string& step) {
    for (StationView* view : views_)
        view->StepStarted(port, step);
}

void StationViews::ModuleRemoved(size_t port) {
    for (StationView* view : views_)
        view->ModuleRemoved(port);
}

void StationViews::RecordsForwarded(size_t backlog, const std::string& away) {
    for (StationView* view : views_)
        view->RecordsForwarded(backlog, away);
}

// A one-port station's view: what it tells of its port 0 is the whole station's port.
class ControlledStation::PortView : public StationView {
public:
    PortView(StationView& inner, size_t port) : inner_(inner), port_(port) {}
    // The port given is dropped, as a one-port station knows only its port 0: for the third port,
    // its 0 goes on as 2.
    void TileChanged(size_t, const StationTile& tile) override { inner_.TileChanged(port_, tile); }
    void UnitEnded(size_t, const StationTile& tile, const UpdateReport& report,
                   const StationCounts& counts) override {
        inner_.UnitEnded(port_, tile, report, counts);
    }
    // A sound belongs to no port and passes unchanged, as does RecordsForwarded.
    void PlaySound(const std::string& name) override { inner_.PlaySound(name); }
    void ModuleFound(size_t, const std::string& romVersion) override {
        inner_.ModuleFound(port_, romVersion);
    }
    void UnitStarted(size_t, const StationTile& tile) override { inner_.UnitStarted(port_, tile); }
    void StepStarted(size_t, const std::string& step) override { inner_.StepStarted(port_, step); }
    void ModuleRemoved(size_t) override { inner_.ModuleRemoved(port_); }
    void RecordsForwarded(size_t backlog, const std::string& away) override {
        inner_.RecordsForwarded(backlog, away);
    }

private:
    StationView& inner_;
    size_t port_;
};

// Held by pointer in slots_, since the running thread and the assembly keep references into it and
// its atomics cannot be moved. view stands before assembly so that it is destroyed after the
// station that reports to it.
struct ControlledStation::Slot {
    Slot(StationView& inner, size_t port) : view(inner, port) {}
    PortView view;
    std::unique_ptr<StationAssembly> assembly;
    std::thread thread;
    std::atomic<bool> stop{false};
    // Cleared by the port's thread when Run returns. The assembly stays until Retire, so a run
    // that ended by itself can still be counted.
    std::atomic<bool> running{false};
};

ControlledStation::ControlledStation(StationInputs base, std::optional<LotSelection> selection,
                                     StationView& view)
    : base_(std::move(base)), view_(view), selection_(std::move(selection)) {
    // Goes by base_, as the parameter has been moved from. slots_ does not change after this,
    // which lets Running read it without the lock.
    for (size_t i = 0; i < base_.ports.size(); ++i)
        slots_.push_back(std::make_unique<Slot>(view_, i));
}

// The threads must be joined while the slots and mutex_ still exist.
ControlledStation::~ControlledStation() {
    StopAll();
}

// Takes no lock, so it answers even while Stop holds mutex_ and waits for a thread. A port beyond
// the list is simply not running, whereas Start, Stop and OfferSerial throw for one.
bool ControlledStation::Running(size_t port) const {
    return port < slots_.size() && slots_[port]->running.load();
}

std::optional<LotSelection> ControlledStation::Selection() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return selection_;
}

// Gives back empty text on success, or why not; a refused choice leaves the earlier one in place.
// No port may run, because a running station was built with the old lot and would go on recording
// under it.
std::string ControlledStation::Select(const LotSelection& selection) {
    LotSelection chosen = selection;
    chosen.lot = TrimmedLot(chosen.lot);
    StationSetup setup;
    setup.lot = chosen.lot;
    setup.expectedVersion = chosen.version;
    if (std::string problem = StationSetupProblem(setup); !problem.empty())
        return problem;
    // Held over both the check and the change: Start takes the same lock, so no port can begin in
    // between.
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i]->running.load())
            return base_.ports[i] + " runs";
    selection_ = chosen;
    return {};
}

// Joins first, so that the counts are final and the station is out of use when its assembly goes.
// This waits for Run to return, so the caller must have set stop or seen running false.
void ControlledStation::Retire(Slot& slot) {
    if (slot.thread.joinable())
        slot.thread.join();
    // Never started, or retired before: there is nothing to add, so stopping a port twice does no
    // harm.
    if (!slot.assembly)
        return;
    Station& station = slot.assembly->Get();
    // Added and then reset under one lock, so each run counts once: with 5 in ended_ and 3 in the
    // station, UnitsEnded gives 8 before and after.
    ended_ += station.UnitsEnded();
    ng_ += station.UnitsNg();
    abandoned_ += station.AbandonedRecorded();
    refused_ = refused_ || station.SetupRefused();
    slot.assembly.reset();
}

// Ports already running are left as they are, and only a missing lot gives a refusal.
std::string ControlledStation::Start(const std::vector<size_t>& ports) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!selection_)
        return "no lot selected";
    for (size_t port : ports) {
        Slot& slot = *slots_.at(port);
        if (slot.running.load())
            continue;
        // A run that ended by itself still has its thread and its counts here. Both must be dealt
        // with first: assigning over an unjoined thread ends the program.
        Retire(slot);
        StationInputs inputs = base_;
        inputs.ports = {base_.ports[port]};
        // There may be fewer logs than ports; with one log for three ports, the second and third
        // get null.
        inputs.logs = {port < base_.logs.size() ? base_.logs[port] : nullptr};
        inputs.setup.lot = selection_->lot;
        inputs.setup.expectedVersion = selection_->version;
        inputs.setup.rewriteCurrent = selection_->rewriteCurrent;
        inputs.setup.maxUnits = 0;
        if (selection_->serials) {
            // The pattern comes from the front end and the leave to repeat from the lot. A lot
            // without serials gets none, even where the front end gave a pattern.
            SerialNumbers::Options options = base_.serials.value_or(SerialNumbers::Options{});
            options.repeat = selection_->serialRepeat;
            inputs.serials = options;
            if (refusedLater_)
                inputs.refusedLater = [this, port](const std::string& number,
                                                   const std::string& refusal) {
                    refusedLater_(port, number, refusal);
                };
        } else {
            inputs.serials.reset();
        }
        slot.assembly = std::make_unique<StationAssembly>(std::move(inputs), slot.view);
        // Both flags are set before the thread exists. A stop left over from the last run would
        // end this one at once, and setting running afterwards could overwrite the false of a run
        // that had already ended.
        slot.stop = false;
        slot.running = true;
        Slot* running = &slot;
        slot.thread = std::thread([running] {
            running->assembly->Get().Run(running->stop);
            running->running = false;
        });
    }
    return {};
}

// Every port is told to stop before the first is waited for, so they wind down together: three
// ports needing 10 seconds each take about 10, not 30. mutex_ is held throughout, so nothing a
// station calls on its own thread may wait for a member that locks it.
void ControlledStation::Stop(const std::vector<size_t>& ports) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t port : ports)
        slots_.at(port)->stop = true;
    for (size_t port : ports)
        Retire(*slots_.at(port));
}

void ControlledStation::StopAll() {
    std::vector<size_t> all;
    for (size_t i = 0; i < slots_.size(); ++i)
        all.push_back(i);
    Stop(all);
}

bool ControlledStation::OfferSerial(size_t port, const std::string& number, std::string& refusal) {
    // The lock keeps the assembly from being retired while the number is offered.
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = *slots_.at(port);
    if (!slot.assembly || !slot.assembly->Serials()) {
        refusal = "no serial numbers";
        return false;
    }
    return slot.assembly->Serials()->Offer(number, refusal);
}

// Read from the records file for the selected lot, not from the totals kept here, which run on
// across changes of lot.
StationCounts ControlledStation::Counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!selection_)
        return {};
    return ReadLotTally(base_.setup.recordsPath, selection_->lot).counts;
}

// Adds the retired runs to the assemblies still present, running or ended: 5 retired with 2 and 1
// on two ports make 8. UnitsNg and AbandonedRecorded work the same way.
int ControlledStation::UnitsEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int ended = ended_;
    for (const auto& slot : slots_)
        if (slot->assembly)
            ended += slot->assembly->Get().UnitsEnded();
    return ended;
}

int ControlledStation::UnitsNg() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int ng = ng_;
    for (const auto& slot : slots_)
        if (slot->assembly)
            ng += slot->assembly->Get().UnitsNg();
    return ng;
}

int ControlledStation::AbandonedRecorded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int abandoned = abandoned_;
    for (const auto& slot : slots_)
        if (slot->assembly)
            abandoned += slot->assembly->Get().AbandonedRecorded();
    return abandoned;
}

// One refusal in any run is enough, and it stays: Retire carries it into refused_.
bool ControlledStation::SetupRefused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    bool refused = refused_;
    for (const auto& slot : slots_)
        if (slot->assembly)
            refused = refused || slot->assembly->Get().SetupRefused();
    return refused;
}
