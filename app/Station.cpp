#include "app/Station.h"

#include "app/UpdateUnits.h"
#include "paths/Utf8Paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>

const char* StationStepText(StationStep step) {
    switch (step) {
    case StationStep::Stopped:
        return "停止中";
    case StationStep::Waiting:
        return "待機中";
    case StationStep::Writing:
        return "書き込み中";
    case StationStep::PowerCycle:
        return "電源を入れ直してください";
    case StationStep::Remove:
        return "取り外してください";
    case StationStep::NoPort:
        return "ポートがありません";
    }
    return "";
}

std::string YieldText(const StationCounts& counts) {
    if (counts.total == 0)
        return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * counts.ok / counts.total);
    return text;
}

LotTally ReadLotTally(const std::string& recordsPath, const std::string& lot) {
    LotTally tally;
    std::ifstream in(PathFromUtf8(recordsPath), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        // A line cut short or written by hand is skipped, never the end of the count.
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object() || record.value("mode", "") != "station" ||
            record.value("lot", "") != lot)
            continue;
        ++tally.counts.total;
        if (record.value("verdict", "") == "OK" && !record.value("interrupted", false))
            ++tally.counts.ok;
        else
            ++tally.counts.ng;
        if (const auto sequence = record.find("sequence");
            sequence != record.end() && sequence->is_number_integer())
            tally.lastSequence = std::max(tally.lastSequence, sequence->get<int>());
    }
    return tally;
}

StationCounts CountsSince(const StationCounts& counts, const StationCounts& atReset) {
    StationCounts since{counts.total - atReset.total, counts.ok - atReset.ok,
                        counts.ng - atReset.ng};
    // Records removed by hand since the reset: the count starts again from what is there.
    if (since.total < 0 || since.ok < 0 || since.ng < 0)
        return counts;
    return since;
}

std::string StationChoicePath(const std::string& recordsPath) {
    const auto folder = PathFromUtf8(recordsPath).parent_path();
    return Utf8FromPath(folder / "station.json");
}

StationChoice LoadStationChoice(const std::string& path) {
    StationChoice choice;
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object())
        return choice;
    if (const auto ports = json.find("ports"); ports != json.end() && ports->is_array())
        for (const auto& port : *ports)
            if (port.is_string())
                choice.ports.push_back(port.get<std::string>());
    choice.lot = json.value("lot", "");
    if (const auto resets = json.find("resets"); resets != json.end() && resets->is_object())
        for (const auto& [lot, counts] : resets->items())
            if (counts.is_object())
                choice.resets[lot] = {counts.value("total", 0), counts.value("ok", 0),
                                      counts.value("ng", 0)};
    return choice;
}

bool SaveStationChoice(const std::string& path, const StationChoice& choice) {
    nlohmann::json resets = nlohmann::json::object();
    for (const auto& [lot, counts] : choice.resets)
        resets[lot] = {{"total", counts.total}, {"ok", counts.ok}, {"ng", counts.ng}};
    const nlohmann::json json = {{"ports", choice.ports}, {"lot", choice.lot}, {"resets", resets}};
    std::error_code ignored;
    std::filesystem::create_directories(PathFromUtf8(path).parent_path(), ignored);
    std::ofstream out(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
    out << json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return static_cast<bool>(out.flush());
}

// A port's log lines reach the front end only while they say something: the set-up and
// each unit's update, not the looks at an empty port every second.
class GatedLog : public LogSink {
public:
    explicit GatedLog(LogSink* inner) : inner_(inner) {}
    int LineCount() const override { return inner_ != nullptr ? inner_->LineCount() : 0; }
    void Clear() override {
        if (inner_ != nullptr)
            inner_->Clear();
    }
    void AppendLine(const std::string& text) override {
        if (open && inner_ != nullptr)
            inner_->AppendLine(text);
    }
    bool open = true;

private:
    LogSink* inner_;
};

// What a port's thread holds while it runs.
struct Station::PortRun {
    size_t index;
    StoppableClock& clock;
    GatedLog& log;
    MainWindowState* state = nullptr;
    StationTile tile;
};

// The unit's windows, without a window: progress and result go to the tile, the
// power-cycle prompt becomes the station's wait, every other dialog stays unseen.
class Station::PortUi : public UiCallbacks {
public:
    PortUi(Station& station, PortRun& run) : station_(station), run_(run) {}

    void ShowMessage(const std::string&) override {}
    PortDialogAnswer ShowPortDialog(const PortDialogRequest&) override { return {}; }
    void ShowErrorMessage(const std::string&) override {}
    void SetGauge(int percent) override {
        if (percent == run_.tile.percent)
            return;
        run_.tile.percent = percent;
        station_.Show(run_);
    }
    void ShowUpdateResult(bool ok, const std::string& hint) override {
        run_.tile.lastOk = ok;
        run_.tile.resultLine = hint;
    }
    void ShowPowerCyclePrompt(const std::string&, const std::string&, const std::string&) override {
        station_.WaitForPowerCycle(run_);
    }
    void PlaySound(const std::string& name) override { station_.view_.PlaySound(name); }
    bool UpdateConfirmationPending() override { return false; }

private:
    Station& station_;
    PortRun& run_;
};

Station::Station(StationSetup setup, std::vector<StationPort> ports, StationView& view)
    : setup_(std::move(setup)), ports_(std::move(ports)), view_(view) {
    for (size_t i = 0; i < ports_.size(); ++i)
        clicked_.push_back(std::make_unique<std::atomic<bool>>(false));
    const LotTally tally = ReadLotTally(setup_.recordsPath, setup_.lot);
    counts_ = tally.counts;
    lastSequence_ = tally.lastSequence;
}

void Station::Run(const std::atomic<bool>& stop) {
    std::vector<std::thread> threads;
    threads.reserve(ports_.size());
    for (size_t i = 0; i < ports_.size(); ++i)
        threads.emplace_back([this, i, &stop] { RunPort(i, stop); });
    for (auto& thread : threads)
        thread.join();
}

void Station::ClickTile(size_t port) {
    if (port < clicked_.size())
        *clicked_[port] = true;
}

int Station::UnitsEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

int Station::UnitsNg() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ng_;
}

