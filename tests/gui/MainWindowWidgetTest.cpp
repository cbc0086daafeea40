/*
 * Runs the main window on a virtual clock and an in-process serial port, with recorded instead of
 * real user prompts, and checks its menus, log, closing and file drops. The fixture serves the
 * tests that need no working module; the session-end test wires a simulated module to the port and
 * stops an update halfway. Closing is tied to the running command: a close asked for meanwhile is
 * put off and comes back through the event loop, so those tests let the loop turn before they look
 * at the window.
 */
#include "gui/AboutBox.h"
#include "gui/RXProgAppForm.h"
#include "support/ControllerFixture.h"
#include "support/SimulatedReaderFixture.h"
#include "support/TestFolder.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QDropEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <fstream>

namespace {

// Gives each test a fresh window whose environment is replaced piece by piece. The configuration
// path points to a place where no file is expected, which keeps a configuration on the test
// machine from changing the outcome.
class MainWindowWidgetTest : public ::testing::Test {
protected:
    MainWindowWidgetTest() {
        TRXProgAppForm::Environment environment;
        environment.clock = &clock;
        environment.ui = &ui;
        // The port is handed over with the environment and belongs to the window afterwards,
        // whereas clock and ui are passed as plain pointers and stay with the fixture.
        auto port = std::make_unique<InProcessComPort>(clock);
        port->AttachDevice("COM1", nullptr);
        environment.port = std::move(port);
        environment.productConfigPath = "/nonexistent/vx7update.ini";
        form = std::make_unique<TRXProgAppForm>(std::move(environment));
    }

    // The order of these members matters: they are destroyed from last to first, so the window
    // goes before the clock and the recorder it points to.
    VirtualClockPump clock;
    RecordingUi ui;
    std::unique_ptr<TRXProgAppForm> form;
};

TEST_F(MainWindowWidgetTest, CaptionGetsItsSuffixOnFirstShowOnly) {
    EXPECT_EQ(form->windowTitle(), QStringLiteral("VX7 ファームウェアアップデート"));
    form->show();
    const QString expected = QStringLiteral("VX7 ファームウェアアップデート(E) for VX7X-G715N8HX");
    EXPECT_EQ(form->windowTitle(), expected);
    // Hiding and showing again must not append the suffix a second time.
    form->hide();
    form->show();
    EXPECT_EQ(form->windowTitle(), expected);
}

TEST_F(MainWindowWidgetTest, CommandAndSettingsMenusAreHiddenButWired) {
    form->show();
    QStringList visible;
    for (QAction* action : form->menuBar()->actions())
        if (action->isVisible())
            visible << action->text();
    EXPECT_EQ(visible, (QStringList{"ファイル(&F)", "ファーム(&E)", "ヘルプ(&H)"}));
    // The command menu is missing from the visible names above, yet the menu and its actions must
    // still be found by name, so hiding must not turn into removing.
    ASSERT_NE(form->MenuNamed("MnCmd"), nullptr);
    EXPECT_NE(form->ActionForHandler("MnCmdCheckClick"), nullptr);
    EXPECT_NE(form->ActionForHandler("MnGetPowerClick"), nullptr);
    EXPECT_FALSE(form->STAddr->isVisible());
    EXPECT_EQ(form->CGauge1->value(), 0);
}

TEST_F(MainWindowWidgetTest, Shortcuts) {
    EXPECT_EQ(form->findChild<QAction*>("MnUpdate")->shortcut(), QKeySequence("Ctrl+U"));
    EXPECT_EQ(form->findChild<QAction*>("MnClear")->shortcut(), QKeySequence("F4"));
    EXPECT_EQ(form->findChild<QAction*>("MnWrite")->shortcut(), QKeySequence("F9"));
    EXPECT_EQ(form->findChild<QAction*>("EditCopy1")->shortcut(), QKeySequence::Copy);

    form->show();
    // Qt triggers a shortcut by the active window, so without this the F4 sent below might not
    // reach the action.
    QApplication::setActiveWindow(form.get());
    form->SPTMemo->clear(); // the start-up search has written its lines
    form->AddLog("a forced line", true);
    // An empty document also counts as one block, so the block count alone would not prove that
    // the line arrived; the next check does.
    ASSERT_EQ(form->SPTMemo->document()->blockCount(), 1);
    ASSERT_FALSE(form->SPTMemo->toPlainText().isEmpty());
    QTest::keyClick(form.get(), Qt::Key_F4);
    EXPECT_TRUE(form->SPTMemo->toPlainText().isEmpty());
}

// The step lines are padded for a fixed-width face: their verdicts must line up on screen.
TEST_F(MainWindowWidgetTest, StepLinesLineUpInTheMemoFont) {
    QFontMetrics metrics(form->SPTMemo->font());
    SCOPED_TRACE(QFontInfo(form->SPTMemo->font()).family().toStdString());
    // The longest name sets the column: seven full-width characters and one space make 15
    // half-width cells. A shorter one is filled up to the same width, for instance four full-width
    // characters and seven spaces, 8 + 7 = 15. This works out on screen only if the font draws a
    // full-width character exactly twice as wide as a space.
    const int column = metrics.horizontalAdvance(QStringLiteral("ボーレート変更 "));
    for (const char* line : {"書込設定       : OK", "ID照合         : OK", "イレース       : OK",
                             "ライト         : OK", "ベリファイ     : OK", "ボーレート復元 : OK"}) {
        QString text = QString::fromUtf8(line);
        EXPECT_EQ(metrics.horizontalAdvance(text.left(text.indexOf(':'))), column) << line;
    }
}

TEST_F(MainWindowWidgetTest, StatusBarHintsUseTheLongPart) {
    QAction* exit = form->findChild<QAction*>("FileExit1");
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->statusTip(), QStringLiteral("アプリケーションの終了"));
    EXPECT_EQ(exit->toolTip(), QStringLiteral("終了"));
    EXPECT_EQ(form->TB_Write->toolTip(), QStringLiteral("ファームアップデート"));
}

