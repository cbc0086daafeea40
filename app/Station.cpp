#include "app/Station.h"
#include "app/JsonFile.h"

#include "app/PortLock.h"
#include "app/RecordsForwarder.h"
#include "app/UpdateUnits.h"
#include "paths/Utf8Paths.h"
#include "platform/SystemClockPump.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>
#include <type_traits>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const char* const kNoPowerCycle = "電源の入れ直しが確認できません";
const char* const kPowerNotSwitched = "電源を切り替えられません";
// The station's own advice after NG: the other ports go on, nothing is to be ended.
const std::vector<std::string> kStationNgAdvice = {
    "モジュールを取り外し、接続と状態を確認してから取り付け直してください。"};
const std::vector<std::string> kSwapAdvice = {
    "電源の入れ直しの間にモジュールが替わりました。",
    "書き込んだモジュールは通信速度が戻っていません。取り付け直して確認してください。"};
const std::vector<std::string> kNoPowerCycleAdvice = {
    std::string(kNoPowerCycle) + "。モジュールを取り外し、もう一度取り付けてください。",
    "R/Wの通信速度は 19200bps のままです。取り付け直すと元の速度に戻します。"};
const std::vector<std::string> kSilentAfterCycleAdvice = {
    "電源の入れ直しの後、R/Wが応答しません。" + kStationNgAdvice.front()};
// The speeds a reader is looked for at.
constexpr std::array<int, 4> kDiscoverySpeeds = {19200, 38400, 115200, 9600};
// A model-name answer takes under 30 ms even at 9600.
constexpr uint32_t kQuickAnswerMs = 200;
// The reader's speed codes sit in bits 7 and 6 of its operation-mode flags: a mark in
// its working values (never stored) that only a power cycle clears.
constexpr uint8_t kMarkBit = 0x40;

// What tells one module from another without changing it: a digest of its factory data,
// which the reader measured for itself and no update touches. Empty when it cannot be read
// (the port open at the reader's speed).
std::string ReadModuleId(TFlashWrRXCont& c) {
    std::array<uint8_t, 2 * TReaderProtocol::kEepromImageWords> data{};
    for (int attempt = 0; attempt < 2; ++attempt) {
        c.ClearInput();
        if (c.PortOpen() &&
            c.Reader().ReadEeprom(0xFE, 1, TReaderProtocol::kEepromImageWords, data.data()))
            return ModuleIdOfFactoryData(data.data(), data.size());
    }
    return {};
}

// Whether the port is among those present now (always, without a list).
bool IsPresent(const StationPort& port) {
    if (!port.portSource)
        return true;
    const auto present = port.portSource();
    return std::any_of(present.begin(), present.end(),
                       [&](const COMPPORT_NMAE& p) { return p.Name == port.name; });
}

std::string ProcessText() {
#ifdef _WIN32
    const int id = _getpid();
#else
    const int id = static_cast<int>(::getpid());
#endif
    return "pid " + std::to_string(id) + " (" + HostName() + ")";
}

} // namespace

std::string ModuleIdOfFactoryData(const uint8_t* data, size_t size) {
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 1099511628211ull;
    }
    char text[32];
    std::snprintf(text, sizeof text, "factory:%016llx", static_cast<unsigned long long>(hash));
    return text;
}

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
    case StationStep::NotRecorded:
        return "記録できません";
    case StationStep::PortInUse:
        return "他のステーションが使用中";
    case StationStep::SerialWanted:
        return "製造番号を読んでください";
    }
    return "";
}

const char* StationStepText(const StationTile& tile) {
    if (tile.step == StationStep::PowerCycle && tile.powerSwitched)
        return "電源を切り替えています";
    return StationStepText(tile.step);
}

StationCounts CountsSince(const StationCounts& counts, const StationCounts& atReset) {
    StationCounts since{counts.total - atReset.total, counts.ok - atReset.ok,
                        counts.ng - atReset.ng, counts.skipped - atReset.skipped};
    // Records removed by hand since the reset: the count starts again from what is there.
    if (since.total < 0 || since.ok < 0 || since.ng < 0 || since.skipped < 0)
        return counts;
    return since;
}

std::string StationChoicePath(const std::string& recordsPath) {
    const auto path = PathFromUtf8(recordsPath);
    // A computer's file in a shared folder: its choice is its own too.
    const std::string name = Utf8FromPath(path.filename());
    constexpr std::string_view prefix = "records-";
    constexpr std::string_view suffix = ".jsonl";
    if (name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return Utf8FromPath(
            path.parent_path() /
            PathFromUtf8("station-" +
                         name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()) +
                         ".json"));
    return Utf8FromPath(path.parent_path() / "station.json");
}

