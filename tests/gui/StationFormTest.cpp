// The station's window over simulated modules in virtual time: the operator ticks two
// ports, names the lot and presses 開始; both tiles end OK for two modules each, the
// counters say so, the choice is remembered, and a counter reset starts the lot's count
// again without touching its records.
#include "gui/StationForm.h"
#include "gui/EndSignals.h"
#include "gui/LotReportForm.h"
#include "support/StationLine.h"
#include "support/TestFolder.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace station_line;

class StationFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = TestFolder("vx7stationform");
        for (const char* name : {"COM3", "COM4"}) {
            ports.push_back(std::make_unique<FixturePort>(name));
            ports.back()->AddModule();
            ports.back()->AddModule();
        }
    }
    void TearDown() override { fs::remove_all(folder); }

    TStationForm::Environment Environment(int maxUnits) {
        TStationForm::Environment environment;
        environment.setup.productConfigPath = SimulatedReaderFixture::DemoConfigPath();
        environment.setup.recordsPath = (folder / "records.jsonl").string();
        environment.setup.station = "line-1";
        environment.portSource = [] {
            return std::vector<COMPPORT_NMAE>{{"COM3", ""}, {"COM4", ""}, {"COM9", ""}};
        };
        byName.clear();
        auto list = StationPortsOf(ports);
        for (auto& port : list)
            byName[port.name] = port;
        // The station builds each port's line when it starts: the first module goes in then.
        environment.makePort = [this](const std::string& name) { return byName.at(name); };
        environment.playSound = [this](const std::string& name) { sounds.push_back(name); };
        environment.maxUnits = maxUnits;
        environment.alsoTell = &hands;
        return environment;
    }
    // Presses the button of the message box that comes up next, once it is up: on some
    // platforms (Windows under Wine) it is not yet the active modal widget when the event
    // loop first runs.
    static void AnswerNextQuestion(QMessageBox::StandardButton answer, int triesLeft = 500) {
        QTimer::singleShot(10, [answer, triesLeft] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr && triesLeft > 0) {
                AnswerNextQuestion(answer, triesLeft - 1);
                return;
            }
            ASSERT_NE(box, nullptr);
            box->button(answer)->click();
        });
    }
    std::vector<std::string> RecordLots() const {
        std::ifstream in(folder / "records.jsonl");
        std::vector<std::string> lots;
        for (std::string line; std::getline(in, line);)
            lots.push_back(line.find("\"lot\":\"LOT-W\"") != std::string::npos ? "LOT-W" : "?");
        return lots;
    }

    fs::path folder;
    std::vector<std::unique_ptr<FixturePort>> ports;
    std::map<std::string, StationPort> byName;
    std::vector<std::string> sounds;
    StationOperator hands{ports};
};