TEST_F(MainWindowWidgetTest, CloseIsDeferredWhileACommandRuns) {
    form->show();
    {
        // A command counts as running for as long as this scope object lives. During that time
        // close must return false and the flash writer must stay in place, since the command may
        // still be using it.
        MainWindowState::OperationScope command(form->State());
        EXPECT_FALSE(form->close());
        EXPECT_TRUE(form->isVisible());
        EXPECT_NE(form->State().FlashWrRXCont(), nullptr);
    }
    // The deferred close comes back through the event loop.
    QTest::qWait(50);
    EXPECT_FALSE(form->isVisible());
    // The flash writer is released once the window has really closed, not when the close was first
    // asked for.
    EXPECT_EQ(form->State().FlashWrRXCont(), nullptr);
}

// The session ends under an update (SIGTERM, logout): the update stops at its next wait as
// interrupted, with its record, and the window closes.
TEST(MainWindowEndTest, TheSessionEndingStopsAnUpdateWithItsRecordAndCloses) {
    const std::filesystem::path folder = TestFolder("vx7windowend");
    VirtualClockPump clock;
    RecordingUi ui;
    // Module, wire and clock are declared before the window and so outlive it, as the port inside
    // the window keeps pointers to them.
    vx7sim::SimulatedModule module(SimulatedReaderFixture::DemoModule());
    vx7sim::InProcessModule wire(module, clock);
    TRXProgAppForm::Environment environment;
    environment.clock = &clock;
    environment.ui = &ui;
    auto port = std::make_unique<InProcessComPort>(clock);
    port->AttachDevice("COM3", &wire);
    environment.port = std::move(port);
    environment.portSource = [] { return std::vector<COMPPORT_NMAE>{{"COM3", ""}}; };
    environment.productConfigPath = SimulatedReaderFixture::DemoConfigPath();
    TRXProgAppForm form(std::move(environment));
    // The records go to the test's own folder, so the test reads back just its own line.
    form.State().ChangePlan(
        [&](UpdatePlan& plan) { plan.recordsPath = (folder / "records.jsonl").string(); });
    // Has to match the COM3 that the device is attached to and that the port source lists; the
    // ReaderReady check below stops the test if the connection is not there.
    form.State().ChangeSettings([&](TEnvSettings& env, TMainSettings&) { env.Port = 3; });
    form.show();
    ASSERT_TRUE(form.State().FlashWrRXCont()->ReaderReady());
    bool ended = false;
    // RunCommand does not return until the update is over, so the request to end has to be planted
    // beforehand. It is scheduled on the virtual clock when the update dialog opens, and comes due
    // while the update waits on that clock.
    ui.onOpenUpdateDialog = [&] {
        clock.Schedule(20000, [&] {
            ended = true;
            form.EndOnRequest();
        });
    };
    form.RunCommand("TB_WriteClick");
    EXPECT_TRUE(ended);
    // Shows that the stop came after programming had begun. An update ended before its first page
    // would say nothing about interrupting one halfway.
    EXPECT_GT(module.Records().pagesProgrammed, 0u);
    std::string line;
    {
        std::ifstream in(folder / "records.jsonl"); // closed before the folder goes (Windows)
        ASSERT_TRUE(std::getline(in, line));
    }
    EXPECT_NE(line.find("\"interrupted\":true"), std::string::npos) << line;
    EXPECT_NE(line.find("\"verdict\":\"NG\""), std::string::npos) << line;
    QTest::qWait(50);
    EXPECT_FALSE(form.isVisible());
    std::filesystem::remove_all(folder);
}