StationChoice LoadStationChoice(const std::string& path, std::vector<std::string>* warnings) {
    StationChoice choice;
    auto warn = [&](const std::string& what) {
        if (warnings != nullptr)
            warnings->push_back(path + ": " + what);
    };
    bool readable = false;
    const auto json = ReadJsonFile(path, readable);
    if (!readable)
        return choice;
    if (!json.is_object()) {
        warn("読めません");
        return choice;
    }
    if (const auto ports = json.find("ports"); ports != json.end()) {
        if (ports->is_array()) {
            for (const auto& port : *ports)
                if (port.is_string())
                    choice.ports.push_back(port.get<std::string>());
                else
                    warn("ports: " + port.dump());
        } else {
            warn("ports: " + ports->dump());
        }
    }
    if (const auto lot = json.find("lot"); lot != json.end()) {
        if (lot->is_string())
            choice.lot = lot->get<std::string>();
        else
            warn("lot: " + lot->dump());
    }
    const auto count = [&](const nlohmann::json& counts, const char* key) {
        const auto value = counts.find(key);
        return value != counts.end() && value->is_number_integer() ? value->get<int>() : 0;
    };
    if (const auto resets = json.find("resets"); resets != json.end() && resets->is_object())
        for (const auto& [lot, counts] : resets->items())
            if (counts.is_object())
                choice.resets[lot] = {count(counts, "total"), count(counts, "ok"),
                                      count(counts, "ng"), count(counts, "skipped")};
    // A value per lot; values of another type are left out.
    const auto perLot = [&](const char* key, auto& into) {
        using Value = typename std::decay_t<decltype(into)>::mapped_type;
        const auto values = json.find(key);
        if (values == json.end() || !values->is_object())
            return;
        for (const auto& [lot, value] : values->items()) {
            if constexpr (std::is_same_v<Value, bool>) {
                if (value.is_boolean())
                    into[lot] = value.template get<bool>();
            } else if (value.is_string()) {
                into[lot] = value.template get<std::string>();
            }
        }
    };
    perLot("versions", choice.versions);
    perLot("rewrite_current", choice.rewriteCurrent);
    perLot("serial_scan", choice.serialScan);
    perLot("serial_pattern", choice.serialPattern);
    perLot("serial_repeat", choice.serialRepeat);
    const auto text = [&](const char* key, std::string& into) {
        const auto value = json.find(key);
        if (value == json.end())
            return;
        if (value->is_string())
            into = value->get<std::string>();
        else
            warn(std::string(key) + ": " + value->dump());
    };
    text("control", choice.control);
    text("control_token", choice.controlToken);
    return choice;
}

bool SaveStationChoice(const std::string& path, const StationChoice& choice) {
    nlohmann::json resets = nlohmann::json::object();
    for (const auto& [lot, counts] : choice.resets)
        resets[lot] = {{"total", counts.total},
                       {"ok", counts.ok},
                       {"ng", counts.ng},
                       {"skipped", counts.skipped}};
    const nlohmann::json json = {{"ports", choice.ports},
                                 {"lot", choice.lot},
                                 {"resets", resets},
                                 {"versions", choice.versions},
                                 {"rewrite_current", choice.rewriteCurrent},
                                 {"serial_scan", choice.serialScan},
                                 {"serial_pattern", choice.serialPattern},
                                 {"serial_repeat", choice.serialRepeat},
                                 {"control", choice.control},
                                 {"control_token", choice.controlToken}};
    // A computer's choice lies in a records folder, which may be a share that is away: that
    // folder is never made here.
    const bool inRecordsFolder =
        Utf8FromPath(PathFromUtf8(path).filename()).rfind("station-", 0) == 0;
    return ReplaceJsonFile(path, json, !inRecordsFolder);
}

std::string DefaultPortLockFolder() {
    std::error_code ec;
    auto folder = std::filesystem::temp_directory_path(ec) / "vx7update-ports";
    if (ec)
        return {};
#ifndef _WIN32
    // One folder for every account of the computer, as /tmp is.
    if (std::filesystem::create_directories(folder, ec))
        ::chmod(folder.c_str(), 01777);
#endif
    return Utf8FromPath(folder);
}

std::string StationSetupProblem(const StationSetup& setup) {
    if (setup.expectedVersion.empty())
        return "書き込み後のバージョンを入力してください。";
    if (TrimmedLot(setup.lot).empty())
        return "ロット名を入力してください。";
    return {};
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
    std::unique_ptr<StationStore::Unit> unit; // the unit under way
    std::optional<std::string> record;        // its finished record, not yet written
    // The module answering now is another than the one just written: it is the next.
    bool nextIsHere = false;
    // The last unit ended NG and no reader has answered since: a module in its boot loader
    // may be that one still, as silent to the reader as an empty socket.
    bool ngUntilAReader = false;
    // The unit's module as its factory data tell it (empty: they could not be read).
    std::string moduleId;
    // What every unit of the port does; each unit adds its module's own to a copy.
    UpdatePlan plan;
    std::unique_ptr<PortLock> portLock;
};

// The unit's windows, without a window: progress and result go to the tile, every dialog
// stays unseen.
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
    void PlaySound(const std::string& name) override { station_.view_.PlaySound(name); }
    bool UpdateConfirmationPending() override { return false; }

private:
    Station& station_;
    PortRun& run_;
};

// The power cycle as the station proves it, and the unit's mark kept as its steps go.
class Station::PortGate : public PowerCycleGate, public UpdateObserver {
public:
    PortGate(Station& station, PortRun& run) : station_(station), run_(run) {}

    PowerCycleOutcome AwaitPowerCycle(const UpdateReport& soFar) override {
        return station_.WaitForPowerCycle(run_, soFar);
    }
    void StepStarted(const std::string& step, const UpdateReport& soFar) override {
        if (run_.unit)
            run_.unit->Progress(soFar, step);
        station_.view_.StepStarted(run_.index, step);
    }
    void StepEnded(const std::string&, const UpdateReport& soFar) override {
        if (run_.unit)
            run_.unit->Progress(soFar, "");
    }

private:
    Station& station_;
    PortRun& run_;
};

namespace {

// The lot's store is the journal: records the place held before there were journals are
// taken in first, so that the lot's numbers go on from them.
const std::string& PreparedJournal(const StationSetup& setup) {
    AdoptPlaceRecords({setup.recordsPath, setup.recordsPlace});
    return setup.recordsPath;
}

} // namespace

Station::Station(StationSetup setup, std::vector<StationPort> ports, StationView& view)
    : setup_(std::move(setup)), ports_(std::move(ports)), view_(view),
      store_(PreparedJournal(setup_), setup_.lot) {
    for (size_t i = 0; i < ports_.size(); ++i) {
        clicked_.push_back(std::make_unique<std::atomic<bool>>(false));
        asking_.push_back(std::make_unique<std::atomic<bool>>(false));
    }
}

