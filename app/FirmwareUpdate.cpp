#include "app/MainWindowState.h"

#include "app/BootCeilings.h"
#include "app/ProductVersion.h"
#include "app/RecordsForwarder.h"
#include "settings/SettingLimits.h"

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace {

constexpr uint32_t kReopenSettleMs = 4000;
constexpr uint32_t kAfterPromptMs = 2000;
constexpr uint32_t kBeforeConnectMs = 400;
constexpr uint32_t kIfbSettleMs = 500;
constexpr uint32_t kIfbRestoreSettleMs = 1000;
constexpr uint32_t kIfbQuestionMs = 100; // a board's version answer takes under 30 ms at 9600

const char* const kPowerCycleCaption = "電源再投入";
const char* const kPowerCycleLine1 = "R/Wの電源を入れ直してください。";
const char* const kPowerCycleLine2 = "電源再投入後OKを押してください。";
std::string HexText(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

const char* const kRestartAdvice = "ソフトを終了し、R/Wの電源を入れ直してください。";

// What the system says of the device behind the port, or empty.
std::string PortDescription(TFlashWrRXCont& c) {
    TEnumCom ports(c.PortSource());
    ports.Enumerate();
    for (size_t i = 0; i < ports.Count(); ++i)
        if (ports.Item(i).Name == c.PortName())
            return ports.Item(i).Description;
    return "";
}

} // namespace

void MainWindowState::TB_WriteClick() {
    TFlashWrRXCont* c = FlashWrRXCont();
    if (c == nullptr || Busy())
        return; // one command at a time: never an update inside another command's wait
    if (c->ReaderReady())
        RunFirmwareUpdate();
    else
        c->ShowErrorMessage();
}

void MainWindowState::Wait(int32_t ms) {
    clock_.Sleep(SafeWaitMs(ms));
}

void MainWindowState::SettleAfterLeaving(bool leaveAcknowledged) {
    // The reader firmware restarts after an acknowledged 0x9D: in fast mode the pause ends
    // when it answers. Unacknowledged, the boot loader may still be in its session, and
    // reader frames must not reach it: the pause is waited out.
    if (FlashWrRXCont()->FastWait() && leaveAcknowledged)
        FlashWrRXCont()->SettleUntilReady(SafeWaitMs(settings_.ResWaitTime));
    else
        Wait(settings_.ResWaitTime);
}

void MainWindowState::Step(const std::string& bigText, const std::string& title) {
    ui_.SetUpdateBigText(bigText);
    ui_.SetStatusTitle(title);
    ui_.SetAddressText("");
    clock_.ProcessMessages();
}

bool MainWindowState::UpdatePreconditionsHold() {
    TFlashWrRXCont& c = *FlashWrRXCont();
    if (!c.Image().ImageLoaded) {
        AddLog("ＲＯＭデータがありません。読み込んでから再実行してください", true);
        return false;
    }
    // Nothing is sent unless every value the update may need is there.
    using Key = ProductConfiguration::Key;
    std::string problems;
    for (Key key : {Key::ProgramModeAccessCode, Key::IdCodeA, Key::IdCodeB}) {
        if ((key == Key::ProgramModeAccessCode && c.RewriteMode()) ||
            c.Product().Value(key) != nullptr)
            continue;
        AddLog("NG: " + c.Product().Problem(key), true);
        problems += (problems.empty() ? "" : "\n") + c.Product().Problem(key);
    }
    if (!c.Boot().ImageCoversUserArea(settings_.fCpuProg)) {
        const std::string text =
            "ROMデータの大きさがユーザ領域と合いません。ROMサイズの設定を確認してください";
        AddLog("NG: " + text, true);
        problems += (problems.empty() ? "" : "\n") + text;
    }
    if (problems.empty())
        return true;
    ui_.ShowMessage(problems);
    return false;
}

bool MainWindowState::FastWithoutBoard() const {
    return FlashWrRXCont()->FastWait() && ifbAnswers_.has_value() && !*ifbAnswers_;
}

void MainWindowState::RestartInterfaceBoard() {
    if (!FastWithoutBoard())
        FlashWrRXCont()->Reader().SendIfbRestart();
}

bool MainWindowState::LinkUp(bool& speedChanged, bool& ifbSwitched) {
    TFlashWrRXCont& c = *FlashWrRXCont();
    if (!c.RewriteMode()) {
        ui_.SetUpdateBigText("ボーレート変更中...");
        ui_.SetStatusTitle("");
        savedBaudRate_ = plan_.restoreBaudRate.value_or(env_.BaudRate);
        savedModeByte_ = plan_.restoreModeByte.value_or(opMode_.OpModeByte);
        opMode_.OpModeByte = 0;
        // Asked while the reader still runs, before its restarts: in fast mode, which leaves
        // out the board's restarts where none answers, and wherever the boot session could
        // leave 19200, which a board cannot follow. A lost answer is no missing board.
        const int bootSpeed = env_.BPSspeed;
        if (c.FastWait() || bootSpeed == kBootSpeedAuto || bootSpeed > kUpdateSpeed)
            ifbAnswers_ =
                c.Reader().IfbAnswers(kIfbQuestionMs) || c.Reader().IfbAnswers(kIfbQuestionMs);
        speedChanged = c.Reader().SetReaderBaudRate(kUpdateSpeed, !FastWithoutBoard());
        RestartInterfaceBoard();
        c.ClearInput();
        bool ok = c.ReopenAt(kUpdateSpeed);
        c.SettleUntilReady(kReopenSettleMs);
        if (ok) {
            c.ClearInput();
            ok = c.CheckModelName(false) == 1;
            if (!ok) {
                c.ClearInput();
                ok = c.CheckModelName(false) == 1;
            }
        }
        AddLog(ok ? "ボーレート変更 : OK" : "ボーレート変更 : NG", true);
        return ok;
    }
    if (ifbFound_) {
        ui_.SetUpdateBigText("IFB再書込設定中...");
        ui_.SetStatusTitle("再書込設定");
        c.ClearInput();
        c.Reader().SetEsp32Uart(2, 0, 2);
        ifbSwitched = c.Reader().SetEsp32Uart(2, 0, 2);
        if (!ifbSwitched) {
            c.ClearInput();
            ifbSwitched = c.Reader().SetEsp32Uart(2, 0, 2);
        }
        c.Reader().SendIfbRestart();
        c.ClearInput();
        clock_.Sleep(kIfbSettleMs);
        bool ok = c.ReopenAt(kUpdateSpeed);
        c.Reader().SendIfbRestart();
        c.ClearInput();
        clock_.Sleep(kReopenSettleMs);
        if (ok) {
            ok = c.Reader().SetEsp32SystemMode();
            if (!ok)
                ok = c.Reader().SetEsp32SystemMode();
        }
        return ok;
    }
    return c.ReopenAt(kUpdateSpeed);
}

PowerCycleOutcome PromptedPowerCycle::AwaitPowerCycle(const UpdateReport&) {
    ui_.ShowPowerCyclePrompt(kPowerCycleCaption, kPowerCycleLine1, kPowerCycleLine2);
    return {std::nullopt, {}, "confirmed"};
}

std::optional<UnitEnd> MainWindowState::AwaitPowerCycle() {
    PowerCycleGate& gate = plan_.powerCycle != nullptr ? *plan_.powerCycle : promptGate_;
    PowerCycleOutcome outcome = gate.AwaitPowerCycle(report_);
    if (!outcome.identity.empty())
        report_.station.identity = outcome.identity;
    report_.powerCycle = outcome.how;
    return std::move(outcome.end);
}

bool MainWindowState::RestoreReaderSpeed(bool flashOk, std::optional<UnitEnd>& ended) {
    TFlashWrRXCont& c = *FlashWrRXCont();
    // After a failed flash step 0x9D restarts the boot loader, not the reader: no reader
    // question for it, the pauses are waited out.
    struct FastWaitScope {
        TFlashWrRXCont& c;
        bool saved;
        ~FastWaitScope() { c.SetFastWait(saved); }
    } fastWait{c, c.FastWait()};
    c.SetFastWait(c.FastWait() && flashOk);
    ui_.SetUpdateHint("しばらくお待ちください。");
    ui_.SetUpdateBigText("ボーレート復元中...");
    ui_.SetStatusTitle("");
    SettleAfterLeaving(c.Boot().LeaveBootMode());
    c.ClosePort();
    // The power may come back at any moment until the prompt is answered, unless the
    // module answered before that.
    c.FarEndRestarts();
    // Nothing was written: the target's restart on leaving brings the reader back as it
    // was, with no power cycle to ask for.
    if (!provenHeld_ && (ended = AwaitPowerCycle()))
        return false; // nothing more reaches the module
    if (c.FarEndMayBeRestarting())
        c.FarEndRestarts();
    // Fast mode asks the reader once the port is open again, within both pauses.
    uint32_t settleMs = kReopenSettleMs;
    if (c.FastWait())
        settleMs += kAfterPromptMs;
    else
        clock_.Sleep(kAfterPromptMs);
    c.ReopenAt(kUpdateSpeed);
    c.SettleUntilReady(settleMs);
    c.ClearInput();
    opMode_.OpModeByte = savedModeByte_;
    c.Reader().SetReaderBaudRate(savedBaudRate_, !FastWithoutBoard());
    RestartInterfaceBoard();
    c.ClearInput();
    bool restored = c.ReopenAt(savedBaudRate_);
    c.SettleUntilReady(kReopenSettleMs);
    if (restored) {
        restored = c.CheckModelName(false) == 1;
        for (int calls = 1; !restored && calls < 3; ++calls) {
            c.ClearInput();
            restored = c.CheckModelName(false) == 1;
        }
    }
    AddLog(restored ? "ボーレート復元 : OK" : "ボーレート復元 : NG", true);
    return restored;
}

bool MainWindowState::RestoreInterfaceBoard(std::optional<UnitEnd>& ended) {
    TFlashWrRXCont& c = *FlashWrRXCont();
    c.Boot().LeaveBootMode();
    Wait(settings_.ResWaitTime);
    c.ClearInput();
    ui_.SetUpdateHint("しばらくお待ちください。");
    ui_.SetUpdateBigText("IFB設定復元中...");
    ui_.SetStatusTitle("設定復元");
    c.ClosePort();
    if ((ended = AwaitPowerCycle()))
        return false;
    clock_.Sleep(kAfterPromptMs);
    c.ReopenAt(kUpdateSpeed);
    clock_.Sleep(kReopenSettleMs);
    c.ClearInput();
    bool restored = c.Reader().SetEsp32Uart(0, 0, 2);
    if (!restored) {
        c.ClearInput();
        restored = c.Reader().SetEsp32Uart(0, 0, 2);
    }
    c.Reader().SendIfbRestart();
    c.ClearInput();
    clock_.Sleep(kIfbRestoreSettleMs);
    if (restored) {
        c.ClosePort();
        c.FindReader("", false, true);
        clock_.Sleep(kIfbRestoreSettleMs);
    }
    return restored;
}

bool MainWindowState::ReadVersionAfterUpdate(bool ok, bool bootModeLeft) {
    TFlashWrRXCont& c = *FlashWrRXCont();
    // When the speed's restore has left the boot session already, this 0x9D reaches the
    // reader's firmware, which never answers it: fast mode does not wait for that silence.
    if (!(c.FastWait() && bootModeLeft)) {
        SettleAfterLeaving(c.Boot().LeaveBootMode());
    }
    c.ClearInput();
    if (!c.Reader().ReadRomVersion(false)) {
        if (c.RewriteMode())
            return ok; // a recovered module may not answer yet: the written image counts
        AddLog("NG : Get ROM Version", true);
        return false;
    }
    report_.romAfter = c.Reader().RomVersionText;
    if (!plan_.expectedVersion.empty() && c.Reader().RomVersionText != plan_.expectedVersion) {
        AddLog("NG : ROM Version " + c.Reader().RomVersionText + " (" + plan_.expectedVersion +
                   " ではありません)",
               true);
        return false;
    }
    ok = true;
    if (settings_.fInit) {
        ok = WriteFactorySettings();
        AddLog(ok ? "FLASH DATA : OK" : "FLASH DATA : NG", true);
        AddLog("", true);
    }
    AddLog("", true);
    AddLog("ROM Verision : " + c.Reader().RomVersionText, true);
    return ok;
}

void MainWindowState::ShowResult(bool ok) {
    TFlashWrRXCont& c = *FlashWrRXCont();
    c.ClosePort();
    ui_.SetStatusTitle("");
    if (ok) {
        AddLog("アップデートが正常に終了しました。", true);
        AddLog("", true);
        ui_.ShowUpdateResult(true, "アップデートが正常に終了しました");
        ui_.PlaySound("Sound_ring5");
        if (c.RewriteMode())
            ui_.SetUpdateCommandsEnabled(false);
        return;
    }
    AddLog("アップデートに失敗しました。", true);
    AddLog("", true);
    ui_.ShowUpdateResult(false, "アップデートに失敗しました");
    ui_.PlaySound("Sound_alarm1");
    ui_.SetMainWindowEnabled(true);
    ui_.SetUpdateCommandsEnabled(false);
    if (!promptAdvice_.empty())
        report_.advice = promptAdvice_;
    else
        report_.advice = plan_.advice ? *plan_.advice : FailureAdvice();
    for (const auto& line : report_.advice)
        AddLog(line, true);
}

std::vector<std::string> MainWindowState::FailureAdvice() const {
    switch (failStage_) {
    case TFailStage::Write:
        return {kRestartAdvice, "再度ソフトを起動し、［再書込み行う］にチェックを入れてもう一度書"
                                "き込みを行ってください。"};
    case TFailStage::IdCheck:
    case TFailStage::Erase:
    case TFailStage::Verify:
        return {kRestartAdvice, "再度ソフトを起動し、もう一度書き込みを行ってください。"};
    case TFailStage::BitRate:
        if (const int next = FlashWrRXCont()->Boot().LearntCeiling; next != 0)
            return {"次回は " + std::to_string(next) +
                    "bps で書き込みます。電源を入れ直してもう一度書き込んでください"};
        return {RetryAdvice(FlashWrRXCont()->BootRateRefused()), kRestartAdvice};
    case TFailStage::None:
    case TFailStage::IfbRestore:
        break;
    }
    return {"R/Wの接続、設定を確認してください。", kRestartAdvice,
            "再度ソフトを起動し、もう一度書き込みを行ってください。"};
}

void MainWindowState::WaitForConfirmation() {
    clock_.ProcessMessages();
    ui_.EnableUpdateConfirmation();
    while (ui_.UpdateConfirmationPending()) {
        clock_.ProcessMessages();
        clock_.Sleep(TSerialLink::kPollIntervalMs);
    }
    ui_.CloseUpdateDialog();
    ui_.SetStatusTitle("");
    ui_.SetGauge(0);
    ui_.SetMainWindowEnabled(true);
}

bool MainWindowState::ProveHeldImage() {
    TFlashWrRXCont& c = *FlashWrRXCont();
    // The target computes the CRC of what it holds: nothing is erased or written to ask.
    const bool matched = c.Boot().CompareDeviceCrc();
    const bool answered = c.Boot().DeviceCrc.has_value();
    if (answered)
        report_.station.proofCrc = c.Boot().DeviceCrc;
    provenHeld_ = matched;
    AddLog(matched ? "書き込み済みの確認 : OK"
           : answered ? "書き込み済みの確認 : NG (CRC " + HexText(*c.Boot().DeviceCrc, 4) + ")"
                      : "書き込み済みの確認 : NG (応答なし)",
           true);
    return answered;
}

bool MainWindowState::ConnectAtTheLinesRate(bool board, uint32_t matchLongerMs) {
    TFlashWrRXCont& c = *FlashWrRXCont();
    // 自動 starts no faster than what this port's line was found to carry.
    const bool automatic = env_.BPSspeed == kBootSpeedAuto && !board;
    // Kept for the adapter where it has an identity of its own: it may come back under
    // another device name, and so another port number.
    const std::string identity = c.AdapterIdentity();
    const std::string port = identity.empty() ? c.PortName() : identity;
    const std::string adapter = plan_.bootCeilingsPath.empty() ? "" : PortDescription(c);
    std::optional<BootCeiling> ceiling;
    if (automatic && !plan_.bootCeilingsPath.empty())
        ceiling = LoadBootCeiling(plan_.bootCeilingsPath, port, adapter, UtcToday());
    c.Boot().AutoCeiling = ceiling ? ceiling->rate : 0;
    if (ceiling)
        AddLog("通信スピード 自動: このポートは " + std::to_string(ceiling->rate) + "bps まで (" +
                   ceiling->date + " に確認)",
               true);
    const bool ok = c.Boot().ConnectBootMode(matchLongerMs);
    // Kept for the next update on this port; one that is not kept is not promised.
    if (c.Boot().LearntCeiling != 0 &&
        (plan_.bootCeilingsPath.empty() ||
         !SaveBootCeiling(plan_.bootCeilingsPath, port,
                          {c.Boot().LearntCeiling, UtcToday(), adapter}))) {
        if (!plan_.bootCeilingsPath.empty())
            AddLog("記録できませんでした: " + plan_.bootCeilingsPath, true);
        c.Boot().LearntCeiling = 0;
    }
    return ok;
}

namespace {

// What one phase of the update tells the sequence: whether its step counts as done (as
// the record says it), and what comes next.
struct PhaseResult {
    enum class Next {
        Continue, // the next phase
        Fail,     // the update is NG; only the phases that put the reader back still run
        End,      // the unit ends here: nothing more reaches the module
    };
    bool stepOk = true;
    Next next = Next::Continue;
    std::optional<UnitEnd> end;

    // A step whose failure fails the update.
    static PhaseResult Of(bool ok) { return {ok, ok ? Next::Continue : Next::Fail, {}}; }
    // A step whose failure is only recorded.
    static PhaseResult Noted(bool ok) { return {ok, Next::Continue, {}}; }
    static PhaseResult Ended(UnitEnd end) { return {false, Next::End, std::move(end)}; }
};

// One phase: its step's name in the record, whether it runs at all, what it shows before
// its step (untimed), the step itself (timed, recorded), and what it logs after.
struct Phase {
    const char* name;
    // Runs after a failure too: it puts the reader (or board) back as it was.
    bool restores = false;
    std::function<bool()> applies;
    std::function<void()> before;
    std::function<PhaseResult()> run;
    std::function<void(bool ok)> after;
    // The stage whose advice a failure (or an error while it runs) gives.
    MainWindowState::TFailStage stage = MainWindowState::TFailStage::None;
};

} // namespace

void MainWindowState::RunFirmwareUpdate() {
    OperationScope command(*this);
    failStage_ = TFailStage::None;
    if (!UpdatePreconditionsHold())
        return;
    updateRunning_ = true;
    TFlashWrRXCont& c = *FlashWrRXCont();
    const bool fCpuProg = settings_.fCpuProg;
    StartReport();
    ifbAnswers_.reset();
    promptAdvice_.clear();
    provenHeld_ = false;

    AddLog("", true);
    ui_.SetMainWindowEnabled(false);
    ui_.OpenUpdateDialog();

    bool speedChanged = false;
    bool ifbSwitched = false;
    bool restoring = false;
    bool board = false;         // an interface board relays the boot session
    uint32_t matchLongerMs = 0; // pauses skipped before bit-rate matching
    bool ok = true;
    auto flashStep = [&](const char* name, const char* bigText, const char* title,
                         const char* okLine, const char* ngLine, TFailStage stage,
                         std::function<bool()> run) {
        return Phase{name,
                     false,
                     [this] { return !provenHeld_; }, // held already: nothing to do again
                     [this, bigText, title] { Step(bigText, title); },
                     [run] { return PhaseResult::Of(run()); },
                     [this, stage, okLine, ngLine](bool done) {
                         if (!done)
                             failStage_ = stage;
                         AddLog(done ? okLine : ngLine, true);
                     },
                     stage};
    };
    const Phase phases[] = {
        {"link",
         false,
         {},
         {},
         [&] { return PhaseResult::Of(LinkUp(speedChanged, ifbSwitched)); },
         [&](bool done) {
             c.ClearInput();
             if (!done)
                 AddLog("NG: Port Open", true);
             else
                 ui_.SetStatusTitle("");
         }},
        {"program-mode",
         false,
         [&] { return !c.RewriteMode(); },
         {},
         [&] { return PhaseResult::Of(c.EnterProgramMode()); },
         [&](bool done) {
             if (!done) {
                 AddLog("NG: SetProgMode", true);
                 return;
             }
             // Fast mode: bit-rate matching starts at once and repeats until the boot
             // loader hears it, for as long as the skipped pauses would have.
             if (c.FastWait())
                 matchLongerMs = SafeWaitMs(settings_.ResWaitTime) + kBeforeConnectMs;
             else
                 Wait(settings_.ResWaitTime);
             c.ClearInput();
         }},
        {"connect",
         false,
         {},
         [&] {
             c.ClearInput();
             if (matchLongerMs == 0)
                 clock_.Sleep(kBeforeConnectMs);
             Step("書込設定中...", "");
             c.ClearInput();
             // The interface board relays the boot session at the speed it was set to, in
             // either mode.
             board = c.RewriteMode() ? ifbFound_ : ifbAnswers_.value_or(false);
             c.Boot().BootLinkSpeedFixed = board;
             if (board && !c.RewriteMode())
                 AddLog("I/F ボード経由: " + std::to_string(c.LineRate()) + "bps", true);
         },
         [&] { return PhaseResult::Of(ConnectAtTheLinesRate(board, matchLongerMs)); },
         [&](bool done) {
             if (done) {
                 report_.bootRate = c.DriverLineRate(); // the rate the line ran
                 if (board)
                     report_.bootRateBy = "board";
             } else if (c.BootRateRefused() != RefusedSetting::None) {
                 failStage_ = TFailStage::BitRate;
             }
             report_.bootRateFailed = c.Boot().FailedBootRate;
             AddLog(done ? "書込設定       : OK" : "書込設定       : NG", true);
         }},
        flashStep("id-check", "ID照合中...", "ID照合", "ID照合         : OK", "ID照合         : NG",
                  TFailStage::IdCheck, [&] { return c.PassIdCodeCheck(fCpuProg); }),
        // A module that may hold the image already: its own CRC tells, before any erase.
        {"proof",
         false,
         [this] { return plan_.proveFirst; },
         [this] { Step("ベリファイ中...", "ベリファイ"); },
         [this] { return PhaseResult::Noted(ProveHeldImage()); },
         {}},
        flashStep("erase", "イレース中...", "イレース", "イレース       : OK",
                  "イレース       : NG", TFailStage::Erase,
                  [&] { return c.Boot().EraseUserArea(fCpuProg); }),
        flashStep("write", "ライト中...", "ライト", "ライト         : OK", "ライト         : NG",
                  TFailStage::Write, [&] { return c.Boot().WriteImage(true, fCpuProg); }),
        flashStep("verify", "ベリファイ中...", "ベリファイ", "ベリファイ     : OK",
                  "ベリファイ     : NG", TFailStage::Verify,
                  [&] { return c.Boot().CompareDeviceCrc(); }),
        {"restore",
         true,
         [&] {
             restoring = !c.RewriteMode() && speedChanged;
             return restoring;
         },
         {},
         [&] {
             std::optional<UnitEnd> ended;
             const bool restored = RestoreReaderSpeed(ok, ended);
             if (ended)
                 return PhaseResult::Ended(std::move(*ended));
             // A module left as it was counts only with its reader running as before.
             return provenHeld_ ? PhaseResult::Of(restored) : PhaseResult::Noted(restored);
         },
         {}},
        {"ifb-restore",
         true,
         [&] { return c.RewriteMode() && ifbSwitched; },
         {},
         [&] {
             std::optional<UnitEnd> ended;
             const bool restored = RestoreInterfaceBoard(ended);
             if (ended)
                 return PhaseResult::Ended(std::move(*ended));
             if (!restored)
                 failStage_ = TFailStage::IfbRestore;
             return PhaseResult::Of(restored);
         },
         {}},
        {"version",
         false,
         {},
         {},
         [&] { return PhaseResult::Of(ReadVersionAfterUpdate(ok, restoring)); },
         {}},
    };

    // Runs the phases in order and keeps each step's result and duration for the record.
    std::string runningStep;
    TFailStage runningStage = TFailStage::None; // the flash step under way, for its advice
    // From here on every way out writes the record: a stop raises from the first pump.
    try {
        clock_.ProcessMessages();
        ui_.SetUpdateHint("書き込み中は、電源を切らないでください");
        ui_.SetUpdateBigText("書き込み開始...");
        clock_.ProcessMessages();
        for (const Phase& phase : phases) {
            if ((!ok && !phase.restores) || (phase.applies && !phase.applies()))
                continue;
            if (phase.before)
                phase.before();
            const uint32_t started = clock_.GetTickCount();
            runningStep = phase.name;
            runningStage = phase.stage;
            if (plan_.observer != nullptr)
                plan_.observer->StepStarted(phase.name, report_);
            PhaseResult result = phase.run();
            runningStage = TFailStage::None;
            if (result.next == PhaseResult::Next::End) {
                // Nothing more reaches the module: no restore, no version question.
                ok = false;
                report_.steps.push_back({result.end->stage, false, 0});
                promptAdvice_ = result.end->advice;
                break;
            }
            report_.steps.push_back({phase.name, result.stepOk, clock_.GetTickCount() - started});
            if (plan_.observer != nullptr)
                plan_.observer->StepEnded(phase.name, report_);
            if (result.next == PhaseResult::Next::Fail)
                ok = false;
            if (phase.after)
                phase.after(result.stepOk);
        }
    } catch (...) {
        // Whatever went wrong on the way (or a stop), the verdict is NG and the run still
        // ends; the advice follows the step that was running.
        ok = false;
        report_.steps.push_back({runningStep.empty() ? "exception" : runningStep, false, 0});
        if (runningStage != TFailStage::None)
            failStage_ = runningStage;
    }
    // The steps' OK stands only where the module's own answers bear it out.
    if (ok) {
        report_.deviceCrc = c.Boot().DeviceCrc;
        if (const std::string step = ContradictedStep(report_); !step.empty()) {
            ok = false;
            for (auto& done : report_.steps)
                done.ok = done.ok && done.name != step;
            if (step == "verify")
                failStage_ = TFailStage::Verify;
        }
    }

    ShowResult(ok);
    FinishReport(ok);
    WaitForConfirmation();
    updateRunning_ = false;
}

void MainWindowState::StartReport() {
    report_ = UnitReport();
    reportOpen_ = true;
    FlashWrRXCont()->Boot().ClearLastSession();
}

UpdateReport MainWindowState::UnitReport() const {
    TFlashWrRXCont& c = *FlashWrRXCont();
    UpdateReport report = FreshReport();
    report.readerSpeed = env_.BaudRate;
    report.model = c.Reader().ModelName;
    report.romBefore = c.Reader().RomVersionText;
    return report;
}

UpdateReport MainWindowState::FreshReport() const {
    TFlashWrRXCont& c = *FlashWrRXCont();
    UpdateReport report;
    report.id = plan_.recordId.empty() ? NewRecordId() : plan_.recordId;
    report.toolVersion = "VX7Update " + ReadProductVersion();
    report.startedUtc = UtcNow();
    report.host = HostName();
    report.port = c.PortName();
    report.imageSource = imageSource_;
    report.imageCrc = c.Image().ComputeImageCrc();
    report.cpuType = CpuTypeName(c.EnvSettings().fCPUType);
    report.station = plan_.station;
    return report;
}

void MainWindowState::ResetReport() {
    report_ = FreshReport();
}

void MainWindowState::FinishReport(bool ok) {
    TFlashWrRXCont& c = *FlashWrRXCont();
    reportOpen_ = false;
    report_.endedUtc = UtcNow();
    report_.ok = ok;
    report_.deviceCrc = c.Boot().DeviceCrc;
    report_.interrupted = plan_.stopRequested && plan_.stopRequested();
    report_.skipped = ok && provenHeld_ && plan_.skipWhenProven;
    if (!ok)
        report_.failureStage = FailureStageName();
    WriteRecord();
}

const UpdateReport& MainWindowState::RecordInterruptedSearch() {
    RecordSearchEnd(true, "");
    return report_;
}

const UpdateReport& MainWindowState::RecordUnitError(const std::string& reason) {
    updateRunning_ = false;
    if (reportOpen_) {
        report_.advice.push_back(reason);
        FinishReport(false);
    } else if (report_.endedUtc.empty()) {
        RecordSearchEnd(false, reason);
    }
    return report_;
}

void MainWindowState::RecordSearchEnd(bool interrupted, const std::string& reason) {
    ResetReport();
    report_.endedUtc = report_.startedUtc;
    report_.failureStage = "find";
    report_.interrupted = interrupted;
    if (!reason.empty())
        report_.advice.push_back(reason);
    WriteRecord();
}

void MainWindowState::WriteRecord() {
    if (plan_.takeRecord) {
        plan_.takeRecord(RecordLine(report_));
        return;
    }
    if (plan_.recordsPath.empty())
        return;
    const RecordsRoute route{plan_.recordsPath, plan_.recordsPlace};
    AdoptPlaceRecords(route);
    std::string error;
    if (!AppendRecord(plan_.recordsPath, RecordLine(report_), error)) {
        AddLog("記録できませんでした: " + plan_.recordsPath + " (" + error + ")", true);
        return;
    }
    AddLog("記録: " + plan_.recordsPath, true);
    if (!route.Forwarded())
        return;
    // Kept here whatever happens: a place that is away gets it with a later record.
    RecordsForwarder forwarder(route);
    if (forwarder.Forward(error))
        AddLog("転送: " + route.place, true);
    else
        AddLog("転送できません: " + route.place + " (" + error + ") 未転送 " +
                   std::to_string(forwarder.Backlog()) + " 件は次の記録のときに転送します",
               true);
}

std::string MainWindowState::FailureStageName() const {
    // These two outlast the step that failed; otherwise the first step that failed names it.
    if (failStage_ == TFailStage::IfbRestore)
        return "ifb-restore";
    if (failStage_ == TFailStage::BitRate)
        return RefusalStage(FlashWrRXCont()->BootRateRefused());
    // A proof that got no answer is no failure of its own: the module was written after it.
    for (const auto& step : report_.steps)
        if (!step.ok && step.name != "proof")
            return step.name;
    return "version";
}