int Station::ReserveUnit() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (setup_.maxUnits > 0 && started_ >= setup_.maxUnits)
        return 0;
    ++started_;
    return ++lastSequence_;
}

bool Station::Finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return setup_.maxUnits > 0 && started_ >= setup_.maxUnits;
}

void Station::CountUnit(PortRun& run, const UpdateReport& report) {
    const bool ok = report.ok && !report.interrupted;
    StationCounts counts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++ended_;
        ++counts_.total;
        ++(ok ? counts_.ok : counts_.ng);
        if (!ok)
            ++ng_;
        counts = counts_;
    }
    run.tile.lastOk = ok;
    run.tile.romAfter = report.romAfter;
    run.tile.advice = report.advice;
    if (report.interrupted)
        run.tile.resultLine = "中断しました";
    view_.UnitEnded(run.index, run.tile, report, counts);
}

void Station::Show(PortRun& run) {
    view_.TileChanged(run.index, run.tile);
}

void Station::Pause(PortRun& run, uint32_t ms) {
    run.clock.ProcessMessages();
    run.clock.Sleep(ms);
    run.clock.ProcessMessages();
}

void Station::RunPort(size_t index, const std::atomic<bool>& stop) {
    const StationPort& port = ports_[index];
    StoppableClock clock(*port.clock, stop);
    GatedLog log(port.log);
    PortRun run{index, clock, log, nullptr, {}};
    run.tile.port = port.name;
    PortUi ui(*this, run);
    try {
        MainWindowState state(MainWindowState::Environment{
            clock, ui, &log, port.makePort(), setup_.productConfigPath, port.portSource});
        run.state = &state;
        state.EnvSettings = setup_.env;
        state.Settings = setup_.settings;
        if (const auto number = ComNumberOfName(port.name))
            state.EnvSettings.Port = *number;
        state.RecordsPath = setup_.recordsPath;
        state.StopRequested = [&stop] { return stop.load(); };
        TFlashWrRXCont& c = *state.FlashWrRXCont();
        state.CopyDisplayFlagsToController();
        c.EnvSettings = state.EnvSettings;
        c.SetDeviceProfile(state.EnvSettings.fCPUType, state.EnvSettings.fROMSize);
        c.Link.CommX1->SetPort(port.name);
        // Nothing is looked for when the update could never run: no image, no values.
        const bool imageOk = setup_.imagePath.empty() || state.WMDropFiles({setup_.imagePath});
        if (!imageOk || !state.UpdatePreconditionsHold()) {
            setupRefused_ = true;
            run.tile.step = StationStep::Stopped;
            run.tile.lastOk = false;
            run.tile.resultLine = "設定を確認してください";
            Show(run);
            return;
        }
        log.open = false;
        while (!stop.load() && !Finished()) {
            if (!RunOneUnit(run))
                break;
        }
    } catch (const UnitInterrupted&) {
        // A stop: a unit that was writing has its interrupted record already.
    }
    run.tile.step = StationStep::Stopped;
    Show(run);
}