Station::~Station() = default;

void Station::Run(const std::atomic<bool>& stop) {
    if (!StationSetupProblem(setup_).empty()) {
        setupRefused_ = true;
        return;
    }
    std::string error;
    abandoned_ += store_.RecordAbandoned(error);
    // The records go on to the place in a thread of their own: a place that is away, or
    // slow, never holds up a unit.
    std::atomic<bool> portsEnded{false};
    std::thread forwarding;
    if (!setup_.recordsPlace.empty()) {
        forwarding = std::thread([this, &portsEnded] {
            RecordsForwarder forwarder({setup_.recordsPath, setup_.recordsPlace});
            SystemClockPump systemClock;
            ClockPump& clock = setup_.forwardClock != nullptr ? *setup_.forwardClock : systemClock;
            backlog_ = forwarder.Backlog();
            view_.RecordsForwarded(backlog_, {});
            // The ports end on a stop as well: the last round goes after them.
            forwarder.Run(
                clock, portsEnded,
                [this](size_t backlog, const std::string& away) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        away_ = away;
                    }
                    backlog_ = backlog;
                    view_.RecordsForwarded(backlog, away);
                },
                [this] {
                    // A number taken while the place was away that another station used
                    // meanwhile is said (as a refused scan is) once the place is back.
                    if (setup_.serials)
                        setup_.serials->CheckTakenWhileAway();
                });
        });
    }
    std::vector<std::thread> threads;
    threads.reserve(ports_.size());
    for (size_t i = 0; i < ports_.size(); ++i)
        threads.emplace_back([this, i, &stop] { RunPort(i, stop); });
    for (auto& thread : threads)
        thread.join();
    portsEnded = true;
    if (forwarding.joinable())
        forwarding.join();
}

bool Station::ClickTile(size_t port) {
    // A word for a port that asks for nothing would end its next wait unasked.
    if (port >= clicked_.size() || !asking_[port]->load())
        return false;
    *clicked_[port] = true;
    return true;
}

std::optional<size_t> Station::PortNamed(const std::string& typed) const {
    std::string wanted;
    for (char ch : typed)
        if (!std::isspace(static_cast<unsigned char>(ch)))
            wanted += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (wanted.empty())
        return std::nullopt;
    if (std::all_of(wanted.begin(), wanted.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        wanted = "COM" + wanted;
    for (size_t i = 0; i < ports_.size(); ++i) {
        std::string name = ports_[i].name;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
        if (name == wanted)
            return i;
    }
    return std::nullopt;
}

bool Station::ConfirmByName(const std::string& typed) {
    const auto port = PortNamed(typed);
    return port && ClickTile(*port);
}

int Station::UnitsEnded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

int Station::UnitsNg() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ng_;
}

bool Station::MayStartUnit() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (setup_.maxUnits > 0 && started_ >= setup_.maxUnits)
        return false;
    ++started_;
    return true;
}

bool Station::Finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return setup_.maxUnits > 0 && started_ >= setup_.maxUnits;
}

void Station::EndUnit(PortRun& run, const std::string& line, const UpdateReport& report) {
    std::string error;
    bool held = false;
    const std::string resultLine = run.tile.resultLine;
    while (!store_.End(*run.unit, line, error)) {
        // Counted only once it is recorded; meanwhile no unit starts on any port.
        if (!held) {
            held = true;
            ++unrecorded_;
        }
        run.state->AddLog("記録できませんでした: " + setup_.recordsPath + " (" + error + ")", true);
        run.tile.step = StationStep::NotRecorded;
        run.tile.resultLine = "記録できません: " + error;
        Show(run);
        Pause(run, kRecordRetryMs);
    }
    if (held)
        --unrecorded_;
    run.unit.reset();
    run.record.reset();
    // The unit's id is its own: nothing after it takes it.
    run.state->ChangePlan([](UpdatePlan& plan) { plan.recordId.clear(); });
    run.state->AddLog("記録: " + setup_.recordsPath, true);
    const Verdict verdict = VerdictOf(report);
    const bool ok = verdict == Verdict::Ok;
    run.ngUntilAReader = verdict == Verdict::Ng;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++ended_;
        if (verdict == Verdict::Ng)
            ++ng_;
    }
    std::string away;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        away = away_;
    }
    if (!away.empty()) {
        // While the place is away the record joins the backlog at once; otherwise the
        // forwarder has it there within its round.
        backlog_ = ForwardBacklog({setup_.recordsPath, setup_.recordsPlace});
        view_.RecordsForwarded(backlog_, away);
    }
    run.tile.skipped = verdict == Verdict::Skip;
    if (verdict != Verdict::Ng)
        run.tile.percent = 100; // the bar shows the end, not the window's reset
    if (run.tile.skipped) {
        run.tile.lastOk.reset();
        run.tile.resultLine = "更新済み";
        run.tile.advice.clear();
    } else {
        run.tile.lastOk = ok;
        run.tile.romAfter = report.romAfter;
        run.tile.advice = report.advice;
        if (report.interrupted)
            run.tile.resultLine = "中断しました";
        else if (report.failureStage == "power-cycle" && !report.advice.empty())
            run.tile.resultLine = report.advice.front();
        else
            run.tile.resultLine = resultLine; // the record's retries said their own
    }
    view_.UnitEnded(run.index, run.tile, report, store_.Counts());
}

void Station::Show(PortRun& run) {
    view_.TileChanged(run.index, run.tile);
}

void Station::Pause(PortRun& run, uint32_t ms) {
    run.clock.ProcessMessages();
    run.clock.Sleep(ms);
    run.clock.ProcessMessages();
}

