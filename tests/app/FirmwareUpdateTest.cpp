#include "app/BootCeilings.h"
#include "app/PowerSwitch.h"
#include "app/UpdateReport.h"
#include "settings/SettingLimits.h"
#include "support/SimulatedReaderFixture.h"
#include "support/TestFolder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <tuple>
#include <unistd.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// The log of a normal-mode update that went well.
const Lines kAllOkLog{"",
                      "ボーレート変更 : OK",
                      "書込設定       : OK",
                      "ID照合         : OK",
                      "イレース       : OK",
                      "ライト         : OK",
                      "ベリファイ     : OK",
                      "ボーレート復元 : OK",
                      "",
                      "ROM Verision : 2.00.0001",
                      "アップデートが正常に終了しました。",
                      ""};

vx7sim::ModuleConfig Module(int baud = 38400, bool ifb = false, bool broken = false) {
    auto config = SimulatedReaderFixture::DemoModule();
    config.readerBaud = baud;
    config.ifbPresent = ifb;
    config.startInBootMode = broken;
    config.romVersionAfterUpdate = "2.00.0001";
    return config;
}

class FirmwareUpdate : public SimulatedReaderFixture {
protected:
    explicit FirmwareUpdate(vx7sim::ModuleConfig config = Module(), bool rewrite = false)
        : SimulatedReaderFixture(std::move(config)) {
        c->SetPortName("COM3");
        ui.answerPortDialog = [rewrite](const PortDialogRequest& request) {
            return PortDialogAnswer{true, request.entries, request.selected, false, rewrite};
        };
        ui.onPowerCyclePrompt = [this] { module.PowerCycle(); };
    }
    void SetUp() override {
        ASSERT_TRUE(state->StartupDiscovery());
        ASSERT_TRUE(c->ReaderReady());
        memo.Clear();
        writesBefore = port->writes.size();
    }
    void Update() {
        uint64_t started = clock.Elapsed();
        state->TB_WriteClick();
        EXPECT_LT(clock.Elapsed() - started, 10u * 60 * 1000)
            << "an update must end within its time-outs";
        EXPECT_FALSE(state->UpdateRunning());
    }
    bool FlashHoldsTheImage() { return FlashHoldsImage(module, *c); }
    bool Result(const std::string& verdict) const {
        return std::any_of(ui.dialog.begin(), ui.dialog.end(), [&](const std::string& line) {
            return line.rfind("result " + verdict, 0) == 0;
        });
    }
    static Lines Advice(const char* stage) {
        const std::string restart = "ソフトを終了し、R/Wの電源を入れ直してください。";
        if (std::string(stage) == "Write")
            return {restart, "再度ソフトを起動し、［再書込み行う］にチェックを入れてもう一度書き込"
                             "みを行ってください。"};
        if (std::string(stage) == "None")
            return {"R/Wの接続、設定を確認してください。", restart,
                    "再度ソフトを起動し、もう一度書き込みを行ってください。"};
        return {restart, "再度ソフトを起動し、もう一度書き込みを行ってください。"};
    }
    bool EndsWith(const Lines& tail) const {
        return memo.lines.size() >= tail.size() &&
               std::equal(tail.begin(), tail.end(),
                          memo.lines.end() - static_cast<long>(tail.size()));
    }
    bool Logged(const std::string& line) const {
        return std::find(memo.lines.begin(), memo.lines.end(), line) != memo.lines.end();
    }
    size_t writesBefore = 0;
};

TEST_F(FirmwareUpdate, NormalModeAllOk) {
    Update();
    EXPECT_EQ(memo.lines, kAllOkLog);
    EXPECT_TRUE(FlashHoldsTheImage());
    EXPECT_EQ(
        ui.prompts,
        (Lines{"電源再投入|R/Wの電源を入れ直してください。|電源再投入後OKを押してください。"}));
    EXPECT_EQ(ui.sounds, Lines{"Sound_ring5"});
    EXPECT_TRUE(Result("OK アップデートが正常に終了しました"));
    ASSERT_GE(ui.dialog.size(), 3u) << "the update never started";
    EXPECT_EQ(ui.dialog.front(), "open");
    EXPECT_EQ(ui.dialog[1], "hint 書き込み中は、電源を切らないでください");
    EXPECT_EQ(ui.dialog.back(), "close");
    EXPECT_TRUE(ui.updateEnabled);
    EXPECT_EQ(ui.windowEnabled, (std::vector<bool>{false, true}));
    ASSERT_FALSE(ui.gauge.empty());
    EXPECT_EQ(ui.gauge.back(), 0);
    EXPECT_EQ(module.Reader().Speed(), 38400); // back at the speed it had
    EXPECT_FALSE(c->PortOpen());
    EXPECT_EQ(state->SavedBaudRate(), 38400);
}

// Fast mode against modules that stay deaf after a restart, the switch to the boot loader
// or power-up for anything from no time to just under the shortest pause the sequence
// waits for that (ResWaitTime and 400 ms after program mode); and against slower ones,
// which end as they do without it. Every run in virtual time, with no protocol violation.
class RestartTime : public FirmwareUpdate,
                    public ::testing::WithParamInterface<std::tuple<uint32_t, bool>> {
protected:
    static vx7sim::ModuleConfig Deaf(uint32_t ms) {
        auto config = Module();
        config.timing.SetRestartTime(ms);
        return config;
    }
    RestartTime() : FirmwareUpdate(Deaf(std::get<0>(GetParam()))) {}
    void SetUp() override {
        state->ChangeSettings([&](TEnvSettings&, TMainSettings& settings) {
            settings.fFastWait = std::get<1>(GetParam());
        });
        FirmwareUpdate::SetUp();
    }
};

TEST_P(RestartTime, UpdateEndsOk) {
    Update();
    EXPECT_EQ(memo.lines, kAllOkLog);
    EXPECT_TRUE(FlashHoldsTheImage());
    EXPECT_EQ(module.Reader().Speed(), 38400);
    // In fast mode the pauses ended when the reader answered, well before their limits:
    // 4 s after the reopen at the update speed, 1 + 2 + 4 + 4 s on the way back, and the
    // second 0x9D's silence and pause before the version is read.
    if (std::get<1>(GetParam()) && std::get<0>(GetParam()) < 1400) {
        auto ms = [this](const std::string& name) {
            for (const auto& step : state->Report().steps)
                if (step.name == name)
                    return step.ms;
            return uint32_t{0};
        };
        EXPECT_LT(ms("link"), 4000u);
        EXPECT_LT(ms("restore"), 5000u);
        EXPECT_LT(ms("version"), 1000u); // no 0x9D to a reader that never answers it
    }
}

INSTANTIATE_TEST_SUITE_P(FastUpTo1400Ms, RestartTime,
                         ::testing::Combine(::testing::Values(0u, 50u, 300u, 999u, 1399u),
                                            ::testing::Values(true)));
INSTANTIATE_TEST_SUITE_P(SlowerThanThePause, RestartTime,
                         ::testing::Combine(::testing::Values(2000u, 2800u),
                                            ::testing::Values(false, true)));

// Modules differ in how long a restart keeps them deaf, and the host cannot see one wake.
// Fast mode asks nothing until a restarted module must be listening, so none hears a
// question without its start, whatever its restart time, with or without a board.
struct WakingModule : FirmwareUpdate {
    WakingModule(uint32_t restartMs, bool ifb) : FirmwareUpdate(Deaf(restartMs, ifb)) {
        state->ChangeSettings(
            [&](TEnvSettings&, TMainSettings& settings) { settings.fFastWait = true; });
    }
    static vx7sim::ModuleConfig Deaf(uint32_t ms, bool ifb) {
        auto config = Module(ifb ? 19200 : 38400, ifb);
        config.timing.SetRestartTime(ms);
        return config;
    }
    using FirmwareUpdate::c;
    using FirmwareUpdate::module;
    using FirmwareUpdate::Result;
    using FirmwareUpdate::SetUp;
    using FirmwareUpdate::state;
    using FirmwareUpdate::Update;
    void TestBody() override {}
};

TEST(FastMode, NoQuestionReachesAWakingModuleWithoutItsStart) {
    std::mt19937 random(37);
    std::uniform_int_distribution<uint32_t> restartMs(0, 480);
    for (int run = 0; run < 16; ++run) {
        const uint32_t ms = restartMs(random);
        const bool ifb = run % 4 == 3;
        SCOPED_TRACE("restart " + std::to_string(ms) + " ms" + (ifb ? ", board" : ""));
        WakingModule update(ms, ifb);
        update.SetUp();
        update.Update();
        EXPECT_TRUE(update.Result("OK"));
        EXPECT_EQ(update.module.Records().frameTails, 0);
        EXPECT_EQ(update.module.Records().violations, Lines{});
    }
}