TEST_F(StationFormTest, TwoPortsTwoModulesEachEndOkAndTheChoiceStays) {
    {
        TStationForm form(Environment(4));
        form.show();
        EXPECT_EQ(form.windowTitle(), QStringLiteral("VX7 量産モード"));
        ASSERT_EQ(form.PortList->count(), 3);
        for (int i = 0; i < 2; ++i)
            form.PortList->item(i)->setCheckState(Qt::Checked);
        form.LotEdit->setText(QStringLiteral(" LOT-W "));
        form.VersionEdit->setText(QStringLiteral("2.00.0001"));
        bool stopped = false;
        form.OnStopped = [&] { stopped = true; };
        QTest::mouseClick(form.StartButton, Qt::LeftButton);
        // A lot cannot change under the operator.
        EXPECT_FALSE(form.StartButton->isEnabled());
        EXPECT_FALSE(form.PortList->isEnabled());
        EXPECT_TRUE(form.LotEdit->isReadOnly());
        EXPECT_TRUE(form.VersionEdit->isReadOnly());
        EXPECT_FALSE(form.ResetButton->isEnabled());
        ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, 60000));
        QApplication::processEvents();

        EXPECT_EQ(form.CountsLabel->text(),
                  QStringLiteral("合計 4   OK 4   NG 0   済 0   歩留まり 100.0%"));
        ASSERT_EQ(form.Tiles.size(), 2u);
        for (const auto& tile : form.Tiles) {
            EXPECT_EQ(tile.result->text(), QStringLiteral("OK"));
            EXPECT_EQ(tile.bar->value(), 100);
            EXPECT_EQ(tile.rom->text(), QStringLiteral("1.00.0000 → 2.00.0001"));
        }
        EXPECT_EQ(RecordLots(), std::vector<std::string>(4, "LOT-W"));
        EXPECT_EQ(std::count(sounds.begin(), sounds.end(), "Sound_ring5"), 4);
        EXPECT_TRUE(form.StartButton->isEnabled());
        form.close();
    }
    // Opened again: the ports ticked, the lot and its version as they were, the counts from
    // the records.
    TStationForm again(Environment(0));
    EXPECT_EQ(again.LotEdit->text(), QStringLiteral("LOT-W"));
    EXPECT_EQ(again.VersionEdit->text(), QStringLiteral("2.00.0001"));
    // Another lot, with no version kept: the field is empty; back to the lot: its own.
    again.LotEdit->setText(QStringLiteral("LOT-X"));
    EXPECT_TRUE(again.VersionEdit->text().isEmpty());
    again.LotEdit->setText(QStringLiteral("LOT-W"));
    EXPECT_EQ(again.VersionEdit->text(), QStringLiteral("2.00.0001"));
    EXPECT_EQ(again.PortList->item(0)->checkState(), Qt::Checked);
    EXPECT_EQ(again.PortList->item(1)->checkState(), Qt::Checked);
    EXPECT_EQ(again.PortList->item(2)->checkState(), Qt::Unchecked);
    EXPECT_EQ(again.CountsLabel->text(),
              QStringLiteral("合計 4   OK 4   NG 0   済 0   歩留まり 100.0%"));
    // A reset asks first; the records stay.
    AnswerNextQuestion(QMessageBox::Yes);
    again.ResetCounters();
    EXPECT_EQ(again.CountsLabel->text(),
              QStringLiteral("合計 0   OK 0   NG 0   済 0   歩留まり -"));
    EXPECT_EQ(RecordLots().size(), 4u);
    TStationForm third(Environment(0));
    EXPECT_EQ(third.CountsLabel->text(),
              QStringLiteral("合計 0   OK 0   NG 0   済 0   歩留まり -"));
}