bool Station::HoldPort(PortRun& run, const std::atomic<bool>& stop) {
    const StationPort& port = ports_[run.index];
    if (setup_.portLockFolder.empty() || !port.lockName)
        return true;
    if (!run.portLock)
        run.portLock = std::make_unique<PortLock>(setup_.portLockFolder);
    std::optional<std::string> told;
    while (!stop.load()) {
        // A device that is not there (a placeholder tty) is nobody's to hold.
        std::string device = port.lockName();
        if (!device.empty() && device != run.portLock->Device() && !IsPresent(port))
            device.clear();
        std::string holder;
        if (run.portLock->Follow(device, ProcessText() + "\n", holder) !=
            PortLock::Outcome::HeldElsewhere) {
            if (told)
                run.tile.resultLine.clear();
            return true;
        }
        if (told != device) {
            told = device;
            run.tile.step = StationStep::PortInUse;
            run.tile.resultLine = port.name + " は別のステーションが使用中です" +
                                  (holder.empty() ? "" : ": " + holder);
            // Said, although the port's looks are not: the operator must know who holds it.
            const bool open = run.log.open;
            run.log.open = true;
            run.state->AddLog(run.tile.resultLine, true);
            run.log.open = open;
            Show(run);
        }
        Pause(run, kWaitingPollMs);
    }
    return false;
}

void Station::RunPort(size_t index, const std::atomic<bool>& stop) {
    const StationPort& port = ports_[index];
    StoppableClock clock(*port.clock, stop);
    GatedLog log(port.log);
    PortRun run{index,        clock, log,   nullptr, {}, nullptr,
                std::nullopt, false, false, {},      {}, nullptr};
    run.tile.port = port.name;
    run.tile.powerSwitched = setup_.powerSwitch != nullptr;
    PortUi ui(*this, run);
    PortGate gate(*this, run);
    try {
        MainWindowState state(MainWindowState::Environment{
            clock, ui, &log, port.makePort(), setup_.productConfigPath, port.portSource});
        run.state = &state;
        TEnvSettings env = setup_.env;
        if (const auto number = ComNumberOfName(port.name))
            env.Port = *number;
        state.ApplySettings(env, setup_.settings);
        run.plan.recordsPath = setup_.recordsPath;
        run.plan.bootCeilingsPath = setup_.bootCeilingsPath;
        run.plan.stopRequested = [&stop] { return stop.load(); };
        run.plan.takeRecord = [&run](const std::string& line) { run.record = line; };
        run.plan.expectedVersion = setup_.expectedVersion;
        run.plan.advice = kStationNgAdvice;
        run.plan.powerCycle = &gate;
        run.plan.observer = &gate;
        state.SetPlan(run.plan);
        TFlashWrRXCont& c = *state.FlashWrRXCont();
        c.SetPortName(port.name);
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
        if (HoldPort(run, stop)) {
            // Between units, and while the port waits, the hold follows the port's name.
            while (!stop.load() && !Finished() && HoldPort(run, stop)) {
                try {
                    if (!RunOneUnit(run))
                        break;
                } catch (const UnitInterrupted&) {
                    throw;
                } catch (const std::exception& error) {
                    // Anything unforeseen ends this unit NG, recorded; the port goes on.
                    c.ClosePort();
                    run.log.open = false;
                    const bool unitOpen = run.unit != nullptr;
                    if (unitOpen) {
                        UpdateReport report = state.UnitReport();
                        report.station.sequence = run.unit->Sequence();
                        report.endedUtc = UtcNow();
                        report.failureStage = "exception";
                        report.advice = {std::string("内部エラー: ") + error.what()};
                        EndUnit(run, run.record.value_or(RecordLine(report)), report);
                    }
                    run.tile.resultLine = "内部エラー";
                    if (unitOpen) {
                        // NG: the module is not taken again before it has been removed.
                        run.tile.step = StationStep::Remove;
                        Show(run);
                        WaitForRemoval(run);
                    } else {
                        Show(run);
                        Pause(run, kWaitingPollMs);
                    }
                }
            }
        }
    } catch (const UnitInterrupted&) {
        // A stop: a unit that was writing has its interrupted record already; one that
        // could not be recorded keeps its mark, and the next station records it.
    } catch (const std::exception& error) {
        // Even the mending failed: this port stops and says why; the others go on. A unit
        // under way keeps its mark for the next station to record.
        run.tile.resultLine = std::string("内部エラー: ") + error.what();
    }
    run.tile.step = StationStep::Stopped;
    Show(run);
}

Station::ModuleSeen Station::LookAtModule(PortRun& run) {
    MainWindowState& state = *run.state;
    ModuleSeen seen;
    // A boot loader has no factory data to read, and reader frames are not for it.
    if (state.FlashWrRXCont()->RewriteMode()) {
        run.moduleId.clear();
        return seen;
    }
    run.moduleId = ReadModuleId(*state.FlashWrRXCont());
    seen.moduleId = run.moduleId;
    const auto history = ReadModuleHistory(setup_.recordsPath, setup_.lot, run.moduleId);
    if (!history || history->lastVerdict != "NG")
        return seen;
    // A module that ended NG and came back: the same unit, worked again. What its first
    // unit found is what it is given back, whatever an unfinished update left it at.
    seen.reworkOf = history->lastSequence;
    seen.reworkSerial = history->lastSerial;
    if (history->firstReaderSpeed != 0)
        seen.restoreSpeed = history->firstReaderSpeed;
    if (history->firstReaderMode)
        seen.restoreMode = static_cast<uint8_t>(*history->firstReaderMode);
    state.AddLog("再作業: #" + std::to_string(seen.reworkOf) +
                     " でNGになったモジュールです。通信速度を " +
                     std::to_string(seen.restoreSpeed.value_or(state.EnvSettings().BaudRate)) +
                     "bps に戻します",
                 true);
    return seen;
}

