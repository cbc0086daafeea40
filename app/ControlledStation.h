#pragma once

#include "app/StationAssembly.h"
#include "app/StationControl.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Several views told of the same station: the console's, the equipment's, the signals'.
class StationViews : public StationView {
public:
    explicit StationViews(std::vector<StationView*> views) : views_(std::move(views)) {}
    // Only while no station runs on it.
    void Add(StationView* view) { views_.push_back(view); }
    void TileChanged(size_t port, const StationTile& tile) override;
    void UnitEnded(size_t port, const StationTile& tile, const UpdateReport& report,
                   const StationCounts& counts) override;
    void PlaySound(const std::string& name) override;
    void ModuleFound(size_t port, const std::string& romVersion) override;
    void UnitStarted(size_t port, const StationTile& tile) override;
    void StepStarted(size_t port, const std::string& step) override;
    void ModuleRemoved(size_t port) override;
    void RecordsForwarded(size_t backlog, const std::string& away) override;

private:
    std::vector<StationView*> views_;
};

// The station as the equipment drives it: each port a station of its own, started and
// stopped on its own, all of them on one records file and one lot. The lot's choices are
// the equipment's; everything else (settings, image, product configuration, records, the
// serial numbers' pattern) is the front end's and stays as it was given.
class ControlledStation : public StationDriver {
public:
    // base: what every port's station is built from, but its lot's choices and its ports;
    // base.ports names the ports. selection: the lot to start with, if any. view is told of
    // every port, by its place in base.ports.
    ControlledStation(StationInputs base, std::optional<LotSelection> selection, StationView& view);
    ~ControlledStation() override; // every port stopped
    ControlledStation(const ControlledStation&) = delete;
    ControlledStation& operator=(const ControlledStation&) = delete;

    const std::vector<std::string>& Ports() const override { return base_.ports; }
    bool Running(size_t port) const override;
    std::optional<LotSelection> Selection() const override;
    std::string Select(const LotSelection& selection) override;
    std::string Start(const std::vector<size_t>& ports) override;
    void Stop(const std::vector<size_t>& ports) override;
    bool OfferSerial(size_t port, const std::string& number, std::string& refusal) override;
    StationCounts Counts() const override;

    // Told, from a port's thread, of a serial number refused after it was taken (see
    // StationInputs::refusedLater). Set before any port starts.
    void SetSerialRefused(
        std::function<void(size_t port, const std::string& number, const std::string& refusal)>
            refused) {
        refusedLater_ = std::move(refused);
    }
    void StopAll();
    // Over every run so far.
    int UnitsEnded() const;
    int UnitsNg() const;
    int AbandonedRecorded() const;
    bool SetupRefused() const;

private:
    class PortView;
    struct Slot;
    void Retire(Slot& slot); // under mutex_

    StationInputs base_;
    StationView& view_;
    mutable std::mutex mutex_;
    std::optional<LotSelection> selection_;
    std::vector<std::unique_ptr<Slot>> slots_;
    int ended_ = 0;
    int ng_ = 0;
    int abandoned_ = 0;
    bool refused_ = false;
    std::function<void(size_t, const std::string&, const std::string&)> refusedLater_;
};