// A module that sleeps longer than the safe quiet time after its first restart: the port
// keeps what it showed, and no later restart of the update has anything asked while the
// module sleeps (each lost question a chance for a tail). Its quiet time is never below
// what the module needed; one that woke within the safe time keeps the safe time.
TEST(FastMode, APortKeepsHowLongItsModuleSleeps) {
    struct Steps : UpdateObserver {
        vx7sim::SimulatedModule* module = nullptr;
        uint64_t lostBeforeRestore = 0;
        int tailsBeforeRestore = 0;
        void StepStarted(const std::string& step, const UpdateReport&) override {
            if (step != "restore")
                return;
            lostBeforeRestore = module->Records().garbledBytes;
            tailsBeforeRestore = module->Records().frameTails;
        }
    };
    std::mt19937 random(53);
    std::uniform_int_distribution<uint32_t> restartMs(0, 1400);
    for (int run = 0; run < 12; ++run) {
        const uint32_t ms = run == 0 ? 480 : restartMs(random);
        SCOPED_TRACE("restart " + std::to_string(ms) + " ms");
        WakingModule update(ms, false);
        Steps steps;
        steps.module = &update.module;
        update.state->ChangePlan([&](UpdatePlan& plan) { plan.observer = &steps; });
        update.SetUp();
        update.Update();
        EXPECT_TRUE(update.Result("OK"));
        const auto& records = update.module.Records();
        EXPECT_EQ(records.garbledBytes, steps.lostBeforeRestore)
            << "a question reached the sleeping module after its first restart";
        EXPECT_EQ(records.frameTails, steps.tailsBeforeRestore);
        const uint32_t quiet = update.c->QuietAfterRestartMs();
        if (ms < TSerialLink::kFarEndWakeMs) {
            EXPECT_EQ(quiet, TSerialLink::kFarEndWakeMs);
            EXPECT_EQ(records.violations, Lines{});
        } else {
            EXPECT_GT(quiet, ms);
            EXPECT_LE(quiet, ms + 100 + TSerialLink::kFarEndWakeMarginMs + 20);
        }
    }
}

// Fast mode after a 0x9D the boot loader never heard: still in its session, it must not be
// asked the reader's readiness questions; the pause is waited out as without fast mode.
// A fixture's switch of the test's module, in virtual time.
class ModuleSwitch : public PowerSwitch {
public:
    explicit ModuleSwitch(vx7sim::SimulatedModule& module) : module_(module) {}
    bool Switch(const std::string& port, bool on, std::string& why) override {
        calls.push_back(port + (on ? " on" : " off"));
        if (!why_.empty() && !on) {
            why = why_;
            return false;
        }
        on ? module_.PowerOn() : module_.PowerOff();
        return true;
    }
    void FailWith(std::string why) { why_ = std::move(why); }
    std::vector<std::string> calls;

private:
    vx7sim::SimulatedModule& module_;
    std::string why_;
};

TEST_F(FirmwareUpdate, TheFixturesSwitchDoesThePowerCycle) {
    ModuleSwitch power(module);
    SwitchedPowerCycle gate(power, kDefaultPowerOffMs, clock,
                            [this](const std::string& line) { state->AddLog(line, true); });
    state->ChangePlan([&](UpdatePlan& plan) { plan.powerCycle = &gate; });
    Update();
    EXPECT_EQ(memo.lines, kAllOkLog);
    EXPECT_TRUE(ui.prompts.empty()) << "nobody is asked";
    EXPECT_EQ(power.calls, (Lines{"COM3 off", "COM3 on"}));
    EXPECT_TRUE(Result("OK アップデートが正常に終了しました"));
    EXPECT_EQ(state->Report().powerCycle, "switch");
    EXPECT_EQ(module.Reader().Speed(), 38400);
}

// A switch that cannot switch: NG there, nothing more sent, the module switched on.
TEST_F(FirmwareUpdate, ASwitchThatFailsEndsTheUnitAtThePowerCycle) {
    ModuleSwitch power(module);
    SwitchedPowerCycle gate(power, kDefaultPowerOffMs, clock,
                            [this](const std::string& line) { state->AddLog(line, true); });
    state->ChangePlan([&](UpdatePlan& plan) { plan.powerCycle = &gate; });
    power.FailWith("relay: channel 3 missing");
    Update();
    EXPECT_TRUE(Result("NG アップデートに失敗しました"));
    EXPECT_EQ(state->Report().failureStage, "power-cycle");
    EXPECT_EQ(power.calls, (Lines{"COM3 off", "COM3 on"}));
    EXPECT_TRUE(module.Powered());
    EXPECT_TRUE(Logged("NG: 電源を切り替えられません: relay: channel 3 missing"));
    EXPECT_EQ(state->Report().advice, (Lines{"電源を切り替えられません: relay: channel 3 missing",
                                             "電源の切り替えの設定と配線を確認してください。"}));
}

TEST_F(FirmwareUpdate, FastModeWaitsOutALeaveThatWasNotAcknowledged) {
    state->ChangeSettings(
        [&](TEnvSettings&, TMainSettings& settings) { settings.fFastWait = true; });
    AddFault("unheard@boot:9D#1");
    Update();
    EXPECT_TRUE(FlashHoldsTheImage());
    EXPECT_TRUE(Logged("ボーレート復元 : OK"));
    EXPECT_EQ(module.Records().violations, Lines{});
}

TEST_F(FirmwareUpdate, EraseFailureStillRestoresAndAdvisesARetry) {
    AddFault("erase-fail=0xFFFFB000");
    Update();
    EXPECT_TRUE(Logged("イレース       : NG"));
    EXPECT_FALSE(Logged("ライト         : OK"));
    EXPECT_FALSE(Logged("ライト         : NG"));
    EXPECT_EQ(ui.prompts.size(), 1u);
    EXPECT_TRUE(std::any_of(memo.lines.begin(), memo.lines.end(), [](const std::string& l) {
        return l.rfind("ボーレート復元 : ", 0) == 0;
    }));
    Lines tail{"アップデートに失敗しました。", ""};
    for (const auto& line : Advice("Erase"))
        tail.push_back(line);
    EXPECT_TRUE(EndsWith(tail));
    EXPECT_EQ(ui.sounds, Lines{"Sound_alarm1"});
    EXPECT_TRUE(Result("NG アップデートに失敗しました"));
    EXPECT_FALSE(ui.updateEnabled);
}

TEST_F(FirmwareUpdate, WriteFailureSendsTheUserToRewriteMode) {
    AddFault("program-fail=0xFFFC0100");
    Update();
    EXPECT_TRUE(Logged("ライト         : NG"));
    EXPECT_FALSE(Logged("ベリファイ     : OK"));
    EXPECT_TRUE(EndsWith(Advice("Write")));
    EXPECT_EQ(state->FailStage(), MainWindowState::TFailStage::Write);
}

TEST_F(FirmwareUpdate, WrongDeviceCrcFailsTheVerification) {
    AddFault("wrong-crc");
    Update();
    EXPECT_TRUE(Logged("ベリファイ     : NG"));
    EXPECT_TRUE(EndsWith(Advice("Verify")));
    EXPECT_TRUE(Result("NG"));
}

TEST_F(FirmwareUpdate, RefusedProgramModeWritesNothing) {
    AddFault("refuse-program-mode");
    Update();
    EXPECT_TRUE(Logged("NG: SetProgMode"));
    EXPECT_FALSE(Logged("書込設定       : OK"));
    EXPECT_EQ(module.Records().pagesProgrammed, 0);
    EXPECT_TRUE(Logged("ボーレート復元 : OK"));
    EXPECT_TRUE(EndsWith(Advice("None")));
}

TEST_F(FirmwareUpdate, PortThatCannotBeOpened) {
    port->failOpenCount = 1;
    Update();
    EXPECT_TRUE(Logged("ボーレート変更 : NG"));
    EXPECT_TRUE(Logged("NG: Port Open"));
    EXPECT_EQ(ui.messages.size(), 1u); // the open failure's own message
    EXPECT_EQ(module.Records().pagesProgrammed, 0);
    EXPECT_TRUE(EndsWith(Advice("None")));
}

TEST_F(FirmwareUpdate, ExceptionOnTheWayIsNgWithoutRestore) {
    port->failLineSettings = true;
    Update();
    port->failLineSettings = false;
    EXPECT_TRUE(ui.prompts.empty());
    EXPECT_FALSE(Logged("ボーレート復元 : OK"));
    EXPECT_TRUE(EndsWith(Advice("None")));
    EXPECT_TRUE(Result("NG"));
    ASSERT_FALSE(ui.dialog.empty()) << "the update never started";
    EXPECT_EQ(ui.dialog.back(), "close");
}