// A firmware file dropped from a folder with a Japanese name, as on a Japanese PC: the
// name reaches the loader intact and the file loads.
TEST_F(MainWindowWidgetTest, DroppedFileInAJapaneseFolderLoads) {
    // The process id in the name keeps test runs at the same time out of each other's folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("vx7drop-" + std::to_string(QCoreApplication::applicationPid())) /
        std::filesystem::path(u8"データ");
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / std::filesystem::path(u8"ファーム.mot");
    // The stream is a temporary and closes at the end of the statement, so the content is on disk
    // before the drop makes the window read it.
    std::ofstream(file) << "S315FFFC0000A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A59F\n";

    QMimeData files;
    // The path goes to Qt as UTF-16, because a narrow string could lose the Japanese characters on
    // a system with another code page.
    files.setUrls({QUrl::fromLocalFile(QString::fromStdU16String(file.u16string()))});
    // As a drag does it: the window takes the drag first, then the drop.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers at once and returns when the window has handled the event. The mime data
    // must outlive both events, which hold only a pointer to it.
    QApplication::sendEvent(form.get(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form.get(), &drop);
    // Removing the parent takes the folder with the process id along too. The load ran inside the
    // drop event, so the file is no longer needed.
    std::filesystem::remove_all(folder.parent_path());

    const QString log = form->SPTMemo->toPlainText();
    EXPECT_TRUE(log.contains("OK: Read ROM Data")) << log.toStdString();
}

// The configuration beside the program is named in the log as the system writes paths
// (on Windows with backslashes only, as a user types them into Explorer).
TEST(MainWindowConfigurationTest, LogNamesTheFileBesideTheProgramInTheSystemsForm) {
    // The variable takes the place of the file beside the program, so the log would name another
    // path and the expectation below would not apply.
    if (qEnvironmentVariableIsSet("VX7_CONFIG"))
        GTEST_SKIP() << "VX7_CONFIG names the configuration";
    VirtualClockPump clock;
    RecordingUi ui;
    TRXProgAppForm::Environment environment;
    environment.clock = &clock;
    environment.ui = &ui;
    // No configuration path is set here, unlike in the fixture, so the window has to work out the
    // place beside the program by itself.
    environment.port = std::make_unique<InProcessComPort>(clock);
    TRXProgAppForm form(std::move(environment));
    const QString expected = QDir::toNativeSeparators(QCoreApplication::applicationDirPath() +
                                                      QStringLiteral("/vx7update.ini"));
    const QString log = form.SPTMemo->toPlainText();
    EXPECT_TRUE(log.contains(QStringLiteral("製品設定ファイル: ") + expected)) << log.toStdString();
}

TEST(AboutBoxTest, ShowsTheVersionAndClosesWithOk) {
    TAboutBox about;
    EXPECT_EQ(about.windowTitle(), QStringLiteral("ﾊﾞｰｼﾞｮﾝ情報"));
    EXPECT_EQ(about.Version->text(),
              QStringLiteral("VX7Update   Version ") + QStringLiteral(VX7_TEST_PRODUCT_VERSION));
    EXPECT_EQ(about.ProductName->text(), QStringLiteral("VX7ファームウェアアップデートツール"));
    // The generated icon, the same file the desktop entry installs.
    QImage icon(QStringLiteral(VX7_SOURCE_DIR "/resources/vx7update.png"));
    ASSERT_FALSE(icon.isNull());
    ASSERT_FALSE(about.ProgramIcon->pixmap().isNull());
    // QImage compares the format as well as the pixels, so both sides are converted to the same
    // one first.
    EXPECT_EQ(about.ProgramIcon->pixmap().toImage().convertToFormat(QImage::Format_ARGB32),
              ProgramIcon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32));
    QImage shown = ProgramIcon().pixmap(128, 128).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(shown, icon.convertToFormat(QImage::Format_ARGB32));
    // Queued before exec, which blocks; the click is then delivered by the dialog's own event
    // loop.
    QTimer::singleShot(0, about.OKButton, &QPushButton::click);
    EXPECT_EQ(about.exec(), QDialog::Accepted);
}

} // namespace
