#include "app/MainWindowState.h"
#include "app/MainMenuLayout.h"
#include "app/ProductVersion.h"
#include "platform/TimerResolution.h"
#include "support/ControllerFixture.h"
#include "support/SourceDir.h"

#include <cstdlib>
#include <string_view>

namespace {

class MainWindowStateTest : public ::testing::Test {
protected:
    MainWindowStateTest() {
        auto owned = std::make_unique<InProcessComPort>(clock);
        port = owned.get();
        port->AttachDevice("COM1", nullptr);
        state = std::make_unique<MainWindowState>(MainWindowState::Environment{
            clock, ui, &memo, std::move(owned), DemoProductConfigPath(), {}});
    }

    VirtualClockPump clock;
    RecordingUi ui;
    MemoryLogSink memo;
    InProcessComPort* port = nullptr;
    std::unique_ptr<MainWindowState> state;
};

TEST_F(MainWindowStateTest, StartsWithDefaultsAndTheEmbeddedImage) {
    EXPECT_EQ(state->EnvSettings(), TEnvSettings{});
    EXPECT_EQ(state->Settings(), TMainSettings{});
    EXPECT_EQ(state->OpMode().OpModeByte, 0);
    EXPECT_EQ(state->OpMode().OpModeByte2, 0);
    EXPECT_EQ(state->OpMode().OpModeWord, 0);
    EXPECT_EQ(state->OpMode().OpModeFlags, 8);
    TFlashWrRXCont* c = state->FlashWrRXCont();
    ASSERT_NE(c, nullptr);
    // The window's display flags (all off) replace the controller's own defaults.
    EXPECT_FALSE(c->TxDisplay());
    EXPECT_FALSE(c->RxDisplay());
    EXPECT_TRUE(c->Image().ImageLoaded);
    EXPECT_TRUE(c->Product().Complete());
}

TEST_F(MainWindowStateTest, WindowLogFollowsItsOwnDebugFlag) {
    state->AddLog("hidden");
    state->AddLog("shown", true);
    state->ChangeSettings(
        [&](TEnvSettings&, TMainSettings& settings) { settings.fDispDebugInfo = true; });
    state->AddLog("debug");
    EXPECT_EQ(memo.lines, (std::vector<std::string>{"shown", "debug"}));
    state->MnClearClick();
    EXPECT_EQ(memo.LineCount(), 0);
}

TEST_F(MainWindowStateTest, CloseDuringAWaitIsDeferredUntilTheCommandEnds) {
    int deferredCloses = 0;
    state->SetOnDeferredClose([&] { ++deferredCloses; });
    TFlashWrRXCont* c = state->FlashWrRXCont();
    ASSERT_TRUE(c->OpenPort(1));
    bool closeAllowedInside = true;
    {
        MainWindowState::OperationScope command(*state);
        clock.Schedule(50, [&] { closeAllowedInside = state->CloseQuery(); });
        EXPECT_FALSE(LinkOf(*c).WaitForRx(1, 200));
        EXPECT_FALSE(closeAllowedInside);
        EXPECT_TRUE(state->ClosePending());
        // The controller is still there for the rest of the command.
        EXPECT_EQ(state->FlashWrRXCont(), c);
        EXPECT_FALSE(LinkOf(*c).WaitForRx(1, 100));
        EXPECT_EQ(deferredCloses, 0);
    }
    EXPECT_EQ(deferredCloses, 1);
    EXPECT_TRUE(state->CloseQuery());
    EXPECT_EQ(state->FlashWrRXCont(), nullptr);
    EXPECT_TRUE(state->CloseQuery()); // released once, asking again is harmless
}

TEST_F(MainWindowStateTest, CloseInsideABareWaitIsRefusedToo) {
    TFlashWrRXCont* c = state->FlashWrRXCont();
    ASSERT_TRUE(c->OpenPort(1));
    bool allowed = true;
    clock.Schedule(10, [&] { allowed = state->CloseQuery(); });
    LinkOf(*c).WaitForRx(1, 50);
    EXPECT_FALSE(allowed);
    EXPECT_NE(state->FlashWrRXCont(), nullptr);
}

TEST(TimerResolution, TakesTheFirstPeriodThatIsGranted) {
    struct Case {
        unsigned firstGranted; // 0: never
        unsigned otherError;   // answer that is neither granted nor cannot-do, at this period
        unsigned expected;
    };
    const Case cases[] = {{1, 0, 1}, {2, 0, 2}, {1000, 0, 1000}, {0, 0, 0}, {5, 3, 0}};
    for (const Case& c : cases) {
        unsigned asked = 0;
        unsigned got = RaiseTimerResolution([&](unsigned period) -> unsigned {
            ++asked;
            if (c.otherError != 0 && period == c.otherError)
                return 96;
            return c.firstGranted != 0 && period >= c.firstGranted ? 0 : 97;
        });
        EXPECT_EQ(got, c.expected);
        EXPECT_LE(asked, 1000u);
    }
}

TEST(MainMenuLayout, HiddenMenusAndShortcutsAreInTheTable) {
    int hiddenFound = 0;
    bool ctrlU = false;
    for (const MenuEntry& entry : MainMenuEntries()) {
        for (const char* hidden : kHiddenMenus)
            hiddenFound += entry.depth == 0 && std::string_view(entry.name) == hidden;
        ctrlU |= std::string_view(entry.handler) == "TB_WriteClick" &&
                 std::string_view(entry.shortcut) == "Ctrl+U";
    }
    EXPECT_EQ(hiddenFound, 2);
    EXPECT_TRUE(ctrlU);
}

TEST(ProductVersion, VersionLine) {
    EXPECT_EQ(AboutVersionLine("1.0.9.1"), "VX7Update   Version 1.0.9.1");
    EXPECT_EQ(AboutVersionLine(""), "VX7Update   Version ");
    // On Windows from this executable's own version resource.
    EXPECT_EQ(ReadProductVersion(), VX7_TEST_PRODUCT_VERSION);
}

} // namespace