TEST_F(FirmwareUpdate, FactoryDataAfterTheUpdate) {
    state->ChangeSettings([&](TEnvSettings&, TMainSettings& settings) { settings.fInit = true; });
    Update();
    EXPECT_TRUE(EndsWith({"FLASH DATA : OK", "", "", "ROM Verision : 2.00.0001",
                          "アップデートが正常に終了しました。", ""}));
    EXPECT_GT(CountFrames('N', 0x71), 0);
}

TEST_F(FirmwareUpdate, NoImageOrNoReaderSendsNothing) {
    ImageOf(*c).ImageLoaded = false;
    Update();
    EXPECT_EQ(memo.lines, Lines{"ＲＯＭデータがありません。読み込んでから再実行してください"});
    EXPECT_TRUE(ui.dialog.empty());
    EXPECT_TRUE(ui.sounds.empty());
    EXPECT_EQ(port->writes.size(), writesBefore);

    ImageOf(*c).ImageLoaded = true;
    c->ForgetReader("R/Wモジュールが見つかりませんでした。");
    Update();
    EXPECT_EQ(ui.errors, Lines{"R/Wモジュールが見つかりませんでした。"});
    EXPECT_EQ(port->writes.size(), writesBefore);
}

TEST_F(FirmwareUpdate, MissingProductValuesStopBeforeAnythingIsSent) {
    c->SetProductConfiguration(
        ProductConfiguration::Parse("[product]\nIdCodeA=DEMO-IDCODE-A-01\n", "test.ini"));
    Update();
    EXPECT_EQ(port->writes.size(), writesBefore);
    EXPECT_EQ(ui.messages.size(), 1u);
    EXPECT_TRUE(ui.dialog.empty());
    EXPECT_EQ(memo.lines.size(), 2u); // the access code and IdCodeB, each by name
}

TEST_F(FirmwareUpdate, CloseAndSecondRunAreHeldOffWhileRunning) {
    int secondRuns = 0;
    bool closeAllowed = true;
    ui.onPowerCyclePrompt = [&] {
        closeAllowed = state->CloseQuery();
        size_t writes = port->writes.size();
        state->TB_WriteClick();
        secondRuns += port->writes.size() != writes;
        module.PowerCycle();
    };
    Update();
    EXPECT_FALSE(closeAllowed);
    EXPECT_EQ(secondRuns, 0);
    EXPECT_TRUE(state->ClosePending());
    EXPECT_TRUE(Result("OK"));
}

class RewriteWithoutBoard : public FirmwareUpdate {
protected:
    RewriteWithoutBoard() : FirmwareUpdate(Module(19200, false, true), true) {}
};

TEST_F(RewriteWithoutBoard, NoProgramModeNoPromptAndOkWithoutAVersion) {
    AddFault("silence@reader:O90");
    Update();
    EXPECT_EQ(CountFrames('N', 0x9B), 0);
    EXPECT_TRUE(ui.prompts.empty());
    EXPECT_TRUE(FlashHoldsTheImage());
    EXPECT_TRUE(Result("OK"));
    EXPECT_FALSE(ui.updateEnabled);
    EXPECT_TRUE(EndsWith({"ベリファイ     : OK", "アップデートが正常に終了しました。", ""}));
}

class RewriteWithBoard : public FirmwareUpdate {
protected:
    RewriteWithBoard() : FirmwareUpdate(Module(19200, true, true), true) {}
    void SetUp() override {
        FirmwareUpdate::SetUp();
        ASSERT_TRUE(state->IfbFound());
    }
};

TEST_F(RewriteWithBoard, SwitchesTheBoardAndBack) {
    Update();
    EXPECT_TRUE(FlashHoldsTheImage());
    EXPECT_EQ(ui.prompts.size(), 1u);
    EXPECT_EQ(module.IfbUartMode(), 0);
    EXPECT_TRUE(Result("OK"));
    EXPECT_TRUE(Logged("ROM Verision : 2.00.0001"));
}

TEST_F(RewriteWithBoard, FailedSwitchSkipsTheRestore) {
    AddFault("error@ifb:04#2+2"); // the second and third UART setting
    Update();
    EXPECT_TRUE(ui.prompts.empty());
    EXPECT_TRUE(FlashHoldsTheImage()); // the loader was running anyway
}

TEST_F(RewriteWithBoard, RestoreFailingTwiceIsNg) {
    AddFault("error@ifb:04#4+2"); // both UART restores (after two switches and the system mode)
    Update();
    EXPECT_TRUE(FlashHoldsTheImage());
    EXPECT_EQ(state->FailStage(), MainWindowState::TFailStage::IfbRestore);
    EXPECT_TRUE(EndsWith(Advice("None")));
    EXPECT_TRUE(Result("NG"));
}

// One update against a module with a fault, outside the test framework's own fixture.
struct FaultRun : FirmwareUpdate {
    using FirmwareUpdate::AddFault;
    using FirmwareUpdate::FlashHoldsTheImage;
    using FirmwareUpdate::module;
    using FirmwareUpdate::Result;
    using FirmwareUpdate::SetUp;
    using FirmwareUpdate::Update;
    void TestBody() override {}
};

// Every fault family at every command the update sends: the verdict is OK only when the
// module really holds the image, and every run ends.
TEST(FirmwareUpdateFaults, NeverOkUnlessTheFlashHoldsTheImage) {
    const std::vector<std::string> targets = {
        "reader:N10", "reader:N9D", "reader:O93", "reader:N9B", "reader:O90", "boot:10",
        "boot:3F",    "boot:06",    "boot:40",    "boot:4D",    "boot:48",    "boot:59",
        "boot:43",    "boot:50",    "boot:9F",    "boot:9D"};
    std::vector<std::string> faults;
    for (const char* kind : {"silence", "error", "sum", "truncate"})
        for (const auto& target : targets)
            faults.push_back(std::string(kind) + "@" + target + "#1");
    for (int bytes : {40, 120, 300, 2000, 40000, 90000})
        faults.push_back("dead-after=" + std::to_string(bytes));

    for (const auto& fault : faults) {
        SCOPED_TRACE(fault);
        FaultRun run;
        run.SetUp();
        run.AddFault(fault);
        run.Update();
        bool ok = run.Result("OK");
        EXPECT_TRUE(ok || run.Result("NG"));
        if (ok) {
            EXPECT_TRUE(run.FlashHoldsTheImage());
        }
        run.module.Records().violations.clear(); // a dead or garbled line may break frames
    }
}

} // namespace

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <random>