#ifndef _WIN32
// 外部制御: the window waits for the line's equipment, says where and who drives it, and its
// tiles and counts follow what the equipment starts; the place is kept with the choice.
TEST_F(StationFormTest, TheLinesEquipmentDrivesTheWindowOverTcp) {
    {
        TStationForm form(Environment(0));
        for (int i = 0; i < 2; ++i)
            form.PortList->item(i)->setCheckState(Qt::Checked);
        form.LotEdit->setText(QStringLiteral("LOT-C"));
        form.VersionEdit->setText(QStringLiteral("2.00.0001"));
        form.ControlEdit->setText(QStringLiteral("tcp:127.0.0.1:0"));
        bool stopped = false;
        form.OnStopped = [&] { stopped = true; };
        ASSERT_TRUE(form.Start());
        const std::string note = form.ControlNote->text().toStdString();
        std::smatch found;
        ASSERT_TRUE(std::regex_match(
            note, found, std::regex("外部制御中 tcp:127\\.0\\.0\\.1:([0-9]+)  操作: 接続なし")))
            << note;
        EXPECT_FALSE(form.ControlEdit->isEnabled() && !form.ControlEdit->isReadOnly());
        // Nothing runs before the equipment says so.
        QTest::qWait(200);
        EXPECT_TRUE(RecordLots().empty());

        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(std::stoi(found[1].str())));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return form.ControlNote->text().contains(QStringLiteral("操作: 127.0.0.1:")); },
            10000));
        std::string heard;
        const auto hear = [&](const std::string& wanted) {
            return QTest::qWaitFor(
                [&] {
                    char buffer[4096];
                    const ssize_t got = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (got > 0)
                        heard.append(buffer, static_cast<size_t>(got));
                    return heard.find(wanted) != std::string::npos;
                },
                60000);
        };
        const std::string start = "START\r\n";
        ASSERT_EQ(::send(client, start.data(), start.size(), 0), ssize_t(start.size()));
        ASSERT_TRUE(hear("OK START COM3 COM4\r\n")) << heard;
        // Four units, in whichever order the ports end them.
        ASSERT_TRUE(hear("EVENT END COM3 seq=")) << heard;
        ASSERT_TRUE(hear("EVENT END COM4 seq=")) << heard;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return form.CountsLabel->text() ==
                       QStringLiteral("合計 4   OK 4   NG 0   済 0   歩留まり 100.0%");
            },
            60000));
        const std::string stop = "STOP\r\n";
        ASSERT_EQ(::send(client, stop.data(), stop.size(), 0), ssize_t(stop.size()));
        ASSERT_TRUE(hear("OK STOP COM3 COM4\r\n")) << heard;
        EXPECT_EQ(RecordLots(), std::vector<std::string>(4, "?")); // LOT-C, not LOT-W
        form.Stop();
        ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, 30000));
        EXPECT_TRUE(form.ControlNote->text().isEmpty());
        ::close(client);
        form.close();
    }
    TStationForm again(Environment(0));
    EXPECT_EQ(again.ControlEdit->text(), QStringLiteral("tcp:127.0.0.1:0"));
}

// The session ends under a running station (SIGTERM from a service manager, logout): the
// units stop as 停止 stops them, without a question, each with its record, and the window
// closes.
TEST_F(StationFormTest, ASignalStopsTheUnitsRecordsThemAndClosesTheWindow) {
    TStationForm form(Environment(0));
    std::atomic<bool> ended{false};
    EndSignals endSignals([&] {
        form.EndOnRequest();
        ended = true;
    });
    // COM3's first module is half written when the signal comes; its unit goes on only
    // once the window has taken the signal.
    ports[0]->onTile = [&](const StationTile& tile) {
        if (tile.step != StationStep::Writing || tile.percent < 50 || ended)
            return;
        ::kill(::getpid(), SIGTERM);
        while (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    form.show();
    for (int i = 0; i < 2; ++i)
        form.PortList->item(i)->setCheckState(Qt::Checked);
    form.LotEdit->setText(QStringLiteral("LOT-S"));
    form.VersionEdit->setText(QStringLiteral("2.00.0001"));
    QTest::mouseClick(form.StartButton, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended && !form.isVisible(); }, 60000));
    EXPECT_FALSE(form.Running());
    std::ifstream in(folder / "records.jsonl");
    int com3 = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("\"port\":\"COM3\"") != std::string::npos) {
            ++com3;
            EXPECT_NE(line.find("\"interrupted\":true"), std::string::npos) << line;
        }
    EXPECT_EQ(com3, 1);
}
#endif

TEST_F(StationFormTest, StartWantsAPortALotAndItsVersion) {
    TStationForm form(Environment(0));
    form.LotEdit->setText(QStringLiteral("LOT-W"));
    form.VersionEdit->setText(QStringLiteral("2.00.0001"));
    AnswerNextQuestion(QMessageBox::Ok);
    EXPECT_FALSE(form.Start());
    form.PortList->item(0)->setCheckState(Qt::Checked);
    form.LotEdit->setText(QStringLiteral("  "));
    AnswerNextQuestion(QMessageBox::Ok);
    EXPECT_FALSE(form.Start());
    form.LotEdit->setText(QStringLiteral("LOT-W"));
    form.VersionEdit->clear();
    AnswerNextQuestion(QMessageBox::Ok);
    EXPECT_FALSE(form.Start());
    EXPECT_FALSE(form.Running());
}

