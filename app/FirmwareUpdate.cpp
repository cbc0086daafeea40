#include "app/MainWindowState.h"

#include "app/BootCeilings.h"
#include "app/ProductVersion.h"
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
    TEnumCom ports(c.PortSource);
    ports.Enumerate();
    for (size_t i = 0; i < ports.Count(); ++i)
        if (ports.Item(i).Name == c.Link.CommX1->Port())
            return ports.Item(i).Description;
    return "";
}

} // namespace

void MainWindowState::TB_WriteClick() {
    TFlashWrRXCont* c = FlashWrRXCont();
    if (c == nullptr || Busy())
        return; // one command at a time: never an update inside another command's wait
    if (c->ReaderReady)
        RunFirmwareUpdate();
    else
        c->ShowErrorMessage();
}

void MainWindowState::Wait(int32_t ms) {
    Clock.Sleep(SafeWaitMs(ms));
}

void MainWindowState::SettleAfterLeaving(bool leaveAcknowledged) {
    // The reader firmware restarts after an acknowledged 0x9D: in fast mode the pause ends
    // when it answers. Unacknowledged, the boot loader may still be in its session, and
    // reader frames must not reach it: the pause is waited out.
    if (FlashWrRXCont()->FastWait && leaveAcknowledged)
        FlashWrRXCont()->SettleUntilReady(SafeWaitMs(Settings.ResWaitTime));
    else
        Wait(Settings.ResWaitTime);
}

void MainWindowState::Step(const std::string& bigText, const std::string& title) {
    Ui.SetUpdateBigText(bigText);
    Ui.SetStatusTitle(title);
    Ui.SetAddressText("");
    Clock.ProcessMessages();
}

bool MainWindowState::UpdatePreconditionsHold() {
    TFlashWrRXCont& c = *FlashWrRXCont();
    if (!c.Image.ImageLoaded) {
        AddLog("ＲＯＭデータがありません。読み込んでから再実行してください", true);
        return false;
    }
    // Nothing is sent unless every value the update may need is there.
    using Key = ProductConfiguration::Key;
    std::string problems;
    for (Key key : {Key::ProgramModeAccessCode, Key::IdCodeA, Key::IdCodeB}) {
        if ((key == Key::ProgramModeAccessCode && c.RewriteMode) || c.Product.Value(key) != nullptr)
            continue;
        AddLog("NG: " + c.Product.Problem(key), true);
        problems += (problems.empty() ? "" : "\n") + c.Product.Problem(key);
    }
    if (!c.Boot.ImageCoversUserArea(Settings.fCpuProg)) {
        const std::string text =
            "ROMデータの大きさがユーザ領域と合いません。ROMサイズの設定を確認してください";
        AddLog("NG: " + text, true);
        problems += (problems.empty() ? "" : "\n") + text;
    }
    if (problems.empty())
        return true;
    Ui.ShowMessage(problems);
    return false;
}

bool MainWindowState::FastWithoutBoard() const {
    return FlashWrRXCont()->FastWait && ifbAnswers_.has_value() && !*ifbAnswers_;
}

void MainWindowState::RestartInterfaceBoard() {
    if (!FastWithoutBoard())
        FlashWrRXCont()->Reader.SendIfbRestart();
}