namespace {

// Close requests and F9 at many moments of a run: never a second run, never a teardown.
TEST_F(FirmwareUpdate, CloseAndF9AtEveryPhase) {
    int closesAllowed = 0;
    for (uint32_t at : {100u, 1500u, 5000u, 9000u, 12000u, 16000u, 22000u, 30000u, 40000u}) {
        clock.Schedule(at, [&] {
            closesAllowed += state->CloseQuery();
            state->TB_WriteClick();
        });
    }
    Update();
    EXPECT_EQ(closesAllowed, 0);
    EXPECT_EQ(std::count(ui.dialog.begin(), ui.dialog.end(), "open"), 1);
    EXPECT_TRUE(Result("OK"));
    EXPECT_NE(state->FlashWrRXCont(), nullptr);
}

// Files dropped while the update runs change nothing: the module ends up with the image
// that was loaded when F9 was pressed, and every drop says why it was refused.
TEST_F(FirmwareUpdate, DropsDuringTheUpdateLeaveTheImageAlone) {
    std::string other = ::testing::TempDir() + "vx7-drop-during-update.mot";
    {
        std::ofstream out(other, std::ios::binary);
        out << "S315FFFC0000A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5"
            << "9F\n";
    }
    const Bytes loadedAtF9 = c->Image().ImageBuffer;
    std::vector<std::string> phases;
    for (uint32_t at = 100; at < 90000; at += 1500) {
        clock.Schedule(at, [&] {
            if (!state->UpdateRunning())
                return;
            phases.push_back(ui.titles.empty() ? "" : ui.titles.back());
            state->WMDropFiles({other});
        });
    }
    Update();
    EXPECT_TRUE(Result("OK"));
    EXPECT_EQ(c->Image().ImageBuffer, loadedAtF9);
    EXPECT_TRUE(FlashHoldsTheImage());
    for (const char* phase : {"イレース", "ライト"})
        EXPECT_NE(std::find(phases.begin(), phases.end(), phase), phases.end()) << phase;
    const std::string refused =
        "NG: Read ROM Data (処理中のため、ドロップされたファイルは読み込みません)";
    EXPECT_EQ(std::count(memo.lines.begin(), memo.lines.end(), refused),
              static_cast<long>(phases.size()));
    EXPECT_TRUE(c->Image().ImageLoaded);

    // Once the run is over the same file loads, and F4 clears again.
    state->WMDropFiles({other});
    EXPECT_EQ(memo.lines.back(), "OK: Read ROM Data");
    EXPECT_EQ(c->Image().ImageBuffer[0], 0xA5);
    state->MnClearClick();
    EXPECT_TRUE(memo.lines.empty());
    std::remove(other.c_str());
}

// A maintenance command's wait refuses a drop, F4 and F9 alike.
TEST_F(FirmwareUpdate, DropClearAndF9WaitForAMaintenanceCommand) {
    const Bytes before = c->Image().ImageBuffer;
    bool ran = false;
    state->AddLog("before", true);
    clock.Schedule(5, [&] {
        ran = state->Busy();
        state->WMDropFiles({"/nonexistent/other.mot"});
        state->MnClearClick();
        state->TB_WriteClick();
    });
    state->Rom1Click();
    EXPECT_TRUE(ran);
    EXPECT_EQ(c->Image().ImageBuffer, before);
    EXPECT_TRUE(ui.messages.empty());        // the dropped file was never opened
    EXPECT_TRUE(ui.dialog.empty());          // no update started
    EXPECT_EQ(memo.lines.front(), "before"); // the memo was not cleared
}

// Many updates with seeded random faults: the verdict is right every time, and memory
// stays flat from run to run.
// Bytes the heap holds, where the C library tells (glibc); elsewhere 0, and the soak then
// checks the verdicts only.
size_t HeapInUse() {
#ifdef __GLIBC__
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

TEST(FirmwareUpdateSoak, TwoHundredRunsWithRandomFaults) {
    const std::vector<std::string> kinds = {"silence", "error", "sum", "truncate"};
    const std::vector<std::string> targets = {
        "reader:N10", "reader:O93", "reader:N9B", "reader:O90", "boot:10", "boot:3F",
        "boot:40",    "boot:48",    "boot:59",    "boot:43",    "boot:50", "boot:9F"};
    std::mt19937 random(20261215);
    size_t heapAtStart = 0;
    for (int run = 0; run < 200; ++run) {
        std::string fault;
        switch (random() % 4) {
        case 0:
            break; // a clean run must be OK
        case 1:
            fault = "dead-after=" + std::to_string(40 + random() % 100000);
            break;
        default:
            fault = kinds[random() % kinds.size()] + "@" + targets[random() % targets.size()] +
                    "#" + std::to_string(1 + random() % 20);
        }
        SCOPED_TRACE("run " + std::to_string(run) + " fault " + fault);
        {
            FaultRun update;
            update.SetUp();
            if (!fault.empty())
                update.AddFault(fault);
            update.Update();
            bool ok = update.Result("OK");
            ASSERT_TRUE(ok || update.Result("NG"));
            if (ok) {
                ASSERT_TRUE(update.FlashHoldsTheImage());
            }
            if (fault.empty()) {
                ASSERT_TRUE(ok);
            }
        }
        if (run == 19)
            heapAtStart = HeapInUse();
    }
    size_t heapAtEnd = HeapInUse();
    EXPECT_LT(heapAtEnd, heapAtStart + 1024 * 1024) << "the heap grew run over run";
}

} // namespace

#include <sys/stat.h>

namespace {

class IdProtectedUpdate : public FirmwareUpdate {
protected:
    static vx7sim::ModuleConfig Protected() {
        auto config = Module();
        std::string code = "DEMO-IDCODE-B-02";
        std::array<uint8_t, 16> id{};
        std::copy(code.begin(), code.end(), id.begin());
        config.idCode = id;
        return config;
    }
    IdProtectedUpdate() : FirmwareUpdate(Protected()) {}
};

// With every display flag on, neither the access code nor an ID code shows up anywhere,
// as text or as the hex bytes of a trace; and the configuration file is only read.
TEST_F(IdProtectedUpdate, NoSecretInAnyLogOrTrace) {
    struct stat before {};
    ASSERT_EQ(::stat(DemoConfigPath().c_str(), &before), 0);
    state->ChangeSettings([&](TEnvSettings&, TMainSettings& settings) {
        settings.fDispDebugInfo = settings.fDispTxInfo = settings.fDispRecInfo = true;
    });
    const std::string records = (std::filesystem::temp_directory_path() /
                                 ("vx7records-" + std::to_string(::getpid()) + "-secrets.jsonl"))
                                    .string();
    std::filesystem::remove(records);
    state->ChangePlan([&](UpdatePlan& plan) { plan.recordsPath = records; });
    Update();
    EXPECT_TRUE(Result("OK"));
    EXPECT_TRUE(Logged("ID照合         : OK"));
    EXPECT_GT(memo.history.size(), 500u); // the traces are really there
    std::string record;
    {
        std::ifstream recordFile(records);
        record.assign(std::istreambuf_iterator<char>(recordFile), {});
    }
    std::filesystem::remove(records);
    ASSERT_FALSE(record.empty());
    memo.history.push_back(record); // checked with the log below
    for (const std::string secret : {"271828182", "DEMO-IDCODE-A-01", "DEMO-IDCODE-B-02"}) {
        std::string hex =
            HexTrace("", reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
        for (const auto& line : memo.history) {
            ASSERT_EQ(line.find(secret), std::string::npos) << line;
            // Any run of four bytes of the secret, as a trace would print them, or packed.
            for (size_t at = 0; at + 12 <= hex.size(); at += 3) {
                std::string run = hex.substr(at, 12);
                ASSERT_EQ(line.find(run), std::string::npos) << line;
                run.erase(std::remove(run.begin(), run.end(), ' '), run.end());
                ASSERT_EQ(line.find(run), std::string::npos) << line;
            }
        }
    }
    struct stat after {};
    ASSERT_EQ(::stat(DemoConfigPath().c_str(), &after), 0);
    EXPECT_EQ(before.st_mtime, after.st_mtime);
    EXPECT_EQ(before.st_size, after.st_size);
}

} // namespace

namespace {

// The speed of every host write, as the module heard it, and the boot session's bounds.
struct SpeedTrace {
    explicit SpeedTrace(const vx7sim::SimRecords& records) {
        using vx7sim::Direction;
        for (const auto& entry : records.transcript) {
            if (entry.direction == Direction::HostToDevice) {
                hostSpeeds.push_back(std::stoi(entry.meaning.substr(3))); // "at N"
            } else if (entry.direction == Direction::DeviceToHost) {
                if (entry.meaning.rfind("new bit rate ", 0) == 0 &&
                    entry.meaning.rfind("new bit rate confirmed", 0) != 0)
                    acknowledged = hostSpeeds.size();
                if (entry.meaning.rfind("leaving boot mode", 0) == 0)
                    left = hostSpeeds.size();
            }
        }
    }
    // Host writes from the confirmation up to and including 0x9D.
    std::vector<int> Session() const {
        return {hostSpeeds.begin() + static_cast<long>(acknowledged),
                hostSpeeds.begin() + static_cast<long>(left)};
    }
    std::vector<int> hostSpeeds;
    size_t acknowledged = 0;
    size_t left = 0;
};

// One update at a chosen boot speed, CPU and mode.
struct SpeedRun : FirmwareUpdate {
    SpeedRun(vx7sim::Cpu cpu, int bootSpeed, bool ifb = false, bool rewrite = false,
             int lineMaxBaud = 0)
        // A board relays at 19200 only: the reader behind it runs at that speed.
        : FirmwareUpdate(
              WithCpu(Module(rewrite || ifb ? 19200 : 38400, ifb, rewrite), cpu, lineMaxBaud),
              rewrite) {
        int32_t type = cpu == vx7sim::Cpu::RX231 ? kCpuRX231 : kCpuRX630;
        state->ChangeSettings([&](TEnvSettings& env, TMainSettings& settings) {
            env.fCPUType = type;
            env.fROMSize = 11;
            env.BPSspeed = bootSpeed;
            settings.fDispDebugInfo = true; // the connect's parameter lines
        });
    }
    static vx7sim::ModuleConfig WithCpu(vx7sim::ModuleConfig config, vx7sim::Cpu cpu,
                                        int lineMaxBaud) {
        config.cpu = cpu;
        config.lineMaxBaud = lineMaxBaud;
        return config;
    }
    bool NothingErased() { return module.Records().blocksErased == 0; }
    bool BitRateFrameSent() const {
        return std::any_of(port->writes.begin(), port->writes.end(),
                           [](const Bytes& w) { return w.size() == 10 && w[0] == 0x3F; });
    }
    using FirmwareUpdate::AddFault;
    using FirmwareUpdate::Advice;
    using FirmwareUpdate::c;
    using FirmwareUpdate::EndsWith;
    using FirmwareUpdate::FlashHoldsTheImage;
    using FirmwareUpdate::Logged;
    using FirmwareUpdate::memo;
    using FirmwareUpdate::module;
    using FirmwareUpdate::port;
    using FirmwareUpdate::Result;
    using FirmwareUpdate::SetUp;
    using FirmwareUpdate::state;
    using FirmwareUpdate::Update;
    void TestBody() override {}
};

TEST(BootSpeed, FasterRatesCarryTheWholeSessionAndTheReaderGetsItsSpeedBack) {
    for (auto cpu : {vx7sim::Cpu::RX231, vx7sim::Cpu::RX630}) {
        for (int speed : {38400, 57600, 115200}) {
            SCOPED_TRACE(std::to_string(speed) + (cpu == vx7sim::Cpu::RX231 ? " RX231" : " RX630"));
            SpeedRun run(cpu, speed);
            run.SetUp();
            run.Update();
            EXPECT_TRUE(run.Result("OK"));
            EXPECT_TRUE(run.FlashHoldsTheImage());
            EXPECT_TRUE(run.module.Records().violations.empty());
            EXPECT_TRUE(run.Logged("SPEED :" + std::to_string(speed)));

            SpeedTrace trace(run.module.Records());
            ASSERT_GT(trace.left, trace.acknowledged);
            ASSERT_LT(trace.left, trace.hostSpeeds.size());
            EXPECT_EQ(trace.hostSpeeds[trace.acknowledged - 1], 19200); // the 0x3F frame
            EXPECT_EQ(trace.Session(),
                      std::vector<int>(trace.left - trace.acknowledged, speed)); // 06 ... 9D
            EXPECT_EQ(trace.hostSpeeds[trace.left], 19200); // the reader, back at its speed
            EXPECT_EQ(run.module.Reader().Speed(), 38400);
        }
    }
}

TEST(BootSpeed, ARefusedRateEndsTheConnectBeforeAnythingIsErased) {
    struct Case {
        const char* name;
        vx7sim::Cpu cpu;
        int speed;
        int fastestPortSpeed;
        std::string reason;
        bool frameSent;
    };
    const Case cases[] = {
        {"target refuses the rate", vx7sim::Cpu::RX231, 300000, 0,
         "ターゲットが 300000bps を受け付けません: ビットレート選択不可エラー", true},
        {"port cannot run it", vx7sim::Cpu::RX630, 115200, 57600,
         "ポートを 115200bps に設定できません。", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        SpeedRun run(test.cpu, test.speed);
        run.SetUp();
        run.port->fastestSpeed = test.fastestPortSpeed;
        run.Update();
        EXPECT_TRUE(run.Result("NG"));
        EXPECT_TRUE(run.NothingErased());
        EXPECT_EQ(run.module.Records().pagesProgrammed, 0);
        EXPECT_EQ(run.BitRateFrameSent(), test.frameSent);
        EXPECT_TRUE(run.Logged("NG: 新ビットレート選択"));
        EXPECT_TRUE(run.Logged(test.reason));
        EXPECT_TRUE(run.Logged(
            "環境設定［マイコン設定］の「通信スピード」を確認してください（既定値 19200）。"));
        EXPECT_EQ(run.state->FailStage(), MainWindowState::TFailStage::BitRate);
        EXPECT_TRUE(run.Logged("ボーレート復元 : OK"));
        EXPECT_TRUE(run.module.Records().violations.empty());
    }
}

// Fast mode asks whether an interface board answers (a second time before it believes none
// does): without one, its two restart frames and their silences are left out; with one,
// both go out as without fast mode.
TEST(BootSpeed, FastModeAsksWhetherAnInterfaceBoardAnswers) {
    for (bool ifb : {false, true}) {
        SCOPED_TRACE(ifb ? "with a board" : "without a board");
        // Through a board the boot session stays at 19200 as well.
        SpeedRun run(vx7sim::Cpu::RX231, ifb ? 19200 : 115200, ifb);
        run.state->ChangeSettings(
            [&](TEnvSettings&, TMainSettings& settings) { settings.fFastWait = true; });
        run.SetUp();
        run.Update();
        EXPECT_TRUE(run.Result("OK"));
        EXPECT_TRUE(run.FlashHoldsTheImage());
        EXPECT_TRUE(run.module.Records().violations.empty());
        auto boardFrames = [&run](uint8_t first) {
            return std::count_if(
                run.port->writes.begin(), run.port->writes.end(),
                [first](const Bytes& w) { return w.size() > 4 && w[2] == 'E' && w[4] == first; });
        };
        EXPECT_EQ(boardFrames(0x90), ifb ? 1 : 2); // the question
        EXPECT_EQ(boardFrames(0x0A), ifb ? 2 : 0);
    }
}

// A board relays the boot session at its own speed, whatever the setting and the mode:
// the session runs at that speed and the record says the board chose it. A normal update
// at 19200 never asks.
TEST(BootSpeed, ABoardDecidesTheSessionsSpeedInEveryMode) {
    struct Case {
        const char* name;
        int speed;
        bool fast;
        bool ifb;
    };
    const Case cases[] = {
        {"自動", kBootSpeedAuto, false, true},
        {"自動, fast", kBootSpeedAuto, true, true},
        {"115200", 115200, false, true},
        {"115200, fast", 115200, true, true},
        {"19200 without a board", 19200, false, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        SpeedRun run(vx7sim::Cpu::RX231, test.speed, test.ifb);
        run.state->ChangeSettings(
            [&](TEnvSettings&, TMainSettings& settings) { settings.fFastWait = test.fast; });
        run.SetUp();
        run.Update();
        EXPECT_TRUE(run.Result("OK"));
        EXPECT_TRUE(run.FlashHoldsTheImage());
        EXPECT_TRUE(run.module.Records().violations.empty())
            << run.module.Records().TranscriptText();
        EXPECT_TRUE(run.Logged("SPEED :19200"));
        EXPECT_EQ(run.Logged("I/F ボード経由: 19200bps"), test.ifb);
        EXPECT_EQ(run.state->Report().bootRate, 19200);
        const std::string record = RecordLine(run.state->Report());
        EXPECT_EQ(record.find("\"boot_rate_by\":\"board\"") != std::string::npos, test.ifb)
            << record;
        const bool asked =
            std::any_of(run.port->writes.begin(), run.port->writes.end(),
                        [](const Bytes& w) { return w.size() > 4 && w[2] == 'E' && w[4] == 0x90; });
        EXPECT_EQ(asked, test.ifb);
    }
}

// Once the target has taken a rate it listens at that rate: whatever comes back instead of
// the confirmation (an error reply's look-alike among garbage), nothing more is asked at
// 19200, and the record names the rate that failed.
TEST(BootSpeed, AFailedConfirmationEndsTheSearchAndIsRecorded) {
    for (const char* fault : {"error=0x24@boot:06#1", "silence@boot:06#1"}) {
        SCOPED_TRACE(fault);
        SpeedRun run(vx7sim::Cpu::RX231, kBootSpeedAuto);
        run.SetUp();
        run.AddFault(fault);
        run.Update();
        EXPECT_TRUE(run.Result("NG"));
        EXPECT_TRUE(run.NothingErased());
        EXPECT_EQ(std::count_if(run.port->writes.begin(), run.port->writes.end(),
                                [](const Bytes& w) { return w.size() == 10 && w[0] == 0x3F; }),
                  1);
        EXPECT_EQ(run.state->FailStage(), MainWindowState::TFailStage::BitRate);
        const std::string record = RecordLine(run.state->Report());
        EXPECT_NE(record.find("\"boot_rate\":null"), std::string::npos) << record;
        EXPECT_NE(record.find("\"boot_rate_failed\":1000000"), std::string::npos) << record;
        run.module.Records().violations.clear(); // a confirmation nobody answered is not one
    }
}

// 自動 on a line that carries 500000 at most: the first update ends NG before anything is
// erased and says the next one starts lower; the next, on the same port, ends OK at 500000.
TEST(BootSpeed, AutoLearnsWhatAPortsLineCarries) {
    const auto folder = TestFolder("vx7ceiling");
    const std::string ceilings = (folder / "boot-rates.json").string();
    SpeedRun run(vx7sim::Cpu::RX231, kBootSpeedAuto, false, false, 500000);
    run.state->ChangePlan([&](UpdatePlan& plan) { plan.bootCeilingsPath = ceilings; });
    run.SetUp();
    run.Update();
    EXPECT_TRUE(run.Result("NG"));
    EXPECT_TRUE(run.NothingErased());
    EXPECT_EQ(run.state->Report().bootRateFailed, 1000000);
    EXPECT_EQ(run.state->Report().advice,
              Lines{"次回は 500000bps で書き込みます。電源を入れ直してもう一度書き込んでください"});
    const auto learnt = LoadBootCeiling(ceilings, "COM3", "", UtcToday());
    ASSERT_TRUE(learnt.has_value());
    EXPECT_EQ(learnt->rate, 500000);

    run.SetUp(); // the reader looked for again, as each update of the console tool does
    run.Update();
    EXPECT_TRUE(run.Result("OK"));
    EXPECT_TRUE(run.FlashHoldsTheImage());
    EXPECT_EQ(run.state->Report().bootRate, 500000);
    EXPECT_TRUE(
        run.Logged("通信スピード 自動: このポートは 500000bps まで (" + UtcToday() + " に確認)"));
    std::vector<int> asked; // the rates of the new-bit-rate frames, both updates
    for (const Bytes& w : run.port->writes)
        if (w.size() == 10 && w[0] == 0x3F)
            asked.push_back((w[2] << 8 | w[3]) * 100);
    EXPECT_EQ(asked, (std::vector<int>{1000000, 500000}));
    std::filesystem::remove_all(folder);
}

// A USB adapter with a serial number keeps what its line carries under its own identity:
// back under another device name (another port number), its ceiling still holds.
TEST(BootSpeed, AnAdaptersCeilingFollowsTheAdapter) {
    const auto folder = TestFolder("vx7ceilingadapter");
    const std::string ceilings = (folder / "boot-rates.json").string();
    SpeedRun run(vx7sim::Cpu::RX231, kBootSpeedAuto, false, false, 500000);
    run.state->ChangePlan([&](UpdatePlan& plan) { plan.bootCeilingsPath = ceilings; });
    run.port->adapterIdentity = "usb:0403:6001:A10K4Z7Q";
    run.SetUp();
    run.Update();
    EXPECT_TRUE(run.Result("NG"));
    EXPECT_FALSE(LoadBootCeiling(ceilings, "COM3", "", UtcToday()));
    const auto learnt = LoadBootCeiling(ceilings, "usb:0403:6001:A10K4Z7Q", "", UtcToday());
    ASSERT_TRUE(learnt.has_value());
    EXPECT_EQ(learnt->rate, 500000);
    run.SetUp();
    run.Update();
    EXPECT_TRUE(run.Result("OK"));
    EXPECT_EQ(run.state->Report().bootRate, 500000);
    std::filesystem::remove_all(folder);
}

// A ceiling holds 30 days, for the device it was learnt with where the system names it.
TEST(BootCeilings, HoldForAMonthAndForTheSameDevice) {
    const auto folder = TestFolder("vx7ceilings");
    const std::string path = (folder / "boot-rates.json").string();
    ASSERT_TRUE(SaveBootCeiling(path, "COM7", {500000, "2026-11-18", "CP2102N (COM7)"}));
    ASSERT_TRUE(SaveBootCeiling(path, "COM8", {230400, "2026-12-01", ""}));
    struct Case {
        const char* port;
        const char* adapter;
        const char* today;
        int rate; // 0: none holds
    };
    const Case cases[] = {
        {"COM7", "CP2102N (COM7)", "2026-12-18", 500000}, // 30 days
        {"COM7", "CP2102N (COM7)", "2026-12-19", 0},      // 31 days
        {"COM7", "", "2026-12-18", 500000},               // the system names none now
        {"COM7", "FT232R (COM7)", "2026-12-18", 0},       // another adapter
        {"COM8", "FT232R (COM8)", "2026-12-18", 230400},  // none named then
        {"COM9", "", "2026-12-18", 0},
        {"COM8", "", "2026-11-30", 0}, // learnt after today: a clock set back
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.port) + " " + test.adapter + " " + test.today);
        const auto ceiling = LoadBootCeiling(path, test.port, test.adapter, test.today);
        EXPECT_EQ(ceiling ? ceiling->rate : 0, test.rate);
    }
    // Values of the wrong type are no ceiling, never a crash.
    std::ofstream(path) << R"({"COM7": {"rate": "fast", "date": "2026-12-18"}, "COM8": 3})";
    EXPECT_FALSE(LoadBootCeiling(path, "COM7", "", "2026-12-18"));
    EXPECT_FALSE(LoadBootCeiling(path, "COM8", "", "2026-12-18"));
    std::filesystem::remove_all(folder);
}

// The microcontroller switching to its loader can put a byte on the line before the
// loader's first 0x00: fast mode's matching drops it and goes on.
TEST(BootSpeed, AStrayByteBeforeTheMatchDoesNotFailFastMode) {
    SpeedRun run(vx7sim::Cpu::RX231, 115200);
    run.state->ChangeSettings(
        [&](TEnvSettings&, TMainSettings& settings) { settings.fFastWait = true; });
    run.SetUp();
    bool sent = false;
    run.port->afterWrite = [&](const std::vector<uint8_t>& bytes) {
        if (!sent && bytes == std::vector<uint8_t>{0x00}) {
            sent = true;
            run.port->SendToHost({0xFE});
        }
    };
    run.Update();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(run.Result("OK"));
    EXPECT_TRUE(run.FlashHoldsTheImage());
}

// A driver that runs 1000000 as 921600 (8 % off) without a word: a fixed 1000000 ends
// before anything is sent for it, 自動 goes on to 500000, which the driver runs 0.4 % off
// (well within what the line takes): the record says the rate the line ran.
TEST(BootSpeed, ADriverThatRoundsTheRateIsCaught) {
    for (int speed : {1000000, kBootSpeedAuto}) {
        SCOPED_TRACE(speed);
        SpeedRun run(vx7sim::Cpu::RX231, speed);
        run.SetUp();
        run.port->driverRate = [](int asked) {
            return asked == 1000000 ? 921600 : asked == 500000 ? 502000 : asked;
        };
        run.Update();
        EXPECT_TRUE(run.Logged("ポートのドライバは 1000000bps を 921600bps で動かします"));
        if (speed == kBootSpeedAuto) {
            EXPECT_TRUE(run.Result("OK"));
            EXPECT_TRUE(run.Logged("SPEED :500000"));
            EXPECT_EQ(run.state->Report().bootRate, 502000);
        } else {
            EXPECT_TRUE(run.Result("NG"));
            EXPECT_FALSE(run.BitRateFrameSent());
            EXPECT_TRUE(run.Logged("ポートを 1000000bps に設定できません。"));
        }
        EXPECT_TRUE(run.module.Records().violations.empty());
    }
}

// An adapter that holds short replies for 16 ms: said once, with where to change it, however
// often the port is opened (from the reader's search at start to the version read at the
// end); what the driver did with low latency is for the debug display.
TEST(BootSpeed, ALongAdapterLatencyIsSaidOnceWithWhereToChangeIt) {
    SpeedRun run(vx7sim::Cpu::RX231, 115200);
    run.port->latency = {true, false, 16, "待ち時間の設定"};
    ASSERT_TRUE(run.state->StartupDiscovery());
    run.Update();
    EXPECT_TRUE(run.Result("OK"));
    const std::string advice = "COM3: USB変換アダプタの待ち時間 (Latency Timer) が 16 ms です。"
                               "短い応答ごとに最大 16 ms 待つため、書き込みが遅くなります。"
                               "1 ms にすると速くなります: 待ち時間の設定";
    const auto& lines = run.memo.lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), advice), 1);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "COM3: ドライバは低遅延の指定を受け付けません"), 1);
    EXPECT_GT(run.port->openCount, 2);
}