Station::Go Station::UnitNotStarted(PortRun& run, StationStep step, const std::string& why) {
    run.state->FlashWrRXCont()->ClosePort();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --started_;
    }
    run.tile.step = step;
    run.tile.resultLine = why;
    Show(run);
    Pause(run, kRecordRetryMs);
    return Go::LookAgain;
}

// A unit's way through its phases: each either goes on, or the port looks again (after
// the wait its tile says), or the port ends.
bool Station::RunOneUnit(PortRun& run) {
    UnitUnderWay unit;
    Go go = FindModule(run, unit);
    if (go == Go::On)
        go = IdentifyModule(run, unit);
    if (go == Go::On)
        go = BeginUnit(run, unit);
    if (go == Go::On)
        go = UpdateModule(run);
    if (go != Go::On)
        return go == Go::LookAgain;
    if (Finished())
        return false;
    if (run.nextIsHere)
        return true; // the module in the socket is the next unit
    run.tile.step = StationStep::Remove;
    Show(run);
    run.state->FlashWrRXCont()->SetLineRate(unit.foundSpeed);
    WaitForRemoval(run);
    return true;
}

Station::Go Station::FindModule(PortRun& run, UnitUnderWay& unit) {
    MainWindowState& state = *run.state;
    TFlashWrRXCont& c = *state.FlashWrRXCont();
    const StationPort& port = ports_[run.index];
    if (!IsPresent(port)) {
        if (run.tile.step != StationStep::NoPort) {
            run.tile.step = StationStep::NoPort;
            Show(run);
        }
        Pause(run, kWaitingPollMs);
        return Go::LookAgain;
    }
    // A record that could not be written holds every port: nothing new starts.
    if (unrecorded_.load() > 0) {
        Pause(run, kWaitingPollMs);
        return Go::LookAgain;
    }
    if (run.tile.step != StationStep::Waiting) {
        run.tile.step = StationStep::Waiting;
        Show(run);
    }
    unit.afterSwap = run.nextIsHere;
    run.nextIsHere = false;
    unit.start.port = port.name;
    // A quick question at each speed first: an empty socket costs well under a second,
    // and the search starts at the speed the reader answered at, whichever it is.
    const auto heard = SpeedThatAnswers(run);
    if (heard) {
        run.ngUntilAReader = false;
        unit.start.firstRate = *heard;
    } else if (FoundInBootLoader(run)) {
        unit.start.rewriteMode = true;
    } else {
        c.ClosePort(); // the port is free between looks
        Pause(run, kWaitingPollMs);
        return Go::LookAgain;
    }
    state.StartUnit(unit.start);
    if (!c.ReaderReady()) {
        c.ClosePort(); // the port is free between looks
        Pause(run, kWaitingPollMs);
        return Go::LookAgain;
    }
    if (!MayStartUnit())
        return Go::End;
    view_.ModuleFound(run.index, c.Reader().RomVersionText);
    return Go::On;
}

Station::Go Station::IdentifyModule(PortRun& run, UnitUnderWay& unit) {
    MainWindowState& state = *run.state;
    TFlashWrRXCont& c = *state.FlashWrRXCont();
    unit.seen = LookAtModule(run);
    ModuleSeen& seen = unit.seen;
    std::string& serial = unit.serial;
    if (setup_.serials && !seen.reworkSerial.empty()) {
        // The same unit again: it keeps the number it had.
        serial = seen.reworkSerial;
    } else if (setup_.serials) {
        // First found, first served: the scans go to the modules in the order they came.
        run.tile.step = StationStep::SerialWanted;
        run.tile.serial.clear();
        std::string refusal;
        const auto number = setup_.serials->Take(run.clock, refusal, [&](uint64_t turn) {
            run.tile.serialTurn = turn;
            Show(run);
        });
        if (!number)
            return UnitNotStarted(run, StationStep::SerialWanted, refusal);
        serial = *number;
        // The wait may have been long: the module in the socket now is the one that counts.
        // The search leaves the reader's working mode byte changed: the same module keeps
        // what the first search found.
        const ReaderOperationMode found = *c.Reader().OpMode;
        state.StartUnit(unit.start);
        if (!c.ReaderReady()) {
            // An empty socket takes no number and leaves no record.
            setup_.serials->GiveBack(serial);
            c.ClosePort();
            return UnitNotStarted(run, StationStep::Waiting, "");
        }
        const std::string before = seen.moduleId;
        seen = LookAtModule(run);
        if (seen.moduleId != before)
            state.AddLog("製造番号の待ち中にモジュールが替わりました: " + serial +
                         " はいまのモジュールの番号です");
        else if (!before.empty())
            *c.Reader().OpMode = found;
        if (!seen.reworkSerial.empty()) {
            // The module now there is a returning one: its own number, not this one.
            setup_.serials->GiveBack(serial);
            serial = seen.reworkSerial;
        }
    }
    unit.foundSpeed = c.LineRate();
    return Go::On;
}

UpdatePlan Station::UnitPlan(const PortRun& run, const ModuleSeen& seen) const {
    const TFlashWrRXCont& c = *run.state->FlashWrRXCont();
    // A module that reports the lot's version is proven by its own CRC before it counts as
    // up to date; one that ended NG before is never up to date by itself.
    const bool current =
        c.Reader().RomVersionText == setup_.expectedVersion && !setup_.rewriteCurrent;
    UpdatePlan plan = run.plan;
    plan.proveFirst = current && !run.moduleId.empty();
    plan.skipWhenProven = seen.reworkOf == 0;
    plan.restoreBaudRate = seen.restoreSpeed;
    plan.restoreModeByte = seen.restoreMode;
    plan.station.lot = setup_.lot;
    plan.station.station = setup_.station;
    plan.station.mode = "station";
    plan.station.expectedVersion = setup_.expectedVersion;
    plan.station.moduleId = run.moduleId;
    plan.station.reworkOf = seen.reworkOf;
    plan.station.rewrite = c.RewriteMode();
    plan.station.readerMode = seen.restoreMode ? *seen.restoreMode : c.Reader().OpMode->OpModeByte;
    return plan;
}