bool MainWindowState::LinkUp(bool& speedChanged, bool& ifbSwitched) {
    TFlashWrRXCont& c = *FlashWrRXCont();
    auto reopenAt = [&c](int rate) {
        c.Link.CommX1->SetBaudRate(rate);
        return c.OpenPort(
            static_cast<uint8_t>(TSerialLink::PortNumberOfName(c.Link.CommX1->Port())));
    };
    if (!c.RewriteMode) {
        Ui.SetUpdateBigText("ボーレート変更中...");
        Ui.SetStatusTitle("");
        SavedBaudRate = RestoreBaudRate.value_or(EnvSettings.BaudRate);
        SavedModeByte = RestoreModeByte.value_or(OpMode.OpModeByte);
        OpMode.OpModeByte = 0;
        // Asked while the reader still runs, before its restarts: in fast mode, which leaves
        // out the board's restarts where none answers, and wherever the boot session could
        // leave 19200, which a board cannot follow. A lost answer is no missing board.
        const int bootSpeed = EnvSettings.BPSspeed;
        if (c.FastWait || bootSpeed == kBootSpeedAuto || bootSpeed > kUpdateSpeed)
            ifbAnswers_ =
                c.Reader.IfbAnswers(kIfbQuestionMs) || c.Reader.IfbAnswers(kIfbQuestionMs);
        speedChanged = c.Reader.SetReaderBaudRate(kUpdateSpeed, !FastWithoutBoard());
        RestartInterfaceBoard();
        c.Link.RxClear();
        bool ok = reopenAt(kUpdateSpeed);
        c.SettleUntilReady(kReopenSettleMs);
        if (ok) {
            c.Link.RxClear();
            ok = c.CheckModelName(false) == 1;
            if (!ok) {
                c.Link.RxClear();
                ok = c.CheckModelName(false) == 1;
            }
        }
        AddLog(ok ? "ボーレート変更 : OK" : "ボーレート変更 : NG", true);
        return ok;
    }
    if (IfbFound) {
        Ui.SetUpdateBigText("IFB再書込設定中...");
        Ui.SetStatusTitle("再書込設定");
        c.Link.RxClear();
        c.Reader.SetEsp32Uart(2, 0, 2);
        ifbSwitched = c.Reader.SetEsp32Uart(2, 0, 2);
        if (!ifbSwitched) {
            c.Link.RxClear();
            ifbSwitched = c.Reader.SetEsp32Uart(2, 0, 2);
        }
        c.Reader.SendIfbRestart();
        c.Link.RxClear();
        Clock.Sleep(kIfbSettleMs);
        bool ok = reopenAt(kUpdateSpeed);
        c.Reader.SendIfbRestart();
        c.Link.RxClear();
        Clock.Sleep(kReopenSettleMs);
        if (ok) {
            ok = c.Reader.SetEsp32SystemMode();
            if (!ok)
                ok = c.Reader.SetEsp32SystemMode();
        }
        return ok;
    }
    return reopenAt(kUpdateSpeed);
}

bool MainWindowState::RestoreReaderSpeed(bool flashOk) {
    TFlashWrRXCont& c = *FlashWrRXCont();
    // After a failed flash step 0x9D restarts the boot loader, not the reader: no reader
    // question for it, the pauses are waited out.
    struct FastWaitScope {
        bool& flag;
        bool saved;
        ~FastWaitScope() { flag = saved; }
    } fastWait{c.FastWait, c.FastWait};
    c.FastWait = c.FastWait && flashOk;
    Ui.SetUpdateHint("しばらくお待ちください。");
    Ui.SetUpdateBigText("ボーレート復元中...");
    Ui.SetStatusTitle("");
    SettleAfterLeaving(c.Boot.LeaveBootMode());
    c.ClosePort();
    // The power may come back at any moment until the prompt is answered, unless the
    // module answered before that.
    c.Link.FarEndRestarts();
    // Nothing was written: the target's restart on leaving brings the reader back as it
    // was, with no power cycle to ask for.
    if (!provenHeld_)
        Ui.ShowPowerCyclePrompt(kPowerCycleCaption, kPowerCycleLine1, kPowerCycleLine2);
    if (c.Link.FarEndMayBeRestarting())
        c.Link.FarEndRestarts();
    // Fast mode asks the reader once the port is open again, within both pauses.
    uint32_t settleMs = kReopenSettleMs;
    if (c.FastWait)
        settleMs += kAfterPromptMs;
    else
        Clock.Sleep(kAfterPromptMs);
    uint8_t port = static_cast<uint8_t>(TSerialLink::PortNumberOfName(c.Link.CommX1->Port()));
    c.Link.CommX1->SetBaudRate(kUpdateSpeed);
    c.OpenPort(port);
    c.SettleUntilReady(settleMs);
    c.Link.RxClear();
    OpMode.OpModeByte = SavedModeByte;
    c.Reader.SetReaderBaudRate(SavedBaudRate, !FastWithoutBoard());
    RestartInterfaceBoard();
    c.Link.RxClear();
    c.Link.CommX1->SetBaudRate(SavedBaudRate);
    bool restored = c.OpenPort(port);
    c.SettleUntilReady(kReopenSettleMs);
    if (restored) {
        restored = c.CheckModelName(false) == 1;
        for (int calls = 1; !restored && calls < 3; ++calls) {
            c.Link.RxClear();
            restored = c.CheckModelName(false) == 1;
        }
    }
    AddLog(restored ? "ボーレート復元 : OK" : "ボーレート復元 : NG", true);
    return restored;
}