// How far off the target's serial unit makes a rate, from its clock.
TEST(BootSpeed, TheTargetsRateErrorComesFromItsClock) {
    struct Case {
        double clockHz;
        int rate;
        double error;
    };
    const Case cases[] = {
        {32e6, 1000000, 0.0},      {32e6, 500000, 0.0},
        {32e6, 230400, 0.0355},    {32e6, 115200, 0.0214},
        {27.12e6, 115200, 0.0191}, {27.12e6, 230400, 0.0510},
        {32e6, 19200, 0.0017},     {32e6, 0, 1.0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::to_string(test.clockHz) + " Hz, " + std::to_string(test.rate));
        EXPECT_NEAR(TargetRateError(test.clockHz, test.rate), test.error, 0.0005);
    }
}

// "自動": the fastest rate the target takes, tried downwards within one connection; a rate
// the port cannot run, or that the target's clock makes more than 2.5 % off, is never
// asked for; a rate the target took but the line does not carry (its confirmation
// unanswered) ends before anything is erased.
TEST(BootSpeed, AutoTakesTheFastestRateTheTargetAndTheLineTake) {
    struct Case {
        const char* name;
        vx7sim::Cpu cpu;
        int fastestPortSpeed;
        const char* fault;
        int used;     // the rate of the session, 0 when none was agreed
        size_t asked; // new-bit-rate frames sent
    };
    const Case cases[] = {
        {"RX231", vx7sim::Cpu::RX231, 0, nullptr, 1000000, 1},
        // 27.12 MHz makes 115200 1.9 % off, every faster rate more than 2.5 %.
        {"RX630 from 13.56 MHz x 2", vx7sim::Cpu::RX630, 0, nullptr, 115200, 1},
        // 32 MHz makes 230400 3.5 % off (the target would take it), 115200 2.1 %.
        {"RX231 on a port up to 230400", vx7sim::Cpu::RX231, 230400, nullptr, 115200, 1},
        {"RX231 on a port up to 500000", vx7sim::Cpu::RX231, 500000, nullptr, 500000, 1},
        {"confirmation lost", vx7sim::Cpu::RX231, 0, "silence@boot:06#1", 0, 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        SpeedRun run(test.cpu, kBootSpeedAuto);
        run.SetUp();
        run.port->fastestSpeed = test.fastestPortSpeed;
        if (test.fault != nullptr)
            run.AddFault(test.fault);
        run.Update();
        EXPECT_EQ(std::count_if(run.port->writes.begin(), run.port->writes.end(),
                                [](const Bytes& w) { return w.size() == 10 && w[0] == 0x3F; }),
                  static_cast<long>(test.asked));
        EXPECT_TRUE(run.module.Records().violations.empty());
        if (test.used == 0) {
            EXPECT_TRUE(run.Result("NG"));
            EXPECT_TRUE(run.NothingErased());
            EXPECT_TRUE(run.Logged("1000000bps の確認に応答がありません。"));
            EXPECT_EQ(run.state->FailStage(), MainWindowState::TFailStage::BitRate);
            continue;
        }
        EXPECT_TRUE(run.Result("OK"));
        EXPECT_TRUE(run.FlashHoldsTheImage());
        EXPECT_TRUE(run.Logged("通信スピード 自動: " + std::to_string(test.used) + "bps"));
        EXPECT_TRUE(run.Logged("SPEED :" + std::to_string(test.used)));
        EXPECT_EQ(run.state->Report().bootRate, test.used);
        SpeedTrace trace(run.module.Records());
        EXPECT_EQ(trace.Session(), std::vector<int>(trace.left - trace.acknowledged, test.used));
    }
}

// The target's refusals of the new bit rate command: the speed itself (0x24), or the clock
// values sent with it (0x25-0x27), each pointing at its own setting.
TEST(BootSpeed, EachRefusalOfTheNewBitRateNamesItsOwnSetting) {
    struct Case {
        const char* code;
        int speed;
        float frequency;
        uint8_t ratio1;
        uint8_t ratio2;
        std::string reason;
        std::string setting;
        std::string retry;
        const char* stage;
    };
    const Case cases[] = {
        {"24", 300000, 13.56f, 4, 2,
         "ターゲットが 300000bps を受け付けません: ビットレート選択不可エラー",
         "環境設定［マイコン設定］の「通信スピード」を確認してください（既定値 19200）。",
         "ブートモードの通信スピードを見直してから、もう一度書き込みを行ってください。",
         "bit-rate"},
        {"25", 19200, 20.0f, 4, 2,
         "ターゲットが入力周波数 20.00MHz を受け付けません: 入力周波数エラー",
         "環境設定［マイコン設定］の「入力周波数」を確認してください（既定値 13.56MHz）。",
         "マイコン設定の「入力周波数」を見直してから、もう一度書き込みを行ってください。", "clock"},
        {"26", 19200, 13.56f, 3, 2,
         "ターゲットが逓倍比１ 3 と逓倍比２ 2 を受け付けません: 逓倍比エラー",
         "環境設定［マイコン設定］の「逓倍比１」「逓倍比２」を確認してください（既定値 4 と 2）。",
         "マイコン設定の「逓倍比１」「逓倍比２」を見直してから、もう一度書き込みを行ってください。",
         "clock"},
        {"27", 19200, 15.0f, 8, 2,
         "ターゲットが動作周波数 120.00MHz と 30.00MHz（入力周波数 15.00MHz × 逓倍比 8 と 2） "
         "を受け付けません: 動作周波数エラー",
         "環境設定［マイコン設定］の「入力周波数」と「逓倍比１」「逓倍比２」を確認してください（動"
         "作周波数 = 入力周波数 × 逓倍比）。",
         "マイコン設定の「入力周波数」と「逓倍比１」「逓倍比２」を見直してから、もう一度書き込みを"
         "行"
         "ってください。",
         "clock"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string("error ") + test.code);
        SpeedRun run(vx7sim::Cpu::RX630, test.speed);
        run.SetUp();
        run.state->ChangeSettings([&](TEnvSettings& env, TMainSettings&) {
            env.freq = test.frequency;
            env.teibai1 = test.ratio1;
            env.teibai2 = test.ratio2;
        });
        run.Update();
        EXPECT_TRUE(run.Result("NG"));
        EXPECT_TRUE(run.NothingErased());
        const std::string code = std::string("error ") + test.code;
        EXPECT_EQ(run.module.Records().Find(vx7sim::Direction::DeviceToHost, code).size(), 1u);
        EXPECT_TRUE(run.Logged("NG: 新ビットレート選択"));
        EXPECT_TRUE(run.Logged(test.reason));
        EXPECT_TRUE(run.Logged(test.setting));
        const Lines advice{test.retry, "ソフトを終了し、R/Wの電源を入れ直してください。"};
        EXPECT_EQ(run.state->Report().advice, advice);
        EXPECT_TRUE(run.EndsWith(Lines{"アップデートに失敗しました。", "", advice[0], advice[1]}));
        EXPECT_EQ(run.state->Report().failureStage, test.stage);
    }
}

// F9 after an NG tries again in the same window (here in rewrite mode, whose link step
// opens the port to the boot loader straight away): the second run is judged on its own
// replies, not on the rate the first one had refused. The loader, left in its session by
// the refusal, no longer answers the bit-rate matching.
TEST(BootSpeed, ASecondRunAfterARefusedRateNamesItsOwnFailure) {
    SpeedRun run(vx7sim::Cpu::RX231, 300000, false, true);
    run.SetUp();
    run.Update();
    ASSERT_EQ(run.state->Report().failureStage, "bit-rate");

    run.memo.Clear();
    run.Update();
    EXPECT_TRUE(run.Logged("書込設定       : NG"));
    EXPECT_FALSE(run.Logged("NG: 新ビットレート選択"));
    EXPECT_EQ(run.state->FailStage(), MainWindowState::TFailStage::None);
    EXPECT_EQ(run.state->Report().failureStage, "connect");
    EXPECT_EQ(run.state->Report().advice, SpeedRun::Advice("None"));
    run.module.Records().violations.clear(); // matching bytes sent into a session
}

TEST(BootSpeed, AFailedConfirmationPutsThePortBack) {
    SpeedRun run(vx7sim::Cpu::RX231, 115200);
    run.SetUp();
    run.AddFault("silence@boot:06#1");
    run.Update();
    EXPECT_TRUE(run.Result("NG"));
    EXPECT_TRUE(run.NothingErased());
    EXPECT_TRUE(run.Logged("ボーレート復元 : OK"));
    SpeedTrace trace(run.module.Records());
    ASSERT_LT(trace.acknowledged + 1, trace.hostSpeeds.size());
    EXPECT_EQ(trace.hostSpeeds[trace.acknowledged], 115200); // the confirmation
    EXPECT_EQ(trace.hostSpeeds.back(), 38400);               // the restored reader
    run.module.Records().violations.clear(); // a confirmation nobody answered is not one
}

TEST(BootSpeed, RewriteModeSwitchesDirectlyAndStaysAt19200ThroughTheBoard) {
    for (bool board : {false, true}) {
        SCOPED_TRACE(board ? "through the board" : "direct");
        SpeedRun run(vx7sim::Cpu::RX231, 115200, board, true);
        run.SetUp();
        ASSERT_EQ(run.state->IfbFound(), board);
        run.Update();
        EXPECT_TRUE(run.Result("OK"));
        EXPECT_TRUE(run.FlashHoldsTheImage());
        EXPECT_TRUE(run.module.Records().violations.empty())
            << run.module.Records().TranscriptText();
        EXPECT_EQ(run.Logged("IFB経由のため、ブートモードは 19200bps のまま行います（通信スピード"
                             "設定: 115200bps）"),
                  board);
        EXPECT_TRUE(run.Logged(board ? "SPEED :19200" : "SPEED :115200"));
        EXPECT_TRUE(run.Logged("ROM Verision : 2.00.0001")); // read at the reader's speed
    }
}

TEST(BootSpeed, RateBetweenUnitsIsSentAndRunAsItsHundreds) {
    SpeedRun run(vx7sim::Cpu::RX231, 19250);
    run.SetUp();
    run.Update();
    EXPECT_TRUE(run.Result("OK"));
    EXPECT_TRUE(run.Logged("SPEED :19200"));
    for (const auto& change : run.port->speedChanges)
        EXPECT_NE(change.baudRate, 19250);
}

} // namespace

