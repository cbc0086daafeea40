/*
 * Plays an operator against the application's dialogs with simulated keys, clicks and direct
 * widget edits, then checks results, texts and stored values. Tests that need a modal run go
 * through RunModal, which queues the operator's actions before exec blocks. The settings tests
 * pass a Settings pair through Fill, some edits and ReadBack, and compare the whole pair, so a
 * stray write shows as well as a missing one. The port dialog tests feed the list from a callable
 * they can change while the dialog lives, and follow the chosen port by name. Dialogs are built
 * anew per test or per case, so no widget state carries over between tests.
 */
#include "app/RecordsPlace.h"
#include "gui/ConfErr1.h"
#include "gui/Config1.h"
#include "gui/ConfirmDlg.h"
#include "gui/Guage1.h"
#include "gui/OpenCom1.h"
#include "gui/Popform.h"
#include "support/TestFolder.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>

#ifdef _WIN32
#include <windows.h>

#include <dbt.h>
#endif

namespace {

// Returned by RunModal when the dialog was still open after the scripted action, so a broken
// button fails the test instead of hanging it.
constexpr int kStillOpen = 42;

// Runs the dialog modally; once it is up, `whileOpen` plays the user.
int RunModal(QDialog& dialog, const std::function<void()>& whileOpen) {
    // The zero timer cannot fire before an event loop runs, and the next loop is the one inside
    // exec, so the action meets a dialog that is already up. Capturing by reference holds because
    // exec keeps this frame alive until the dialog ends.
    QTimer::singleShot(0, &dialog, [&] {
        whileOpen();
        // A dialog that the action dismissed is already hidden here and keeps its own result. One
        // that is still visible is ended with 42, which differs from both Rejected (0) and
        // Accepted (1), so a comparison with either fails.
        if (dialog.isVisible())
            dialog.done(kStillOpen);
    });
    return dialog.exec();
}

// Joins the two structures that TConfigDlg fills from and reads back into, so that one EXPECT_EQ
// covers both. The defaulted comparison goes member by member, which means a field added to either
// structure takes part without a change here, though PrintTo has to be extended by hand to show
// it.
struct Settings {
    TEnvSettings env;
    TMainSettings main;
    bool operator==(const Settings&) const = default;
};

// GoogleTest finds this by its name and argument type and uses it when a comparison fails; without
// it the failure would show raw bytes. The two teibai values are cast to int so that they print as
// numbers whatever their narrow type is.
void PrintTo(const Settings& s, std::ostream* os) {
    *os << "{Port " << s.env.Port << ", BaudRate " << s.env.BaudRate << ", Parity "
        << s.env.ParityBits << ", Flow " << s.env.FlowCont << ", BpsMode " << s.env.BpsMode
        << ", teibai " << int(s.env.teibai1) << "/" << int(s.env.teibai2) << ", freq " << s.env.freq
        << ", BPSspeed " << s.env.BPSspeed << ", CPU " << s.env.fCPUType << ", ROM "
        << s.env.fROMSize << ", ResWait " << s.main.ResWaitTime << ", CpuProg " << s.main.fCpuProg
        << ", disp " << s.main.fDispDebugInfo << s.main.fDispTxInfo << s.main.fDispRecInfo
        << ", init " << s.main.fInit << s.main.fInitScanMode << ", fast " << s.main.fFastWait
        << "}";
}

// Differs from the defaults in every field, so a field that ReadBack forgets to write (or one
// it writes although the dialog does not edit it) shows up.
Settings Scrambled() {
    // The ROM size and CPU type must be codes the dialog lists, since
    // FillShowsEverySettingForReadBack expects them to survive a round trip: 2 shows as 12K, the
    // third entry counted from zero.
    Settings s;
    s.env.Port = 7;
    s.env.BaudRate = 115200;
    s.env.ParityBits = 2;
    s.env.FlowCont = 1;
    s.env.BpsMode = 3;
    s.env.teibai1 = 9;
    s.env.teibai2 = 7;
    s.env.freq = 20.0f;
    s.env.BPSspeed = 9600;
    s.env.fCPUType = kCpuRX630;
    s.env.fROMSize = 2;
    s.main.ResWaitTime = 50;
    s.main.fCpuProg = false;
    s.main.fDispDebugInfo = true;
    s.main.fDispTxInfo = true;
    s.main.fDispRecInfo = true;
    s.main.fInit = true;
    s.main.fInitScanMode = true;
    s.main.fFastWait = true;
    return s;
}

// What the dialog leaves alone keeps the target's values.
Settings WithUntouchedFrom(Settings s, const Settings& target) {
    // These five fields have no part in the dialog's round trip. An expected value is built for
    // all the others first, then these are taken from whatever the ReadBack target held
    // beforehand. If the dialog starts to edit one of them, its line has to go from here.
    s.env.Port = target.env.Port;
    s.env.BaudRate = target.env.BaudRate;
    s.env.ParityBits = target.env.ParityBits;
    s.env.FlowCont = target.env.FlowCont;
    s.main.fCpuProg = target.main.fCpuProg;
    return s;
}

// The main window's settings command: fill, show modally, store only on OK.
bool EditSettings(Settings& settings, const std::function<void(TConfigDlg&)>& whileOpen) {
    // Each call builds its own dialog, so edits from a cancelled run cannot reach the next one.
    TConfigDlg dialog;
    dialog.Fill(settings.env, settings.main);
    if (RunModal(dialog, [&] { whileOpen(dialog); }) != QDialog::Accepted)
        return false;
    // Reached only after Accepted. Any other result, including kStillOpen, returns earlier and
    // leaves the caller's settings as they were.
    dialog.ReadBack(settings.env, settings.main);
    return true;
}

// One row of the ReadBack table: what the operator does to a dialog filled with defaults, and how
// the result then differs from those defaults. An empty expect means the edit must leave the
// default values in place.
struct ReadBackCase {
    const char* name;
    std::function<void(TConfigDlg&)> edit;
    std::function<void(Settings&)> expect; // applied to the defaults
};

// Checks the way from widgets to settings. Each row starts from a dialog filled with defaults and
// reads back into a scrambled target, so the result shows both what was written and what was left
// alone.
TEST(ConfigDialogTest, ReadBackRules) {
    const ReadBackCase cases[] = {
        {"unchanged", [](TConfigDlg&) {}, [](Settings&) {}},
        {"ratios wrap at 256",
         [](TConfigDlg& d) {
             // The ratio fields keep the value modulo 256: 260 - 256 = 4 and 300 - 256 = 44. The
             // spin boxes must accept values above 255 for this row to work, so narrowing their
             // range would change the expected numbers.
             d.EdTeibai1->setValue(260);
             d.EdTeibai2->setValue(300);
         },
         [](Settings& s) {
             s.env.teibai1 = 4;
             s.env.teibai2 = 44;
         }},
        {"RX63T and 2M chosen",
         [](TConfigDlg& d) {
             // Indexes count from zero, so 18 is the last of the 19 ROM sizes, 2M. The ROM setting
             // is that index itself, while the CPU setting is a code looked up from the choice.
             d.CBSelCPU->setCurrentIndex(1);
             d.CBRomSize->setCurrentIndex(18);
         },
         [](Settings& s) {
             s.env.fCPUType = kCpuRX63T;
             s.env.fROMSize = 18;
         }},
        {"RX630 and 4K chosen",
         [](TConfigDlg& d) {
             d.CBSelCPU->setCurrentIndex(0);
             d.CBRomSize->setCurrentIndex(0);
         },
         [](Settings& s) {
             s.env.fCPUType = kCpuRX630;
             s.env.fROMSize = 0;
         }},
        // The typed text decides even when another item was chosen before.
        {"typed CPU not in the list counts as RX231",
         [](TConfigDlg& d) {
             // Item 0 is RX630, and the text typed afterwards matches no item. The empty
             // expectation below asks for the default CPU type, so a read that went by the earlier
             // index would give RX630 and fail.
             d.CBSelCPU->setCurrentIndex(0);
             d.CBSelCPU->setEditText("RX999");
         },
         [](Settings&) {}},
        {"typed CPU naming an item", [](TConfigDlg& d) { d.CBSelCPU->setEditText("RX63T"); },
         [](Settings& s) { s.env.fCPUType = kCpuRX63T; }},
        {"typed ROM size not in the list selects nothing",
         [](TConfigDlg& d) { d.CBRomSize->setEditText("3K"); },
         [](Settings& s) { s.env.fROMSize = -1; }},
        {"typed ROM size naming an item", [](TConfigDlg& d) { d.CBRomSize->setEditText("1.5M"); },
         [](Settings& s) { s.env.fROMSize = 17; }},
        {"numbers, speed choice and flags",
         [](TConfigDlg& d) {
             // 12.5 has an exact binary form, so the frequency survives the step from double to
             // float and can be compared with ==. The negative wait time shows that the field
             // takes values below zero, and button 4 is the last of the five speed choices.
             d.EdFreq->setValue(12.5);
             d.EdSpeed->setValue(38400);
             d.EdResTime->setValue(-20);
             d.RGProgSpeed->button(4)->setChecked(true);
             d.CBDispTxInfo->setChecked(true);
             d.CBInitScanMode->setChecked(true);
         },
         [](Settings& s) {
             s.env.freq = 12.5f;
             s.env.BPSspeed = 38400;
             s.main.ResWaitTime = -20;
             s.env.BpsMode = 4;
             s.main.fDispTxInfo = true;
             s.main.fInitScanMode = true;
         }},
    };
    // The target starts scrambled and not with defaults. A field ReadBack forgets would otherwise
    // hold the expected default by chance, and the row would pass without it having been written.
    for (const ReadBackCase& c : cases) {
        SCOPED_TRACE(c.name);
        TConfigDlg dialog;
        const Settings defaults;
        dialog.Fill(defaults.env, defaults.main);
        c.edit(dialog);
        const Settings target = Scrambled();
        Settings read = target;
        dialog.ReadBack(read.env, read.main);
        Settings expected = defaults;
        c.expect(expected);
        EXPECT_EQ(read, WithUntouchedFrom(expected, target));
    }
}

// Checks the opposite way to ReadBackRules: the scrambled values go in through Fill, and ReadBack
// brings them out into a target that holds defaults.
TEST(ConfigDialogTest, FillShowsEverySettingForReadBack) {
    // Every edited field differs from the defaults, so a Fill that ignores its input fails.
    const Settings shown = Scrambled();
    TConfigDlg dialog;
    dialog.Fill(shown.env, shown.main);
    // Starting from defaults makes the five fields the dialog leaves alone come back as defaults,
    // which is why the expected value below takes them from a fresh Settings.
    Settings read;
    dialog.ReadBack(read.env, read.main);
    EXPECT_EQ(read, WithUntouchedFrom(shown, Settings{}));
    // A round trip alone would pass if Fill and ReadBack shared the same mistake, so some of the
    // visible texts are checked as well. The ROM index 2 must read 12K, and the frequency is shown
    // with two decimals.
    EXPECT_EQ(dialog.CBSelCPU->currentText(), "RX630");
    EXPECT_EQ(dialog.CBRomSize->currentText(), "12K");
    EXPECT_EQ(dialog.EdFreq->text(), "20.00");
    EXPECT_EQ(dialog.CBFastWait->text(), "応答を確認して待ち時間を短縮");
}

// Settings may hold codes that no choice stands for. Each row gives the codes put in, the texts
// the combo boxes must show and the codes read back, which differ from the input where the dialog
// had to fall back.
TEST(ConfigDialogTest, FillOfUnlistedCodes) {
    struct Case {
        int32_t cpu, rom, bpsMode;
        QString cpuText, romText;
        int32_t cpuRead, romRead, bpsModeRead;
    };
    const Case cases[] = {
        {kCpuRX63T, 16, 0, "RX63T", "1M", kCpuRX63T, 16, 0},
        {kCpuRX231, 11, 1, "RX231", "256K", kCpuRX231, 11, 1},
        {0, -1, -1, "RX231", "", kCpuRX231, -1, -1},
        // A speed index past the end picks the last choice.
        {99, 19, 7, "RX231", "", kCpuRX231, -1, 4},
    };
    // In the last row CPU 99 falls back to RX231, ROM 19 is one past the last index 18, so the
    // text is empty and reads back as -1, and speed 7 is cut to 4. In the row before it, speed -1
    // comes back as -1, so having no speed selected is a state of its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "CPU " << c.cpu << ", ROM " << c.rom);
        TConfigDlg dialog;
        Settings s;
        s.env.fCPUType = c.cpu;
        s.env.fROMSize = c.rom;
        s.env.BpsMode = c.bpsMode;
        dialog.Fill(s.env, s.main);
        EXPECT_EQ(dialog.CBSelCPU->currentText(), c.cpuText);
        EXPECT_EQ(dialog.CBRomSize->currentText(), c.romText);
        // Reads into the same object that filled the dialog, so an unlisted code left in place
        // would show up as the input value instead of the expected fallback.
        dialog.ReadBack(s.env, s.main);
        EXPECT_EQ(s.env.fCPUType, c.cpuRead);
        EXPECT_EQ(s.env.fROMSize, c.romRead);
        EXPECT_EQ(s.env.BpsMode, c.bpsModeRead);
    }
}