TEST_F(StationFormTest, AModuleAlreadyCurrentIsShownAsSuchAndNotWritten) {
    ports.resize(1);
    ports[0]->modules.clear();
    ports[0]->AddWrittenModule();
    TStationForm form(Environment(1));
    form.show();
    form.PortList->item(0)->setCheckState(Qt::Checked);
    form.LotEdit->setText(QStringLiteral("LOT-W"));
    form.VersionEdit->setText(QStringLiteral("2.00.0001"));
    bool stopped = false;
    form.OnStopped = [&] { stopped = true; };
    ASSERT_TRUE(form.Start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, 60000));
    QApplication::processEvents();
    ASSERT_EQ(form.Tiles.size(), 1u);
    EXPECT_EQ(form.Tiles[0].result->text(), QStringLiteral("更新済み"));
    EXPECT_EQ(form.CountsLabel->text(), QStringLiteral("合計 1   OK 0   NG 0   済 1   歩留まり -"));
    // Its own CRC was asked, nothing erased or written.
    EXPECT_EQ(ports[0]->Module(0).Reader().programModeRequests, 1);
    EXPECT_EQ(ports[0]->Module(0).Records().blocksErased, 0);
    EXPECT_EQ(ports[0]->Module(0).Records().pagesProgrammed, 0);
}

// A records folder that is away: the unit is written and counted all the same, and the
// counts say how many records wait for the folder.
TEST_F(StationFormTest, TheCountsSayWhatWaitsForARecordsFolderThatIsAway) {
    ports.resize(1);
    ports[0]->modules.resize(1);
    TStationForm::Environment environment = Environment(1);
    environment.setup.recordsPlace = (folder / "share" / "records-line-1.jsonl").string();
    TStationForm form(std::move(environment));
    form.show();
    form.PortList->item(0)->setCheckState(Qt::Checked);
    form.LotEdit->setText(QStringLiteral("LOT-W"));
    form.VersionEdit->setText(QStringLiteral("2.00.0001"));
    bool stopped = false;
    form.OnStopped = [&] { stopped = true; };
    ASSERT_TRUE(form.Start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, 60000));
    QApplication::processEvents();
    EXPECT_EQ(form.CountsLabel->text(),
              QStringLiteral("合計 1   OK 1   NG 0   済 0   歩留まり 100.0%   未転送 1"));
    EXPECT_EQ(RecordLots(), std::vector<std::string>{"LOT-W"});
    EXPECT_FALSE(fs::exists(folder / "share"));
}

// The fixture switches the power: the tile says so, and shows the switch at work where it
// would otherwise ask the operator.
TEST_F(StationFormTest, ATileSaysItsPowerIsSwitchedByTheFixture) {
    ports.resize(1);
    ports[0]->modules.resize(1);
    ports[0]->atPowerCycle = FixturePort::AtPowerCycle::Never;
    TStationForm::Environment environment = Environment(1);
    environment.setup.powerSwitch =
        std::make_shared<FixtureSwitch>(ports, FixtureSwitch::Kind::Works);
    TStationForm form(std::move(environment));
    form.show();
    form.PortList->item(0)->setCheckState(Qt::Checked);
    form.LotEdit->setText(QStringLiteral("LOT-P"));
    form.VersionEdit->setText(QStringLiteral("2.00.0001"));
    bool stopped = false;
    form.OnStopped = [&] { stopped = true; };
    // The port's own thread tells each tile as the window gets it to draw.
    std::atomic<bool> switching{false};
    std::atomic<bool> asked{false};
    ports[0]->onTile = [&](const StationTile& tile) {
        const std::string step = StationStepText(tile);
        switching = switching || step == "電源を切り替えています";
        asked = asked || step == "電源を入れ直してください";
    };
    ASSERT_TRUE(form.Start());
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, 60000));
    QApplication::processEvents();
    EXPECT_TRUE(switching.load());
    EXPECT_FALSE(asked.load());
    EXPECT_TRUE(form.Tiles[0].port->text().contains(QStringLiteral("電源: 治具")));
    EXPECT_EQ(form.Tiles[0].result->text(), QStringLiteral("OK"));
}