namespace {

namespace fs = std::filesystem;

// Each line of a records file, parsed; a line that is not one whole JSON object fails.
std::vector<nlohmann::json> RecordsIn(const fs::path& path) {
    std::ifstream in(path);
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(in, line);) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(record.is_object()) << line;
        records.push_back(record);
    }
    return records;
}

class UpdateRecords : public FirmwareUpdate {
protected:
    explicit UpdateRecords(vx7sim::ModuleConfig config = Module())
        : FirmwareUpdate(std::move(config)) {}
    void SetUp() override {
        FirmwareUpdate::SetUp();
        folder = TestFolder("vx7records");
        // A folder the first record makes, as in a new user's state folder.
        state->ChangePlan([&](UpdatePlan& plan) {
            plan.recordsPath = (folder / "state" / "records.jsonl").string();
        });
    }
    void TearDown() override {
        fs::remove_all(folder);
        FirmwareUpdate::TearDown();
    }
    fs::path folder;
};

TEST_F(UpdateRecords, OneWholeLinePerUpdateWithWhatTheUpdateDid) {
    Update();
    EXPECT_TRUE(Logged("記録: " + state->Plan().recordsPath));
    ASSERT_TRUE(state->StartupDiscovery());
    AddFault("erase-fail=0xFFFFB000");
    Update();
    auto records = RecordsIn(state->Plan().recordsPath);
    ASSERT_EQ(records.size(), 2u);

    const auto& ok = records[0];
    EXPECT_EQ(ok["verdict"], "OK");
    EXPECT_TRUE(ok["failure_stage"].is_null());
    EXPECT_EQ(ok["port"], "COM3");
    EXPECT_EQ(ok["reader_speed"], 38400);
    EXPECT_EQ(ok["model"], c->Reader().ModelName);
    EXPECT_EQ(ok["rom_after"], "2.00.0001");
    EXPECT_NE(ok["rom_before"], ok["rom_after"]);
    EXPECT_EQ(ok["image"], "built-in");
    EXPECT_EQ(ok["image_crc"], ok["device_crc"]);
    EXPECT_EQ(ok["cpu"], "RX231");
    EXPECT_EQ(ok["boot_rate"], 19200);
    EXPECT_EQ(ok["interrupted"], false);
    EXPECT_TRUE(ok["advice"].empty());
    EXPECT_EQ(ok["tool"].get<std::string>().rfind("VX7Update ", 0), 0u);
    for (const char* time : {"start", "end"})
        EXPECT_EQ(ok[time].get<std::string>().size(), 20u) << ok[time]; // 2026-12-15T18:44:00Z
    std::vector<std::string> steps;
    for (const auto& step : ok["steps"]) {
        steps.push_back(step["step"]);
        EXPECT_EQ(step["ok"], true) << step;
    }
    EXPECT_EQ(steps, (Lines{"link", "program-mode", "connect", "id-check", "erase", "write",
                            "verify", "restore", "version"}));
    EXPECT_GT(ok["steps"][5]["ms"].get<int>(), 1000); // the write, in the module's time

    const auto& ng = records[1];
    EXPECT_EQ(ng["verdict"], "NG");
    EXPECT_EQ(ng["failure_stage"], "erase");
    EXPECT_EQ(ng["advice"], nlohmann::json(Advice("Erase")));
    EXPECT_TRUE(ng["device_crc"].is_null());
    EXPECT_TRUE(ng["rom_after"].is_null());
}