Station::Go Station::BeginUnit(PortRun& run, const UnitUnderWay& unit) {
    MainWindowState& state = *run.state;
    const std::string& serial = unit.serial;
    UpdatePlan plan = UnitPlan(run, unit.seen);
    // Made once for the unit: its mark, an abandoned record and its own record agree.
    plan.recordId = NewRecordId();
    state.SetPlan(plan);
    std::string error;
    run.unit = store_.Begin(state.UnitReport(), error);
    if (!run.unit) {
        if (setup_.serials)
            setup_.serials->GiveBack(serial);
        return UnitNotStarted(run, StationStep::NotRecorded, "記録できません: " + error);
    }
    plan.station.sequence = run.unit->Sequence();
    if (setup_.serials) {
        std::string used;
        if (unit.seen.reworkSerial.empty() && !setup_.serials->Begin(serial, used)) {
            // A number that could not be marked used is not given: the unit does not begin,
            // and the number waits for the next.
            run.unit->GiveBack();
            run.unit.reset();
            setup_.serials->GiveBack(serial);
            return UnitNotStarted(run, StationStep::NotRecorded, "記録できません: " + used);
        }
        plan.station.serial = serial;
        plan.station.repeat = setup_.serials->Repeat();
        run.unit->SetSerial(serial, plan.station.repeat);
    }
    state.SetPlan(plan);
    // A new unit: nothing of the last one stays on the tile, but a swap's NG, which would
    // otherwise be gone as soon as it was shown.
    StationTile tile;
    tile.port = run.tile.port;
    tile.earlier = unit.afterSwap
                       ? "#" + std::to_string(run.tile.sequence) + " NG: " + kSwapAdvice.front()
                       : "";
    tile.step = StationStep::Writing;
    tile.sequence = run.unit->Sequence();
    tile.serial = serial;
    tile.serialTurn = run.tile.serialTurn;
    tile.powerSwitched = run.tile.powerSwitched;
    tile.romBefore = state.FlashWrRXCont()->Reader().RomVersionText;
    run.tile = std::move(tile);
    *clicked_[run.index] = false;
    view_.UnitStarted(run.index, run.tile);
    return Go::On;
}

Station::Go Station::UpdateModule(PortRun& run) {
    MainWindowState& state = *run.state;
    TFlashWrRXCont& c = *state.FlashWrRXCont();
    const uint32_t started = run.clock.GetTickCount();
    Show(run);
    run.unit->SetStage("write");
    run.log.open = true;
    try {
        state.TB_WriteClick();
    } catch (const UnitInterrupted&) {
        c.ClosePort();
        if (run.record) {
            run.tile.seconds = (run.clock.GetTickCount() - started) / 1000.0;
            EndUnit(run, *run.record, state.Report());
        }
        throw;
    } catch (const std::exception& error) {
        // Anything else that escapes the sequence ends this unit as NG, recorded; the
        // other ports go on.
        c.ClosePort();
        state.RecordUnitError(std::string("内部エラー: ") + error.what());
        run.tile.resultLine = "内部エラー";
    }
    run.log.open = false;
    run.tile.seconds = (run.clock.GetTickCount() - started) / 1000.0;
    if (!run.record) {
        // Refused before it began (its log said why): the number is given back unused.
        run.unit->GiveBack();
        run.unit.reset();
        return Go::End;
    }
    EndUnit(run, *run.record, state.Report());
    return Go::On;
}