bool MainWindowState::RestoreInterfaceBoard() {
    TFlashWrRXCont& c = *FlashWrRXCont();
    c.Boot.LeaveBootMode();
    Wait(Settings.ResWaitTime);
    c.Link.RxClear();
    Ui.SetUpdateHint("しばらくお待ちください。");
    Ui.SetUpdateBigText("IFB設定復元中...");
    Ui.SetStatusTitle("設定復元");
    c.ClosePort();
    Ui.ShowPowerCyclePrompt(kPowerCycleCaption, kPowerCycleLine1, kPowerCycleLine2);
    Clock.Sleep(kAfterPromptMs);
    c.Link.CommX1->SetBaudRate(kUpdateSpeed);
    c.OpenPort(static_cast<uint8_t>(TSerialLink::PortNumberOfName(c.Link.CommX1->Port())));
    Clock.Sleep(kReopenSettleMs);
    c.Link.RxClear();
    bool restored = c.Reader.SetEsp32Uart(0, 0, 2);
    if (!restored) {
        c.Link.RxClear();
        restored = c.Reader.SetEsp32Uart(0, 0, 2);
    }
    c.Reader.SendIfbRestart();
    c.Link.RxClear();
    Clock.Sleep(kIfbRestoreSettleMs);
    if (restored) {
        c.ClosePort();
        c.FindReader("", false, true);
        Clock.Sleep(kIfbRestoreSettleMs);
    }
    return restored;
}

bool MainWindowState::ReadVersionAfterUpdate(bool ok, bool bootModeLeft) {
    TFlashWrRXCont& c = *FlashWrRXCont();
    // When the speed's restore has left the boot session already, this 0x9D reaches the
    // reader's firmware, which never answers it: fast mode does not wait for that silence.
    if (!(c.FastWait && bootModeLeft)) {
        SettleAfterLeaving(c.Boot.LeaveBootMode());
    }
    c.Link.RxClear();
    if (!c.Reader.ReadRomVersion(false)) {
        if (c.RewriteMode)
            return ok; // a recovered module may not answer yet: the written image counts
        AddLog("NG : Get ROM Version", true);
        return false;
    }
    Report.romAfter = c.Reader.RomVersionText;
    if (!ExpectedVersion.empty() && c.Reader.RomVersionText != ExpectedVersion) {
        AddLog("NG : ROM Version " + c.Reader.RomVersionText + " (" + ExpectedVersion +
                   " ではありません)",
               true);
        return false;
    }
    ok = true;
    if (Settings.fInit) {
        ok = WriteFactorySettings();
        AddLog(ok ? "FLASH DATA : OK" : "FLASH DATA : NG", true);
        AddLog("", true);
    }
    AddLog("", true);
    AddLog("ROM Verision : " + c.Reader.RomVersionText, true);
    return ok;
}

void MainWindowState::ShowResult(bool ok) {
    TFlashWrRXCont& c = *FlashWrRXCont();
    c.ClosePort();
    Ui.SetStatusTitle("");
    if (ok) {
        AddLog("アップデートが正常に終了しました。", true);
        AddLog("", true);
        Ui.ShowUpdateResult(true, "アップデートが正常に終了しました");
        Ui.PlaySound("Sound_ring5");
        if (c.RewriteMode)
            Ui.SetUpdateCommandsEnabled(false);
        return;
    }
    AddLog("アップデートに失敗しました。", true);
    AddLog("", true);
    Ui.ShowUpdateResult(false, "アップデートに失敗しました");
    Ui.PlaySound("Sound_alarm1");
    Ui.SetMainWindowEnabled(true);
    Ui.SetUpdateCommandsEnabled(false);
    if (!promptAdvice_.empty())
        Report.advice = promptAdvice_;
    else
        Report.advice = AdviceOverride ? *AdviceOverride : FailureAdvice();
    for (const auto& line : Report.advice)
        AddLog(line, true);
}

std::vector<std::string> MainWindowState::FailureAdvice() const {
    switch (FailStage) {
    case TFailStage::Write:
        return {kRestartAdvice, "再度ソフトを起動し、［再書込み行う］にチェックを入れてもう一度書"
                                "き込みを行ってください。"};
    case TFailStage::IdCheck:
    case TFailStage::Erase:
    case TFailStage::Verify:
        return {kRestartAdvice, "再度ソフトを起動し、もう一度書き込みを行ってください。"};
    case TFailStage::BitRate:
        if (const int next = FlashWrRXCont()->Boot.LearntCeiling; next != 0)
            return {"次回は " + std::to_string(next) +
                    "bps で書き込みます。電源を入れ直してもう一度書き込んでください"};
        return {RetryAdvice(FlashWrRXCont()->Boot.BitRateRefusedSetting), kRestartAdvice};
    case TFailStage::None:
    case TFailStage::IfbRestore:
        break;
    }
    return {"R/Wの接続、設定を確認してください。", kRestartAdvice,
            "再度ソフトを起動し、もう一度書き込みを行ってください。"};
}