TEST_F(UpdateRecords, AFailureBeforeTheFlashNamesItsStepAndAFileNamesItsPath) {
    fs::create_directories(folder);
    const fs::path image = folder / "image.mot";
    std::ofstream(image) << "S309FFFC000001020304F1\nS9030000FC\n";
    ASSERT_TRUE(state->WMDropFiles({image.string()}));
    AddFault("refuse-program-mode");
    Update();
    auto records = RecordsIn(state->Plan().recordsPath);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["failure_stage"], "program-mode");
    EXPECT_EQ(records[0]["image"], image.string());
    EXPECT_EQ(records[0]["boot_rate"], 0);
}

TEST_F(UpdateRecords, AFolderThatCannotBeWrittenIsSaidInTheLog) {
    fs::create_directories(folder);
    std::ofstream(folder / "file") << "x";
    state->ChangePlan(
        [&](UpdatePlan& plan) { plan.recordsPath = (folder / "file" / "records.jsonl").string(); });
    Update();
    EXPECT_TRUE(Result("OK"));
    EXPECT_TRUE(std::any_of(memo.lines.begin(), memo.lines.end(), [](const std::string& line) {
        return line.rfind("記録できませんでした: ", 0) == 0;
    }));
}

// A module whose ROM versions hold bytes that are not UTF-8, and a file whose name is not.
class UpdateRecordsOfRawBytes : public UpdateRecords {
protected:
    UpdateRecordsOfRawBytes() : UpdateRecords(RawBytesModule()) {}
    static vx7sim::ModuleConfig RawBytesModule() {
        auto config = Module();
        config.romVersion = "1.0\xB1\xFF"
                            "0000";
        config.romVersionAfterUpdate = "2.0\x80\xFE"
                                       "0001";
        return config;
    }
};