// Scanned serial numbers: the field has the focus while the station runs, the tile whose
// module was found first is marked and takes the first scan, a number scanned again is
// refused, every record carries its number; the lot's report shows the lot and saves its
// CSV for Excel.
TEST_F(StationFormTest, ScansGoToTheModulesInTheOrderTheyWereFound) {
    TStationForm form(Environment(2));
    form.show();
    for (int i = 0; i < 2; ++i)
        form.PortList->item(i)->setCheckState(Qt::Checked);
    form.LotEdit->setText(QStringLiteral("LOT-S"));
    form.VersionEdit->setText(QStringLiteral("2.00.0001"));
    form.SerialCheck->setChecked(true);
    // Not a pattern at all: nothing starts.
    form.SerialPatternEdit->setText(QStringLiteral("[A-"));
    AnswerNextQuestion(QMessageBox::Ok);
    EXPECT_FALSE(form.Start());
    form.SerialPatternEdit->setText(QStringLiteral("SN-[A-Z]"));
    bool stopped = false;
    form.OnStopped = [&] { stopped = true; };
    ASSERT_TRUE(form.Start());
    EXPECT_EQ(form.focusWidget(), form.SerialEdit);
    EXPECT_TRUE(form.SerialEdit->isEnabled());
    const auto waiting = [&](size_t i) {
        return form.Tiles[i].frame->accessibleName().contains(
            QStringLiteral("製造番号を読んでください"));
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return waiting(0) && waiting(1); }, 30000));
    const auto marked = [&] {
        std::vector<size_t> tiles;
        for (size_t i = 0; i < form.Tiles.size(); ++i)
            if (form.Tiles[i].frame->property("serialNext").toBool())
                tiles.push_back(i);
        return tiles;
    };
    ASSERT_EQ(marked().size(), 1u);
    const size_t first = marked().front();
    const size_t second = 1 - first;
    const auto scan = [&](const char* number) {
        QTest::keyClicks(form.SerialEdit, QString::fromUtf8(number));
        QTest::keyClick(form.SerialEdit, Qt::Key_Return);
    };
    scan("SN-1"); // not the lot's pattern
    EXPECT_EQ(form.SerialNote->text(), QStringLiteral("製造番号の形式が違います: SN-1"));
    scan("SN-A");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return form.Tiles[first].port->text().contains(QStringLiteral("SN-A")); }, 30000));
    scan(" SN-A ");
    EXPECT_EQ(form.SerialNote->text(), QStringLiteral("製造番号が重複しています: SN-A"));
    EXPECT_EQ(marked(), std::vector<size_t>{second});
    scan("SN-B");
    ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, 60000));
    QApplication::processEvents();
    EXPECT_TRUE(marked().empty());
    EXPECT_FALSE(form.SerialEdit->isEnabled());

    std::map<std::string, std::string> serialByPort;
    std::ifstream in(folder / "records.jsonl");
    const std::regex fields(R"re("port":"(COM\d)".*"serial":"([^"]*)")re");
    for (std::string line; std::getline(in, line);)
        if (std::smatch match; std::regex_search(line, match, fields))
            serialByPort[match[1]] = match[2];
    const std::string firstPort = form.Tiles[first].frame->objectName().mid(4).toStdString();
    const std::string secondPort = form.Tiles[second].frame->objectName().mid(4).toStdString();
    EXPECT_EQ(serialByPort,
              (std::map<std::string, std::string>{{firstPort, "SN-A"}, {secondPort, "SN-B"}}));

    TLotReportForm report((folder / "records.jsonl").string(), "LOT-S");
    EXPECT_EQ(report.ChosenLot(), "LOT-S");
    std::map<QString, QString> figures;
    for (int row = 0; row < report.FiguresTable->rowCount(); ++row)
        figures[report.FiguresTable->item(row, 0)->text()] =
            report.FiguresTable->item(row, 1)->text();
    EXPECT_EQ(figures[QStringLiteral("合計")], QStringLiteral("2"));
    EXPECT_EQ(figures[QStringLiteral("OK")], QStringLiteral("2"));
    EXPECT_EQ(figures[QStringLiteral("直行率")], QStringLiteral("100.0%"));
    std::string error;
    const fs::path csv = folder / "ロット.csv";
    ASSERT_TRUE(report.SaveCsv(csv.string(), error)) << error;
    std::ifstream saved(csv, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF日時,ロット,製造番号,", 0), 0u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    // The serial number as Excel keeps it text.
    EXPECT_NE(text.find(",LOT-S,\"=\"\"SN-A\"\"\","), std::string::npos) << text;
    form.close();

    // The lot's way with serial numbers is kept with it.
    TStationForm again(Environment(0));
    EXPECT_TRUE(again.SerialCheck->isChecked());
    EXPECT_EQ(again.SerialPatternEdit->text(), QStringLiteral("SN-[A-Z]"));
    again.LotEdit->setText(QStringLiteral("LOT-W"));
    EXPECT_FALSE(again.SerialCheck->isChecked());
}

// The report as the main window opens it: any lot of a folder where two stations keep their
// files, added up; a line that cannot be read is counted, not fatal.
TEST(LotReportFormTest, AnyLotOfAFolderOfStationsFiles) {
    const fs::path folder = TestFolder("vx7reportform");
    const auto record = [](const std::string& lot, const std::string& station,
                           const std::string& verdict) {
        return R"({"tool":"VX7Update 1.0.0.0","start":"2026-12-18T01:00:00Z",)"
               R"("end":"2026-12-18T01:01:00Z","port":"COM3","verdict":")" +
               verdict + R"(","lot":")" + lot + R"(","station":")" + station +
               R"(","sequence":1}
)";
    };
    std::ofstream(folder / "records-pc1.jsonl")
        << record("第1ロット", "pc1", "OK") << record("B", "pc1", "OK") << "{\"cut\n";
    std::ofstream(folder / "records-pc2.jsonl") << record("第1ロット", "pc2", "NG");
    TLotReportForm report(folder.string() + "/", "第1ロット");
    ASSERT_EQ(report.LotCombo->count(), 2);
    EXPECT_EQ(report.ChosenLot(), "第1ロット");
    const auto figure = [&](const QString& name) {
        for (int row = 0; row < report.FiguresTable->rowCount(); ++row)
            if (report.FiguresTable->item(row, 0)->text() == name)
                return report.FiguresTable->item(row, 1)->text();
        return QString();
    };
    EXPECT_EQ(figure(QStringLiteral("合計")), QStringLiteral("2"));
    EXPECT_EQ(figure(QStringLiteral("NG")), QStringLiteral("1"));
    EXPECT_TRUE(
        report.SourceLabel->text().contains(QStringLiteral("2 ファイル, 3 件, 読めない行 1")))
        << report.SourceLabel->text().toStdString();
    report.LotCombo->setCurrentIndex(report.LotCombo->findData(QStringLiteral("B")));
    EXPECT_EQ(figure(QStringLiteral("合計")), QStringLiteral("1"));
    EXPECT_EQ(figure(QStringLiteral("OK")), QStringLiteral("1"));
    fs::remove_all(folder);
}

} // namespace