void MainWindowState::WaitForConfirmation() {
    Clock.ProcessMessages();
    Ui.EnableUpdateConfirmation();
    while (Ui.UpdateConfirmationPending()) {
        Clock.ProcessMessages();
        Clock.Sleep(TSerialLink::kPollIntervalMs);
    }
    Ui.CloseUpdateDialog();
    Ui.SetStatusTitle("");
    Ui.SetGauge(0);
    Ui.SetMainWindowEnabled(true);
}

bool MainWindowState::ProveHeldImage() {
    TFlashWrRXCont& c = *FlashWrRXCont();
    // The target computes the CRC of what it holds: nothing is erased or written to ask.
    Step("ベリファイ中...", "ベリファイ");
    const uint32_t started = Clock.GetTickCount();
    const bool matched = c.Boot.CompareDeviceCrc();
    const bool answered = c.Boot.DeviceCrc.has_value();
    Report.steps.push_back({"proof", answered, Clock.GetTickCount() - started});
    if (answered)
        Report.station.proofCrc = c.Boot.DeviceCrc;
    provenHeld_ = matched;
    AddLog(matched    ? "書き込み済みの確認 : OK"
           : answered ? "書き込み済みの確認 : NG (CRC " + HexText(*c.Boot.DeviceCrc, 4) + ")"
                      : "書き込み済みの確認 : NG (応答なし)",
           true);
    return matched;
}

bool MainWindowState::ConnectAtTheLinesRate(bool board, uint32_t matchLongerMs) {
    TFlashWrRXCont& c = *FlashWrRXCont();
    // 自動 starts no faster than what this port's line was found to carry.
    const bool automatic = EnvSettings.BPSspeed == kBootSpeedAuto && !board;
    // Kept for the adapter where it has an identity of its own: it may come back under
    // another device name, and so another port number.
    const std::string identity = c.Link.CommX1->AdapterIdentity();
    const std::string port = identity.empty() ? c.Link.CommX1->Port() : identity;
    const std::string adapter = BootCeilingsPath.empty() ? "" : PortDescription(c);
    std::optional<BootCeiling> ceiling;
    if (automatic && !BootCeilingsPath.empty())
        ceiling = LoadBootCeiling(BootCeilingsPath, port, adapter, UtcToday());
    c.Boot.AutoCeiling = ceiling ? ceiling->rate : 0;
    if (ceiling)
        AddLog("通信スピード 自動: このポートは " + std::to_string(ceiling->rate) + "bps まで (" +
                   ceiling->date + " に確認)",
               true);
    const bool ok = c.Boot.ConnectBootMode(matchLongerMs);
    // Kept for the next update on this port; one that is not kept is not promised.
    if (c.Boot.LearntCeiling != 0 &&
        (BootCeilingsPath.empty() ||
         !SaveBootCeiling(BootCeilingsPath, port, {c.Boot.LearntCeiling, UtcToday(), adapter}))) {
        if (!BootCeilingsPath.empty())
            AddLog("記録できませんでした: " + BootCeilingsPath, true);
        c.Boot.LearntCeiling = 0;
    }
    return ok;
}