TEST(ConfigDialogTest, OnlyOkStoresTheEdits) {
    // The same edits are made before each way of dismissing the dialog, so the rows differ only in
    // how it ends.
    const auto change = [](TConfigDlg& d) {
        d.CBSelCPU->setCurrentIndex(1);
        d.CBRomSize->setCurrentIndex(18);
        d.EdTeibai1->setValue(8);
        d.CBDispDebugInfo->setChecked(true);
        d.CBDispRecInfo->setChecked(true);
        d.RGProgSpeed->button(0)->setChecked(true);
    };
    struct Case {
        const char* name;
        std::function<void(TConfigDlg&)> dismiss;
        bool stored;
    };
    const Case cases[] = {
        {"OK", [](TConfigDlg& d) { QTest::mouseClick(d.OKBtn, Qt::LeftButton); }, true},
        {"キャンセル", [](TConfigDlg& d) { QTest::mouseClick(d.CancelBtn, Qt::LeftButton); },
         false},
        {"Escape", [](TConfigDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        // Edits and dismissal both happen inside the modal run, in this order; once the dialog is
        // dismissed, the edits would come too late for OK to store them.
        const bool accepted = EditSettings(settings, [&](TConfigDlg& d) {
            change(d);
            c.dismiss(d);
        });
        EXPECT_EQ(accepted, c.stored);
        // For Cancel and Escape the expected value stays at the defaults, so a single field that
        // leaks out of a rejected dialog fails the row.
        Settings expected;
        if (c.stored) {
            expected.env.fCPUType = kCpuRX63T;
            expected.env.fROMSize = 18;
            expected.env.teibai1 = 8;
            expected.main.fDispDebugInfo = true;
            expected.main.fDispRecInfo = true;
            expected.env.BpsMode = 0;
        }
        EXPECT_EQ(settings, expected);
    }
}

// Fixes the wording and the order of the choices. The order matters beyond looks, because the ROM
// size and the program speed are stored as positions in these lists.
TEST(ConfigDialogTest, PagesAndChoices) {
    TConfigDlg dialog;
    EXPECT_EQ(dialog.windowTitle(), "環境設定");
    ASSERT_EQ(dialog.PageControl1->count(), 2);
    EXPECT_EQ(dialog.PageControl1->tabText(0), "マイコン設定");
    EXPECT_EQ(dialog.PageControl1->tabText(1), "プログラム設定");
    EXPECT_EQ(dialog.OKBtn->text(), "OK");
    EXPECT_TRUE(dialog.OKBtn->isDefault());
    EXPECT_EQ(dialog.CancelBtn->text(), "キャンセル");

    // Inserting or moving an entry would give stored indexes another meaning. ReadBackRules relies
    // on the same positions, for example 17 for 1.5M and 18 for 2M.
    QStringList roms;
    for (int i = 0; i < dialog.CBRomSize->count(); ++i)
        roms << dialog.CBRomSize->itemText(i);
    EXPECT_EQ(roms,
              (QStringList{"4K", "8K", "12K", "16K", "24K", "32K", "48K", "64K", "96K", "128K",
                           "192K", "256K", "320K", "384K", "512K", "768K", "1M", "1.5M", "2M"}));
    // The button ids 0 to 4 are the values that BpsMode takes, so the texts are read by id and not
    // by position on the page.
    QStringList speeds;
    for (int i = 0; i < 5; ++i)
        speeds << dialog.RGProgSpeed->button(i)->text();
    EXPECT_EQ(speeds, (QStringList{"9600bps", "19.2kbps", "38.4kbps", "56.7kbps", "115.2kbps"}));
    EXPECT_EQ(dialog.CBInitScanMode->text(), "初期化（ScanMode　G715HX）");

    // Enter in a combo box must not add the typed text to the list.
    dialog.show();
    // An editable combo box can insert typed text when Return is pressed. Had 3K been added, the
    // count would be 20, and the stored index could point past the known sizes.
    dialog.CBRomSize->setFocus();
    dialog.CBRomSize->setEditText("3K");
    QTest::keyClick(dialog.CBRomSize, Qt::Key_Return);
    EXPECT_EQ(dialog.CBRomSize->count(), 19);

    // 通信スピード: the arrows go through the usual rates, from any typed number; 0 is 自動.
    struct Step {
        int from;
        Qt::Key key;
        int to;
    };
    for (const Step& step : {Step{115200, Qt::Key_Up, 230400}, Step{230400, Qt::Key_Up, 500000},
                             Step{500000, Qt::Key_Up, 1000000}, Step{1000000, Qt::Key_Up, 1000000},
                             Step{250000, Qt::Key_Down, 230400}, Step{9600, Qt::Key_Down, 0},
                             Step{0, Qt::Key_Up, 9600}}) {
        dialog.EdSpeed->setValue(step.from);
        QTest::keyClick(dialog.EdSpeed, step.key);
        EXPECT_EQ(dialog.EdSpeed->value(), step.to) << step.from;
    }
    dialog.EdSpeed->setValue(0);
    EXPECT_EQ(dialog.EdSpeed->text(), "自動");
}

// The records place: a folder stays a folder (a share away later still names one), a file
// stays a file, and the place is kept over a restart.
TEST(ConfigDialogTest, TheRecordsPlaceAFolderOrAFile) {
    const std::filesystem::path folder = TestFolder("vx7recordsplace");
    TConfigDlg dialog;
    // The first argument is the stored place, the second the default. The default appears as a
    // placeholder only, so an untouched field reads back as an empty string and the default is not
    // stored as if it had been chosen.
    dialog.FillRecordsPlace("", "/home/u/.local/state/vx7update/records.jsonl");
    EXPECT_EQ(dialog.EdRecords->placeholderText(), "/home/u/.local/state/vx7update/records.jsonl");
    EXPECT_EQ(dialog.RecordsPlace(), "");
    dialog.EdRecords->setText(QString::fromStdString(folder.string()));
    // The folder was typed without a closing separator and comes back with one. That separator
    // marks the text as a folder by itself, without a look at the disk. Either kind is accepted
    // here because it depends on the system.
    const std::string place = dialog.RecordsPlace();
    ASSERT_FALSE(place.empty());
    EXPECT_TRUE(place.back() == '/' || place.back() == '\\') << place;
    // Nothing has been created under this name, so a path that is not an existing folder must come
    // back unchanged, with no separator added.
    const std::string file = (folder / "記録.jsonl").string();
    dialog.EdRecords->setText(QString::fromStdString(file));
    EXPECT_EQ(dialog.RecordsPlace(), file);

    const std::string settings = (folder / "window.json").string();
    // Loading from a settings file that does not exist yet gives the empty place, the same value
    // as an untouched field.
    EXPECT_EQ(LoadRecordsPlace(settings), "");
    ASSERT_TRUE(SaveRecordsPlace(settings, place));
    EXPECT_EQ(LoadRecordsPlace(settings), place);
    std::filesystem::remove_all(folder);
}

// The fixture's power switch: its program and off time, kept beside the records place,
// which stays as it was.
TEST(ConfigDialogTest, ThePowerSwitchIsKeptBesideTheRecordsPlace) {
    const std::filesystem::path folder = TestFolder("vx7powersetting");
    const std::string settings = (folder / "window.json").string();
    EXPECT_EQ(LoadPowerSwitchSetting(settings), PowerSwitchSetting{});
    // Saved first so that the file already has content when the power switch is written. The load
    // at the end of the test would come back empty if that second save replaced the whole file.
    ASSERT_TRUE(SaveRecordsPlace(settings, "/srv/records/"));

    TConfigDlg dialog;
    // An empty setting shows an off time of 1000, so the value set below has to differ from it to
    // prove that the edit is read.
    dialog.FillPowerSwitch({});
    EXPECT_EQ(dialog.EdPowerOffMs->value(), 1000);
    // The blanks at both ends must be dropped and the one inside kept, since it belongs to the
    // program's name.
    dialog.EdPowerCommand->setText(" /usr/local/bin/治具 電源 ");
    dialog.EdPowerOffMs->setValue(1500);
    const PowerSwitchSetting chosen = dialog.PowerSwitch();
    EXPECT_EQ(chosen.program, "/usr/local/bin/治具 電源");
    EXPECT_EQ(chosen.offMs, 1500u);
    ASSERT_TRUE(SavePowerSwitchSetting(settings, chosen));
    EXPECT_EQ(LoadPowerSwitchSetting(settings), chosen);
    EXPECT_EQ(LoadRecordsPlace(settings), "/srv/records/");
    std::filesystem::remove_all(folder);
}

TEST(ConfErrDialogTest, TextsAndAdvice) {
    TConfErrDlg dialog;
    EXPECT_EQ(dialog.windowTitle(), "書き込みエラー時の設定");
    EXPECT_EQ(dialog.CBReWrite->text(), "再書き込みを行う");
    EXPECT_EQ(dialog.CBReWrite->palette().color(QPalette::WindowText), QColor(Qt::blue));
    EXPECT_TRUE(dialog.Memo1->isReadOnly());
    // The advice is compared line by line, with the empty entry separating its two halves. They
    // differ in one point: after a failed write the box is to be ticked, after a failed verify it
    // is not.
    EXPECT_EQ(
        dialog.Memo1->toPlainText().split('\n'),
        (QStringList{"書き込みに失敗した場合", "　・上のチェックボックスにチェックをいれる",
                     "　・R/Wの電源を入れ直す", "　・再度書き込みを行う", "",
                     "ベリファイに失敗した場合", "　・上のチェックボックスにチェックをいれない",
                     "　・R/Wの電源を入れ直す", "　・再度書き込みを行う"}));
    EXPECT_EQ(dialog.OKBtn->text(), "設定");
    EXPECT_TRUE(dialog.OKBtn->isDefault());
    EXPECT_EQ(dialog.CancelBtn->text(), "キャンセル");
}

// Dismisses the dialog by each route with the box ticked beforehand. Enter is sent to the check
// box, not to the button, so that row passes only if the key travels on to the default button.
TEST(ConfErrDialogTest, SetAcceptsAndCancelRejects) {
    struct Case {
        const char* name;
        std::function<void(TConfErrDlg&)> dismiss;
        int result;
    };
    const Case cases[] = {
        {"設定", [](TConfErrDlg& d) { QTest::mouseClick(d.OKBtn, Qt::LeftButton); },
         QDialog::Accepted},
        {"Enter", [](TConfErrDlg& d) { QTest::keyClick(d.CBReWrite, Qt::Key_Return); },
         QDialog::Accepted},
        {"キャンセル", [](TConfErrDlg& d) { QTest::mouseClick(d.CancelBtn, Qt::LeftButton); },
         QDialog::Rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TConfErrDlg dialog;
        const int result = RunModal(dialog, [&] {
            dialog.CBReWrite->setChecked(true);
            c.dismiss(dialog);
        });
        // The tick remains on the widget after Cancel too, so the result code is what tells a
        // caller whether the choice counts.
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(dialog.CBReWrite->isChecked());
    }
}

// ConfirmWaiting is the flag a caller watches: 1 while the operator has not answered, 0
// afterwards. All four routes clear it, but the button and Enter leave the window open, while the
// close box and Escape also hide it.
TEST(ConfirmDialogTest, ConfirmationEndsTheWait) {
    struct Case {
        const char* name;
        std::function<void(TConfirm1Dlg&)> confirm;
        bool staysOpen; // the caller closes the dialog after "確認"
    };
    const Case cases[] = {
        {"確認", [](TConfirm1Dlg& d) { QTest::mouseClick(d.OKBtn, Qt::LeftButton); }, true},
        {"Enter", [](TConfirm1Dlg& d) { QTest::keyClick(&d, Qt::Key_Return); }, true},
        {"close box", [](TConfirm1Dlg& d) { d.windowHandle()->close(); }, false},
        {"Escape", [](TConfirm1Dlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TConfirm1Dlg dialog;
        // Cleared before showing, so the 1 found afterwards can only have been set by the show and
        // not by the constructor.
        dialog.ConfirmWaiting = 0; // showing starts a new wait
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        EXPECT_EQ(dialog.ConfirmWaiting, 1);
        // The close box row asks the native window to close, which takes the path of a click on
        // the frame. It needs the window handle, and that exists because the dialog has been shown
        // and waited for.
        c.confirm(dialog);
        EXPECT_EQ(dialog.ConfirmWaiting, 0);
        EXPECT_EQ(dialog.isVisible(), c.staysOpen);
    }
}

// While the steps run the dialog is disabled; the caller must still be able to close it, for
// instance when a step throws.
TEST(ConfirmDialogTest, CallerClosesADisabledDialog) {
    TConfirm1Dlg dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog.setEnabled(false);
    // QWidget::close returns false when the close event is ignored, so both the return value and
    // the visibility are checked: the disabled state must not make the dialog refuse.
    EXPECT_TRUE(dialog.close());
    EXPECT_FALSE(dialog.isVisible());
}

TEST(ConfirmDialogTest, TextsAndBigTextSizes) {
    TConfirm1Dlg dialog;
    EXPECT_EQ(dialog.windowTitle(), "マイコンへの書き込み");
    EXPECT_EQ(dialog.OKBtn->text(), "確認");
    EXPECT_TRUE(dialog.OKBtn->isDefault());
    EXPECT_EQ(dialog.Label1->size(), QSize(297, 97));
    EXPECT_EQ(dialog.Label1->alignment(), Qt::AlignCenter);
    EXPECT_EQ(dialog.Label1->palette().color(QPalette::WindowText), QColor(Qt::blue));
    EXPECT_EQ(dialog.Label2->palette().color(QPalette::WindowText), QColor(0x80, 0, 0));
    // The label has to keep its 297 by 97 size at a small and at a very large font, so a change of
    // text size does not shift the layout around it.
    for (int points : {18, 72}) {
        dialog.SetBigTextPointSize(points);
        EXPECT_EQ(dialog.Label1->font().pointSize(), points);
        EXPECT_EQ(dialog.Label1->size(), QSize(297, 97));
    }
}

TEST(PopformDialogTest, StaysOnTopAndReturnsOnOkOrClose) {
    TPopformDlg dialog;
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(dialog.Button1->text(), "OK");
    EXPECT_TRUE(dialog.Button1->isDefault());
    // The same dialog runs twice. After Accepted from the button, closing the window must give
    // Rejected, so a result left over from the first run would be noticed.
    EXPECT_EQ(RunModal(dialog, [&] { QTest::mouseClick(dialog.Button1, Qt::LeftButton); }),
              QDialog::Accepted);
    EXPECT_EQ(RunModal(dialog, [&] { dialog.windowHandle()->close(); }), QDialog::Rejected);
}

// GaugeRunning is a flag for whoever does the work: the dialog lowers it and does not close
// itself. The caller has to look at it, stop and hide the dialog.
TEST(GuageDialogTest, CancelStopsAndShowingRestarts) {
    TGuage1Dlg dialog;
    EXPECT_EQ(dialog.windowTitle(), "変換実行中");
    EXPECT_EQ(dialog.GaugeRunning, 1);
    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_EQ(dialog.Button1->text(), "&Cancel");
    EXPECT_EQ(dialog.ProgressBar1->parentWidget(), dialog.Panel2);

    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // Escape is swallowed: the window stays and the flag remains 1. With no close button in the
    // frame either, Button1 is the way for the operator to stop the work.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.GaugeRunning, 1);
    QTest::mouseClick(dialog.Button1, Qt::LeftButton);
    EXPECT_EQ(dialog.GaugeRunning, 0);
    EXPECT_TRUE(dialog.isVisible());

    // Raising the flag again on show lets one dialog serve several runs; otherwise a second run
    // would begin with the cancel of the first still in force.
    dialog.hide();
    dialog.show();
    EXPECT_EQ(dialog.GaugeRunning, 1);
}

} // namespace

namespace {

// Answers the rewrite-mode dialog that the port dialog opens: tick or untick, then OK or
// Cancel.
void AnswerRewriteDialog(bool tick, bool accept) {
    // Must be called before the click that opens the dialog, since that click blocks until the
    // dialog ends. The two choices are captured by value because this function has returned by the
    // time the timer fires.
    QTimer::singleShot(0, [tick, accept] {
        auto* dialog = qobject_cast<TConfErrDlg*>(QApplication::activeModalWidget());
        // If no rewrite dialog is the active modal window, the assertion records a failure and
        // leaves the lambda only, not the test that queued it.
        ASSERT_NE(dialog, nullptr);
        dialog->CBReWrite->setChecked(tick);
        accept ? dialog->accept() : dialog->reject();
    });
}

TEST(PortDialogTest, RewriteModeSwitchesCaptionAndAutoCheck) {
    TOpenCom1Dlg dialog(
        nullptr, [] { return std::vector<std::string>{"COM1()"}; }, "/nonexistent");
    // Ticked first, so that finding it unticked after the mode is switched on proves that the
    // switch cleared it.
    dialog.CBAutoCheck->setChecked(true);
    AnswerRewriteDialog(true, true);
    dialog.MnBtErrClick();
    EXPECT_TRUE(dialog.RewriteMode);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("シリアルポートのオープン［再書込みモード］"));
    EXPECT_FALSE(dialog.CBAutoCheck->isChecked());
    EXPECT_FALSE(dialog.CBAutoCheck->isEnabled());

    AnswerRewriteDialog(false, false); // cancel changes nothing
    dialog.MnBtErrClick();
    EXPECT_TRUE(dialog.RewriteMode);

    // Unticked and accepted, in contrast to the step before, which was unticked but cancelled.
    // Only this one may end the mode, bring back the plain caption and enable the automatic check
    // again.
    AnswerRewriteDialog(false, true);
    dialog.MnBtErrClick();
    EXPECT_FALSE(dialog.RewriteMode);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("シリアルポートのオープン"));
    EXPECT_TRUE(dialog.CBAutoCheck->isEnabled());
}

TEST(PortDialogTest, BoxFollowsTheHighlightedRowFromTheKeyboard) {
    const std::vector<std::string> entries{"COM1()", "COM3(USB Serial)", "COM7(vx7sim)"};
    TOpenCom1Dlg dialog(
        nullptr, [&] { return entries; }, "/nonexistent");
    dialog.SetEntries(entries, 0);
    dialog.show();
    dialog.LBComPort->setFocus();
    struct Step {
        Qt::Key key;
        int row;
    } steps[] = {{Qt::Key_Down, 1}, {Qt::Key_Down, 2}, {Qt::Key_Up, 1}, {Qt::Key_Home, 0}};
    // The steps build on each other: from row 0 the keys lead to 1, 2, 1 and back to 0. After each
    // one the box must show the text of the highlighted row, without Enter or a click.
    for (const auto& step : steps) {
        QTest::keyClick(dialog.LBComPort, step.key);
        EXPECT_EQ(dialog.SelectedIndex(), step.row);
        EXPECT_EQ(dialog.STComPort->text().toStdString(), entries[size_t(step.row)]);
    }
    // An item view receives mouse events on its viewport, and visualItemRect gives viewport
    // coordinates, so the click is sent there and not to the list widget itself.
    QTest::mouseClick(dialog.LBComPort->viewport(), Qt::LeftButton, {},
                      dialog.LBComPort->visualItemRect(dialog.LBComPort->item(2)).center());
    EXPECT_EQ(dialog.STComPort->text(), QStringLiteral("COM7(vx7sim)"));
}

TEST(PortDialogTest, ListFollowsPortsComingAndGoing) {
    // The dialog's port source returns this variable by reference capture, so assigning to it
    // later plays a port being plugged in. The dialog finds out at its next look, not at the
    // assignment.
    std::vector<std::string> present{"COM1()"};
    TOpenCom1Dlg dialog(
        nullptr, [&] { return present; }, "/nonexistent");
    dialog.SetEntries(present, 0);
    EXPECT_EQ(dialog.STComPort->text(), QStringLiteral("COM1()"));
    present = {"COM1()", "COM33(USB Serial)"};
#ifdef _WIN32
    // Windows tells the dialog's window when a port came or went.
    dialog.show();
    ::SendMessageW(reinterpret_cast<HWND>(dialog.winId()), WM_DEVICECHANGE, DBT_DEVNODES_CHANGED,
                   0);
#else
    QTest::qWait(1300); // the watch looks once a second
#endif
    EXPECT_EQ(dialog.Entries(), present);
    EXPECT_EQ(dialog.SelectedIndex(), 0); // the chosen port stays chosen
}

// The operator chose COM8; a refresh (any device plugged in anywhere) must not make Open
// take another port than the box shows.
TEST(PortDialogTest, ARefreshKeepsTheChosenPortByName) {
    // The chosen port sits at row 1 here. Later steps put other ports before it or take it away,
    // so a dialog that remembered the row number would end up on the wrong port.
    std::vector<std::string> present{"COM1()", "COM8(USB Serial)"};
    TOpenCom1Dlg dialog(
        nullptr, [&] { return present; }, "/nonexistent");
    dialog.SetEntries(present, 0);
    dialog.LBComPort->setCurrentRow(1);
    // Turns the selection into a name, with an empty string for no selection (row -1), so the
    // checks below do not depend on where the port stands in the list.
    const auto chosenPort = [&] {
        int row = dialog.SelectedIndex();
        return row < 0 ? std::string() : dialog.Entries()[size_t(row)];
    };

    // COM8 moves from row 1 to row 2, and row 1 is now COM3. Keeping the old row would open the
    // Bluetooth port.
    present = {"COM1()", "COM3(Bluetooth)", "COM8(USB Serial)"}; // an earlier port came
    dialog.RefreshPortList();
    EXPECT_EQ(chosenPort(), "COM8(USB Serial)");
    EXPECT_EQ(dialog.STComPort->text(), QStringLiteral("COM8(USB Serial)"));
    EXPECT_TRUE(dialog.OKBtn->isEnabled());

    // With the chosen port gone, no other row is taken in its place: the selection is empty, the
    // box names the missing port and OK is disabled until the operator chooses or the port
    // returns.
    present = {"COM1()", "COM3(Bluetooth)"}; // the chosen one went
    dialog.RefreshPortList();
    EXPECT_EQ(chosenPort(), "");
    EXPECT_EQ(dialog.STComPort->text(),
              QStringLiteral("COM8 が見つかりません。ポートを選んでください。"));
    EXPECT_FALSE(dialog.OKBtn->isEnabled());
    dialog.RefreshPortList(); // still gone: still said
    EXPECT_FALSE(dialog.OKBtn->isEnabled());

    // The dialog still remembers the name while the port is away, so its return selects it again
    // and enables OK without any action by the operator.
    present = {"COM1()", "COM3(Bluetooth)", "COM8(USB Serial)"}; // plugged in again
    dialog.RefreshPortList();
    EXPECT_EQ(chosenPort(), "COM8(USB Serial)");
    EXPECT_TRUE(dialog.OKBtn->isEnabled());

    present = {"COM1()"};
    dialog.RefreshPortList();
    EXPECT_FALSE(dialog.OKBtn->isEnabled());
    // An explicit choice replaces the missing port: the message gives way to the new name and OK
    // works again.
    dialog.LBComPort->setCurrentRow(0); // another port chosen
    EXPECT_EQ(chosenPort(), "COM1()");
    EXPECT_EQ(dialog.STComPort->text(), QStringLiteral("COM1()"));
    EXPECT_TRUE(dialog.OKBtn->isEnabled());
}

} // namespace