PowerCycleOutcome Station::WaitForPowerCycle(PortRun& run, const UpdateReport& soFar) {
    MainWindowState& state = *run.state;
    TFlashWrRXCont& c = *state.FlashWrRXCont();
    // The fixture switches the power where it can: nobody is asked then.
    PowerSwitch* power = setup_.powerSwitch.get();
    const char* how = power != nullptr ? "switch" : "operator";
    auto ended = [&how](std::vector<std::string> advice, std::string identity = {}) {
        return PowerCycleOutcome{UnitEnd{"power-cycle", std::move(advice)}, std::move(identity),
                                 how};
    };
    // After a failed step the unit is NG whatever the restore does, and a module that
    // failed or was pulled may never answer again: the station does not wait for it.
    const auto& steps = soFar.steps;
    if (std::any_of(steps.begin(), steps.end(),
                    [](const auto& step) { return !step.ok && step.name != "proof"; }))
        return {};
    std::atomic<bool>& clicked = *clicked_[run.index];
    const auto port = c.PortNumber();
    // The reader speaks at the update's speed until its own is restored behind this wait.
    c.SetLineRate(MainWindowState::kUpdateSpeed);
    auto open = [&] { return c.PortOpen() || c.OpenPort(port); };
    auto readFlags = [&](uint8_t& flags) {
        uint8_t byte1 = 0;
        uint8_t byte2 = 0;
        c.ClearInput();
        return open() && c.Reader().ReadOperationMode(byte1, byte2, flags);
    };
    // The mark: another speed code in the reader's working values, not stored. A power
    // cycle brings back the stored flags, however quick it is; a module that kept them
    // was never switched off.
    std::optional<uint8_t> storedFlags;
    // A mark that could not be set because the reader fell silent on the way: the power
    // went off as it was set, and that silence counts towards the power cycle; silent
    // through a whole wait for an answer and still after it, it counts as much as two
    // silent probes (no lost answer of a flaky line lasts that long).
    int silentWhileMarking = 0;
    const uint32_t markedAt = run.clock.GetTickCount();
    {
        uint8_t byte1 = 0;
        uint8_t byte2 = 0;
        uint8_t flags = 0;
        uint8_t marked = 0;
        c.ClearInput();
        if (open() && c.Reader().ReadOperationMode(byte1, byte2, flags) &&
            c.Reader().WriteOperationMode(byte1, byte2, static_cast<uint8_t>(flags ^ kMarkBit),
                                          state.OpMode().OpModeWord, false) &&
            readFlags(marked) && marked == static_cast<uint8_t>(flags ^ kMarkBit))
            storedFlags = flags;
        if (!storedFlags) {
            const bool longWait = run.clock.GetTickCount() - markedAt >= kPowerOffSilenceMs;
            c.ClearInput();
            if (!(open() && c.Reader().ReadModelName(false, kQuickAnswerMs)))
                silentWhileMarking = longWait ? 2 : 1;
        }
    }
    c.ClosePort();
    c.ClearInput();
    state.AddLog(storedFlags ? "電源再投入待ち (R/Wに印を付けました)"
                             : "電源再投入待ち (無応答を待ちます)");
    run.tile.step = StationStep::PowerCycle;
    Show(run);
    if (run.unit)
        run.unit->SetStage("power-cycle");
    const uint32_t prompted = run.clock.GetTickCount();
    uint32_t silentSince = markedAt;
    uint32_t silentUntil = run.clock.GetTickCount();
    int silentProbes = silentWhileMarking;
    // The operator's word counts from now until the wait ends, never before; with a
    // switch nobody is asked.
    clicked = false;
    struct Asking {
        std::atomic<bool>* flag;
        explicit Asking(std::atomic<bool>* f) : flag(f) {
            if (flag != nullptr)
                *flag = true;
        }
        ~Asking() {
            if (flag != nullptr)
                *flag = false;
        }
    } asking(power != nullptr ? nullptr : asking_[run.index].get());
    // The port stays closed a moment first, as for the single window's prompt.
    Pause(run, kProbeIntervalMs);
    // The switch's off time is the silence a power cycle needs: the module's answer after
    // it is enough where no mark could be set.
    bool switched = false;
    if (power != nullptr) {
        std::string why;
        auto log = [&state](const std::string& line) { state.AddLog(line, true); };
        if (!CyclePower(*power, ports_[run.index].name, setup_.powerOffMs, run.clock, log, why)) {
            state.AddLog(PowerSwitchFailureLine(why), true);
            run.tile.resultLine = kPowerNotSwitched;
            return ended(PowerSwitchAdvice(why));
        }
        switched = true;
        // The power came on by the time the switch returned. Fast mode asks nothing before
        // the module can have woken; a module silent at first shows how long it sleeps.
        c.FarEndRestarts();
        if (c.FastWait())
            Pause(run, c.UntilFarEndListens());
    }
    bool silentAfterSwitch = false;
    bool confirmed = false;
    for (;;) {
        if (clicked.exchange(false)) {
            confirmed = true;
            break;
        }
        if (run.clock.GetTickCount() - prompted >= setup_.powerCycleTimeoutMs) {
            c.ClosePort();
            state.AddLog(std::string("NG: ") + kNoPowerCycle, true);
            run.tile.resultLine = kNoPowerCycle;
            return ended(kNoPowerCycleAdvice);
        }
        const uint32_t asked = run.clock.GetTickCount();
        const uint32_t sinceSwitched = c.SinceFarEndRestart();
        uint8_t flags = 0;
        const bool answered =
            storedFlags ? readFlags(flags) : open() && c.Reader().ReadModelName(false);
        c.ClearInput();
        if (switched && c.FarEndMayBeRestarting()) {
            if (answered && silentAfterSwitch)
                c.FarEndWokeWithin(sinceSwitched);
            silentAfterSwitch = !answered;
        }
        // The written module comes back at the update's speed; one that answers at another
        // was put in instead of it.
        if (!answered && AnswersAtAnotherSpeed(run, MainWindowState::kUpdateSpeed)) {
            state.AddLog("NG: 電源再投入の間に別のモジュールに替わりました", true);
            run.nextIsHere = true;
            return ended(kSwapAdvice);
        }
        if (answered) {
            // Without the mark: one lost answer is no power cycle, a second of them is.
            if (storedFlags ? flags == *storedFlags
                            : switched || (silentProbes >= 2 &&
                                           silentUntil - silentSince >= kPowerOffSilenceMs))
                break;
            silentProbes = 0;
        } else {
            if (silentProbes == 0)
                silentSince = asked;
            silentUntil = run.clock.GetTickCount();
            ++silentProbes;
        }
        Pause(run, kProbeIntervalMs);
    }
    state.AddLog(confirmed ? "電源再投入: 操作者の確認" : "電源再投入を確認しました");
    if (confirmed)
        how = "confirmed";
    *asking_[run.index] = false;
    // Only the module that was written goes on: its factory data are the written one's,
    // and it reports the lot's version. Nothing that changes a module has been sent since
    // the prompt.
    std::string identity;
    if (!ConfirmSameModule(run, open, identity))
        return ended(kSwapAdvice, identity);
    bool read = open() && c.Reader().ReadRomVersion(false);
    if (!read) {
        c.ClearInput();
        read = c.Reader().ReadRomVersion(false);
    }
    c.ClosePort();
    if (read)
        c.FarEndListens();
    if (!read || c.Reader().RomVersionText != setup_.expectedVersion) {
        if (read) {
            state.AddLog("NG: 電源再投入後のROMバージョン " + c.Reader().RomVersionText + " (" +
                             setup_.expectedVersion + " ではありません)",
                         true);
            // Another module: it gets a unit of its own.
            run.nextIsHere = true;
        } else {
            state.AddLog("NG: 電源再投入後に応答がありません", true);
        }
        return ended(read ? kSwapAdvice : kSilentAfterCycleAdvice, identity);
    }
    run.tile.step = StationStep::Writing;
    Show(run);
    return {std::nullopt, identity, how};
}