void MainWindowState::RunFirmwareUpdate() {
    OperationScope command(*this);
    FailStage = TFailStage::None;
    if (!UpdatePreconditionsHold())
        return;
    updateRunning_ = true;
    TFlashWrRXCont& c = *FlashWrRXCont();
    const bool fCpuProg = Settings.fCpuProg;
    StartReport();
    ifbAnswers_.reset();
    promptAdvice_.clear();
    provenHeld_ = false;
    // Runs one step of the sequence and keeps its result and duration for the record.
    std::string runningStep;
    TFailStage runningStage = TFailStage::None; // the flash step under way, for its advice
    auto timed = [this, &runningStep](const char* name, const std::function<bool()>& run) {
        const uint32_t started = Clock.GetTickCount();
        runningStep = name;
        if (StepChanged)
            StepChanged(name);
        bool result = run();
        Report.steps.push_back({name, result, Clock.GetTickCount() - started});
        if (StepChanged)
            StepChanged("");
        return result;
    };

    AddLog("", true);
    Ui.SetMainWindowEnabled(false);
    Ui.OpenUpdateDialog();
    bool ok = true;
    // From here on every way out writes the record: a stop raises from the first pump.
    try {
        Clock.ProcessMessages();
        Ui.SetUpdateHint("書き込み中は、電源を切らないでください");
        Ui.SetUpdateBigText("書き込み開始...");
        Clock.ProcessMessages();

        bool speedChanged = false;
        bool ifbSwitched = false;
        uint32_t matchLongerMs = 0; // pauses skipped before bit-rate matching
        ok = timed("link", [&] { return LinkUp(speedChanged, ifbSwitched); });

        c.Link.RxClear();
        if (!ok) {
            AddLog("NG: Port Open", true);
        } else {
            Ui.SetStatusTitle("");
            if (!c.RewriteMode) {
                ok = timed("program-mode", [&] { return c.EnterProgramMode(); });
                if (ok) {
                    // Fast mode: bit-rate matching starts at once and repeats until the
                    // boot loader hears it, for as long as the skipped pauses would have.
                    if (c.FastWait)
                        matchLongerMs = SafeWaitMs(Settings.ResWaitTime) + kBeforeConnectMs;
                    else
                        Wait(Settings.ResWaitTime);
                    c.Link.RxClear();
                } else {
                    AddLog("NG: SetProgMode", true);
                }
            }
        }
        if (ok) {
            c.Link.RxClear();
            if (matchLongerMs == 0)
                Clock.Sleep(kBeforeConnectMs);
            Step("書込設定中...", "");
            c.Link.RxClear();
            // The interface board relays the boot session at the speed it was set to, in
            // either mode.
            const bool board = c.RewriteMode ? IfbFound : ifbAnswers_.value_or(false);
            c.Boot.BootLinkSpeedFixed = board;
            if (board && !c.RewriteMode)
                AddLog("I/F ボード経由: " + std::to_string(c.Link.CommX1->BaudRate()) + "bps",
                       true);
            ok = timed("connect", [&] { return ConnectAtTheLinesRate(board, matchLongerMs); });
            if (ok) {
                Report.bootRate = c.Link.CommX1->DriverBaudRate(); // the rate the line ran
                if (board)
                    Report.bootRateBy = "board";
            } else if (c.Boot.BitRateRefusedSetting != RefusedSetting::None) {
                FailStage = TFailStage::BitRate;
            }
            Report.bootRateFailed = c.Boot.FailedBootRate;
            AddLog(ok ? "書込設定       : OK" : "書込設定       : NG", true);
        }
        // The steps that touch the flash, each with the stage its failure advises on.
        struct FlashStep {
            const char* name;
            const char* bigText;
            const char* title;
            const char* okLine;
            const char* ngLine;
            TFailStage stage;
            std::function<bool()> run;
        };
        const FlashStep steps[] = {
            {"id-check", "ID照合中...", "ID照合", "ID照合         : OK", "ID照合         : NG",
             TFailStage::IdCheck, [&] { return c.PassIdCodeCheck(fCpuProg); }},
            {"erase", "イレース中...", "イレース", "イレース       : OK", "イレース       : NG",
             TFailStage::Erase, [&] { return c.Boot.EraseUserArea(fCpuProg); }},
            {"write", "ライト中...", "ライト", "ライト         : OK", "ライト         : NG",
             TFailStage::Write, [&] { return c.Boot.WriteImage(true, fCpuProg); }},
            {"verify", "ベリファイ中...", "ベリファイ", "ベリファイ     : OK",
             "ベリファイ     : NG", TFailStage::Verify, [&] { return c.Boot.CompareDeviceCrc(); }},
        };
        for (const FlashStep& step : steps) {
            if (!ok)
                break;
            // Held already: nothing to erase, write or check again. Not held: written.
            if (ProveFirst && std::string_view(step.name) == "erase" && ProveHeldImage())
                break;
            Step(step.bigText, step.title);
            runningStage = step.stage;
            ok = timed(step.name, step.run);
            runningStage = TFailStage::None;
            if (!ok)
                FailStage = step.stage;
            AddLog(ok ? step.okLine : step.ngLine, true);
        }

        const bool restoring = !c.RewriteMode && speedChanged;
        // A module left as it was counts only with its reader running as before.
        if (restoring && !timed("restore", [&] { return RestoreReaderSpeed(ok); }) && provenHeld_)
            ok = false;
        if (c.RewriteMode && ifbSwitched &&
            !timed("ifb-restore", [&] { return RestoreInterfaceBoard(); })) {
            FailStage = TFailStage::IfbRestore;
            ok = false;
        }
        if (ok)
            ok = timed("version", [&] { return ReadVersionAfterUpdate(ok, restoring); });
    } catch (const UnitEndedAtPrompt& ended) {
        // Nothing more reaches the module: no restore, no version question.
        ok = false;
        Report.steps.push_back({ended.stage, false, 0});
        promptAdvice_ = ended.advice;
    } catch (...) {
        // Whatever went wrong on the way (or a stop), the verdict is NG and the run still
        // ends; the advice follows the step that was running.
        ok = false;
        Report.steps.push_back({runningStep.empty() ? "exception" : runningStep, false, 0});
        if (runningStage != TFailStage::None)
            FailStage = runningStage;
    }

    ShowResult(ok);
    FinishReport(ok);
    WaitForConfirmation();
    updateRunning_ = false;
}