bool Station::RunOneUnit(PortRun& run) {
    MainWindowState& state = *run.state;
    TFlashWrRXCont& c = *state.FlashWrRXCont();
    const StationPort& port = ports_[run.index];
    if (port.portSource) {
        const auto present = port.portSource();
        const bool here = std::any_of(present.begin(), present.end(),
                                      [&](const COMPPORT_NMAE& p) { return p.Name == port.name; });
        if (!here) {
            if (run.tile.step != StationStep::NoPort) {
                run.tile.step = StationStep::NoPort;
                Show(run);
            }
            Pause(run, kWaitingPollMs);
            return true;
        }
    }
    if (run.tile.step != StationStep::Waiting) {
        run.tile.step = StationStep::Waiting;
        Show(run);
    }
    UnitStart start;
    start.port = port.name;
    state.StartUnit(start);
    if (!c.ReaderReady) {
        c.ClosePort(); // the port is free between looks
        Pause(run, kWaitingPollMs);
        return true;
    }
    const int foundSpeed = c.Link.CommX1->BaudRate();
    const int sequence = ReserveUnit();
    if (sequence == 0)
        return false;
    state.ReportStation = {setup_.lot, setup_.station, sequence, "station"};
    run.tile.step = StationStep::Writing;
    run.tile.sequence = sequence;
    run.tile.percent = 0;
    run.tile.romBefore = c.Reader.RomVersionText;
    run.tile.romAfter.clear();
    run.tile.seconds = 0;
    *clicked_[run.index] = false;
    Show(run);
    run.log.open = true;
    const uint32_t started = run.clock.GetTickCount();
    auto unitEnded = [&] {
        run.tile.seconds = (run.clock.GetTickCount() - started) / 1000.0;
        CountUnit(run, state.Report);
    };
    auto recorded = [&] {
        return state.Report.station.sequence == sequence && !state.Report.endedUtc.empty();
    };
    try {
        state.TB_WriteClick();
    } catch (const UnitInterrupted&) {
        c.ClosePort();
        if (recorded())
            unitEnded();
        throw;
    } catch (const std::exception& error) {
        // Anything else that escapes the sequence ends this unit as NG, recorded; the
        // other ports go on.
        c.ClosePort();
        state.RecordUnitError(std::string("内部エラー: ") + error.what());
        run.tile.resultLine = "内部エラー";
    }
    run.log.open = false;
    if (!recorded())
        return false; // refused before it began: nothing to count, nothing to retry
    unitEnded();
    if (Finished())
        return false;
    run.tile.step = StationStep::Remove;
    Show(run);
    c.Link.CommX1->SetBaudRate(foundSpeed);
    WaitForRemoval(run);
    return true;
}

void Station::WaitForPowerCycle(PortRun& run) {
    TFlashWrRXCont& c = *run.state->FlashWrRXCont();
    // After a failed step the unit is NG whatever the restore does, and a module that
    // failed or was pulled may never answer again: the station does not wait for it.
    const auto& steps = run.state->Report.steps;
    if (std::any_of(steps.begin(), steps.end(), [](const auto& step) { return !step.ok; }))
        return;
    std::atomic<bool>& clicked = *clicked_[run.index];
    run.tile.step = StationStep::PowerCycle;
    Show(run);
    const auto port = static_cast<uint8_t>(TSerialLink::PortNumberOfName(c.Link.CommX1->Port()));
    // The reader speaks at the update's speed until its own is restored behind this wait.
    c.Link.CommX1->SetBaudRate(MainWindowState::kUpdateSpeed);
    bool sawSilence = false;
    // The port stays closed a moment first, as for the single window's prompt.
    Pause(run, kProbeIntervalMs);
    while (!clicked.load()) {
        const bool answered =
            (c.Link.CommX1->Connected() || c.OpenPort(port)) && c.Reader.ReadModelName(false);
        c.Link.RxClear();
        if (!answered)
            sawSilence = true;
        else if (sawSilence)
            break;
        Pause(run, kProbeIntervalMs);
    }
    clicked = false;
    c.ClosePort();
    run.tile.step = StationStep::Writing;
    Show(run);
}

void Station::WaitForRemoval(PortRun& run) {
    TFlashWrRXCont& c = *run.state->FlashWrRXCont();
    const auto port = static_cast<uint8_t>(TSerialLink::PortNumberOfName(c.Link.CommX1->Port()));
    // Removed once it has not answered for a while. An operator who swaps modules quickly
    // is seen too: after a silence, a module that answers with another ROM version than
    // the one just written is the next one. After NG only the silence counts, so that a
    // module with a flaky line is never taken for a new one and updated again.
    const bool updated = run.tile.lastOk.value_or(false) && !run.tile.romAfter.empty();
    std::optional<uint32_t> silentSince;
    bool sawSilence = false;
    for (;;) {
        const uint32_t asked = run.clock.GetTickCount();
        const bool answered =
            (c.Link.CommX1->Connected() || c.OpenPort(port)) && c.Reader.ReadRomVersion(false);
        c.Link.RxClear();
        if (answered) {
            if (sawSilence && updated && c.Reader.RomVersionText != run.tile.romAfter)
                break;
            silentSince.reset();
        } else {
            sawSilence = true;
            if (!silentSince)
                silentSince = asked;
        }
        if (silentSince && run.clock.GetTickCount() - *silentSince >= kRemovedAfterMs)
            break;
        Pause(run, kProbeIntervalMs);
    }
    c.ClosePort();
}