TEST_F(UpdateRecordsOfRawBytes, TheLineIsStillStrictUtf8Json) {
    const std::string replacement = "\xEF\xBF\xBD"; // U+FFFD
    std::string image = "built-in";
#ifndef _WIN32
    // Any bytes may name a file here.
    fs::create_directories(folder);
    image = (folder / "fw\xFE.mot").string();
    std::ofstream(image) << "S309FFFC000001020304F1\nS9030000FC\n";
    ASSERT_TRUE(state->WMDropFiles({image}));
    image = (folder / ("fw" + replacement + ".mot")).string();
#endif
    Update();
    std::ifstream in(state->Plan().recordsPath);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    nlohmann::json record;
    ASSERT_NO_THROW(record = nlohmann::json::parse(line)) << line;
    EXPECT_EQ(record["rom_before"], "1.0" + replacement + replacement + "0000");
    EXPECT_EQ(record["image"], image);
    EXPECT_EQ(record["model"], c->Reader().ModelName);
}

#ifndef _WIN32
// The file may not grow past this size while it lives (a full disk, as the process sees it).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        savedAction_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, savedAction_);
    }

private:
    rlimit saved_{};
    void (*savedAction_)(int) = SIG_DFL;
};

TEST_F(UpdateRecords, AWriteCutShortLeavesNoHalfLineAndIsSaidInTheLog) {
    Update();
    const auto whole = fs::file_size(state->Plan().recordsPath);
    ASSERT_TRUE(state->StartupDiscovery());
    memo.Clear();
    {
        FileSizeLimit full(whole + 100); // room for a part of the next line only
        Update();
    }
    EXPECT_TRUE(std::any_of(memo.lines.begin(), memo.lines.end(), [&](const std::string& line) {
        return line.rfind("記録できませんでした: " + state->Plan().recordsPath, 0) == 0;
    }));
    EXPECT_EQ(fs::file_size(state->Plan().recordsPath), whole);
    ASSERT_TRUE(state->StartupDiscovery());
    Update();
    EXPECT_EQ(RecordsIn(state->Plan().recordsPath).size(), 2u);
}
#endif

// Writers in several threads: every line stays whole.
TEST(RecordFile, ConcurrentAppendsNeverMixWithinALine) {
    const fs::path path = fs::temp_directory_path() /
                          ("vx7records-" + std::to_string(::getpid()) + "-concurrent.jsonl");
    fs::remove(path);
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w)
        writers.emplace_back([w, &path] {
            UpdateReport report;
            report.port = "COM" + std::to_string(w);
            report.advice.assign(40, std::string(100, static_cast<char>('a' + w)));
            std::string error;
            for (int i = 0; i < 50; ++i)
                EXPECT_TRUE(AppendRecord(path.string(), RecordLine(report), error)) << error;
        });
    for (auto& writer : writers)
        writer.join();
    auto records = RecordsIn(path);
    EXPECT_EQ(records.size(), 300u);
    fs::remove(path);
}

} // namespace