void MainWindowState::StartReport() {
    Report = UnitReport();
    reportOpen_ = true;
    FlashWrRXCont()->Boot.ClearLastSession();
}

UpdateReport MainWindowState::UnitReport() const {
    TFlashWrRXCont& c = *FlashWrRXCont();
    UpdateReport report = FreshReport();
    report.readerSpeed = EnvSettings.BaudRate;
    report.model = c.Reader.ModelName;
    report.romBefore = c.Reader.RomVersionText;
    return report;
}

UpdateReport MainWindowState::FreshReport() const {
    TFlashWrRXCont& c = *FlashWrRXCont();
    UpdateReport report;
    report.toolVersion = "VX7Update " + ReadProductVersion();
    report.startedUtc = UtcNow();
    report.host = HostName();
    report.port = c.Link.CommX1->Port();
    report.imageSource = ImageSource;
    report.imageCrc = c.Image.ComputeImageCrc();
    report.cpuType = CpuTypeName(c.EnvSettings.fCPUType);
    report.station = ReportStation;
    return report;
}

void MainWindowState::ResetReport() {
    Report = FreshReport();
}

void MainWindowState::FinishReport(bool ok) {
    TFlashWrRXCont& c = *FlashWrRXCont();
    reportOpen_ = false;
    Report.endedUtc = UtcNow();
    Report.ok = ok;
    Report.deviceCrc = c.Boot.DeviceCrc;
    Report.interrupted = StopRequested && StopRequested();
    Report.skipped = ok && provenHeld_ && SkipWhenProven;
    if (!ok)
        Report.failureStage = FailureStageName();
    WriteRecord();
}

const UpdateReport& MainWindowState::RecordInterruptedSearch() {
    RecordSearchEnd(true, "");
    return Report;
}

const UpdateReport& MainWindowState::RecordUnitError(const std::string& reason) {
    updateRunning_ = false;
    if (reportOpen_) {
        Report.advice.push_back(reason);
        FinishReport(false);
    } else if (Report.endedUtc.empty()) {
        RecordSearchEnd(false, reason);
    }
    return Report;
}

void MainWindowState::RecordSearchEnd(bool interrupted, const std::string& reason) {
    ResetReport();
    Report.endedUtc = Report.startedUtc;
    Report.failureStage = "find";
    Report.interrupted = interrupted;
    if (!reason.empty())
        Report.advice.push_back(reason);
    WriteRecord();
}

void MainWindowState::WriteRecord() {
    if (TakeRecord) {
        TakeRecord(RecordLine(Report));
        return;
    }
    if (RecordsPath.empty())
        return;
    std::string error;
    if (AppendRecord(RecordsPath, RecordLine(Report), error))
        AddLog("記録: " + RecordsPath, true);
    else
        AddLog("記録できませんでした: " + RecordsPath + " (" + error + ")", true);
}

std::string MainWindowState::FailureStageName() const {
    // These two outlast the step that failed; otherwise the first step that failed names it.
    if (FailStage == TFailStage::IfbRestore)
        return "ifb-restore";
    if (FailStage == TFailStage::BitRate)
        return RefusalStage(FlashWrRXCont()->Boot.BitRateRefusedSetting);
    // A proof that got no answer is no failure of its own: the module was written after it.
    for (const auto& step : Report.steps)
        if (!step.ok && step.name != "proof")
            return step.name;
    return "version";
}