bool Station::ConfirmSameModule(PortRun& run, const std::function<bool()>& open,
                                std::string& identity) {
    MainWindowState& state = *run.state;
    TFlashWrRXCont& c = *state.FlashWrRXCont();
    const std::string now = open() ? ReadModuleId(c) : std::string();
    if (run.moduleId.empty() || now.empty()) {
        // Nothing tells this module from another: the record says so.
        identity = "none";
        state.AddLog("電源再投入後のモジュールを見分けられません (工場データが読めません)");
        return true;
    }
    if (now != run.moduleId) {
        c.ClosePort();
        state.AddLog("NG: 電源再投入の間に別のモジュールに替わりました (工場データが違います)",
                     true);
        run.nextIsHere = true;
        return false;
    }
    identity = "factory-data";
    return true;
}

bool Station::AnswersAt(PortRun& run, int speed) {
    TFlashWrRXCont& c = *run.state->FlashWrRXCont();
    const auto port = c.PortNumber();
    c.ClosePort();
    c.SetLineRate(speed);
    c.ClearInput();
    return c.OpenPort(port) && c.Reader().ReadModelName(false, kQuickAnswerMs);
}

std::optional<int> Station::SpeedThatAnswers(PortRun& run) {
    for (int speed : kDiscoverySpeeds)
        if (AnswersAt(run, speed))
            return speed;
    return std::nullopt;
}

bool Station::FoundInBootLoader(PortRun& run) {
    PowerSwitch* power = setup_.powerSwitch.get();
    // Only where the fixture can start the loader over; never the module of an NG that may
    // still be in the socket, which must be taken out first.
    if (power == nullptr || run.ngUntilAReader)
        return false;
    MainWindowState& state = *run.state;
    TFlashWrRXCont& c = *state.FlashWrRXCont();
    const auto port = c.PortNumber();
    c.ClosePort();
    c.SetLineRate(MainWindowState::kUpdateSpeed);
    c.ClearInput();
    const bool answered = c.OpenPort(port) && c.Boot().LoaderAnswersMatching(kQuickAnswerMs);
    c.ClosePort();
    if (!answered)
        return false;
    run.log.open = true;
    state.AddLog("ブートモードのモジュールです。再書込みで書き込みます", true);
    // The loader waits for the confirmation of the matching it answered: the power cycle
    // has it start over for the rewrite.
    std::string why;
    auto log = [&state](const std::string& line) { state.AddLog(line, true); };
    const bool cycled =
        CyclePower(*power, ports_[run.index].name, setup_.powerOffMs, run.clock, log, why);
    if (!cycled)
        state.AddLog(PowerSwitchFailureLine(why), true);
    run.log.open = false;
    // What the reader said of the last module is not this one's.
    c.Reader().RomVersionText.clear();
    c.Reader().ModelName.clear();
    return cycled;
}

bool Station::AnswersAtAnotherSpeed(PortRun& run, int speed) {
    TFlashWrRXCont& c = *run.state->FlashWrRXCont();
    const bool answered =
        std::any_of(kDiscoverySpeeds.begin(), kDiscoverySpeeds.end(),
                    [&](int other) { return other != speed && AnswersAt(run, other); });
    c.ClosePort();
    c.ClearInput();
    c.SetLineRate(speed);
    return answered;
}

void Station::WaitForRemoval(PortRun& run) {
    TFlashWrRXCont& c = *run.state->FlashWrRXCont();
    // Gone once it has answered at none of the discovery speeds for a while: a module
    // whose speed was never restored (or changed under a failed unit) still answers at
    // one of them. An operator who swaps modules quickly is seen too: a module that
    // answers with another ROM version than this one's is the next one. A module proven to
    // hold the lot's version (OK, or found so) is told from any other at once, however
    // quick the swap; after NG another version counts only after a silence, so that a
    // module with a flaky line is never taken for a new one.
    const std::string known = run.tile.romAfter.empty() ? run.tile.romBefore : run.tile.romAfter;
    const bool proven = run.tile.lastOk.value_or(false) || run.tile.skipped;
    int lastSpeed = c.LineRate(); // asked first in each round
    bool silent = false;
    uint32_t silentSince = 0;
    bool sawSilence = false;
    for (;;) {
        const uint32_t asked = run.clock.GetTickCount();
        bool answered = AnswersAt(run, lastSpeed);
        for (int speed : kDiscoverySpeeds) {
            if (answered)
                break;
            if (speed != lastSpeed && AnswersAt(run, speed)) {
                answered = true;
                lastSpeed = speed;
            }
        }
        // A module whose factory data differ is another one, however quick the swap and
        // whatever the last unit's result: it is the next.
        if (answered && !run.moduleId.empty()) {
            const std::string now = ReadModuleId(c);
            if (!now.empty() && now != run.moduleId)
                break;
        }
        if (answered && (sawSilence || proven)) {
            c.ClearInput();
            if (c.Reader().ReadRomVersion(false) && c.Reader().RomVersionText != known)
                break;
        }
        c.ClearInput();
        if (answered) {
            silent = false;
        } else {
            sawSilence = true;
            if (!silent)
                silentSince = asked;
            silent = true;
            // Counted between the starts of silent rounds, so that a round's own length
            // never makes a short silence look long.
            if (asked - silentSince >= kRemovedAfterMs)
                break;
        }
        Pause(run, kProbeIntervalMs);
    }
    c.ClosePort();
    view_.ModuleRemoved(run.index);
}
