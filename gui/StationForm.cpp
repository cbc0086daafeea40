/*
 * Shows a production station that updates modules on up to eight ports at once, one tile to a
 * port, with the operator's fields above. Start checks the fields, saves them and then either runs
 * a StationAssembly on a thread of its own or, with a control place given, opens a channel through
 * which outside equipment drives a ControlledStation. Reports arrive on the station's threads; the
 * nested view queues what touches widgets to the window's thread, where steps_, tallies_ and the
 * tiles are kept. Both kinds of run end through RunEnded, which joins the runner before it drops
 * the objects that thread was using. The lot is the key to the kept version, the tick boxes, the
 * serial pattern and the counter reset.
 */
#include "gui/StationForm.h"

#include "app/ControlChannel.h"
#include "app/ControlledStation.h"
#include "app/RecordsForwarder.h"
#include "app/StationControl.h"
#include "gui/EndSignals.h"
#include "gui/LotReportForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace {

// Passes the length along, so the text is not cut at a zero byte.
QString Text(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size()));
}

// Starts from the widget's own font, so only the size and the weight differ from the text around
// it.
QFont PointFont(const QWidget* widget, int points, bool bold) {
    QFont font = widget->font();
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

// A question in the program's language; いいえ is the default, so a stray Enter changes
// nothing. はい and いいえ also answer to Y and N.
bool AskYesNo(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, parent->windowTitle(), text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("はい(&Y)"));
    box.button(QMessageBox::No)->setText(QStringLiteral("いいえ(&N)"));
    box.setDefaultButton(QMessageBox::No);
    // Only はい counts as yes; closing the box in another way is a no.
    return box.exec() == QMessageBox::Yes;
}

} // namespace

// The station's reports, from its threads to the window's.
class TStationForm::View : public StationView {
public:
    explicit View(TStationForm& form) : form_(form) {}
    // Called on the station's threads. The second view is told at once on that same thread, while
    // the drawing is queued to the window's. The tile is copied into the queued call because the
    // reference may not last until then. Qt drops calls still queued for a form that has been
    // destroyed.
    void TileChanged(size_t port, const StationTile& tile) override {
        if (StationView* other = form_.environment_.alsoTell)
            other->TileChanged(port, tile);
        QMetaObject::invokeMethod(
            &form_, [this, port, tile] { form_.DrawTile(port, tile); }, Qt::QueuedConnection);
    }
    void UnitEnded(size_t port, const StationTile& tile, const UpdateReport& report,
                   const StationCounts& counts) override {
        if (StationView* other = form_.environment_.alsoTell)
            other->UnitEnded(port, tile, report, counts);
        // The tile and the counts travel in one queued call, so the window does not handle other
        // events between the two. The report itself goes only to the second view.
        QMetaObject::invokeMethod(
            &form_,
            [this, port, tile, counts] {
                form_.DrawTile(port, tile);
                form_.DrawCounts(counts);
            },
            Qt::QueuedConnection);
    }
    // This event, like the others below that only pass on, draws nothing; the tiles follow from
    // TileChanged and UnitEnded.
    void ModuleFound(size_t port, const std::string& romVersion) override {
        if (StationView* other = form_.environment_.alsoTell)
            other->ModuleFound(port, romVersion);
    }
    void UnitStarted(size_t port, const StationTile& tile) override {
        if (StationView* other = form_.environment_.alsoTell)
            other->UnitStarted(port, tile);
    }
    void StepStarted(size_t port, const std::string& step) override {
        if (StationView* other = form_.environment_.alsoTell)
            other->StepStarted(port, step);
    }
    void ModuleRemoved(size_t port) override {
        if (StationView* other = form_.environment_.alsoTell)
            other->ModuleRemoved(port);
    }
    void RecordsForwarded(size_t backlog, const std::string& away) override {
        if (StationView* other = form_.environment_.alsoTell)
            other->RecordsForwarded(backlog, away);
        // The lot is read inside the queued call, since Lot reads a widget and belongs on the
        // window's thread. Drawing again with the counts already kept refreshes the label with the
        // new backlog.
        QMetaObject::invokeMethod(
            &form_,
            [this, backlog] {
                form_.backlog_ = backlog;
                form_.DrawCounts(form_.tallies_[form_.Lot()].counts);
            },
            Qt::QueuedConnection);
    }
    void PlaySound(const std::string& name) override {
        // Sounds are played from the window's thread too, so playSound need not cope with several
        // ports calling it at once.
        QMetaObject::invokeMethod(
            &form_,
            [this, name] {
                if (form_.environment_.playSound)
                    form_.environment_.playSound(name);
            },
            Qt::QueuedConnection);
    }

private:
    TStationForm& form_;
};

// Reads the saved choice and the tallies first, because the fields are filled from them, and
// connects LotEdit only after the widgets that LotChanged writes to exist.
TStationForm::TStationForm(Environment environment, QWidget* parent)
    : QDialog(parent), environment_(std::move(environment)) {
    setObjectName("StationForm");
    setWindowTitle(QStringLiteral("VX7 量産モード"));
    setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint);
    // Eight tiles in four columns fit a 1366×768 screen; a smaller screen gets all of itself.
    const QRect screen = QGuiApplication::primaryScreen() != nullptr
                             ? QGuiApplication::primaryScreen()->availableGeometry()
                             : QRect(0, 0, 1366, 768);
    // On an available area of 1366×768 this gives 1340×700; on 1024×600 it gives 1024×560.
    resize(std::min(1340, screen.width()), std::min(700, screen.height() - 40));
    view_ = std::make_unique<View>(*this);
    // The station's choice stays beside its file in the records place, as it always was.
    choicePath_ = StationChoicePath(environment_.setup.recordsPlace.empty()
                                        ? environment_.setup.recordsPath
                                        : environment_.setup.recordsPlace);
    std::vector<std::string> warnings;
    choice_ = LoadStationChoice(choicePath_, &warnings);
    for (const auto& warning : warnings)
        qWarning("%s", warning.c_str());
    // A records folder's file from before there were journals counts from the first look.
    AdoptPlaceRecords({environment_.setup.recordsPath, environment_.setup.recordsPlace});
    // Read after the adoption above, or the units in an adopted file would be missing from the
    // counts.
    tallies_ = ReadLotTallies(environment_.setup.recordsPath);

    auto* layout = new QVBoxLayout(this);
    auto* lotBar = new QHBoxLayout;
    // A field after its label; the label names it for screen readers.
    const auto field = [this](QHBoxLayout* bar, const QString& label, const char* name,
                              int maximumWidth) {
        auto* caption = new QLabel(label, this);
        bar->addWidget(caption);
        auto* edit = new QLineEdit(this);
        caption->setBuddy(edit);
        edit->setObjectName(name);
        edit->setMaximumWidth(maximumWidth);
        bar->addWidget(edit);
        return edit;
    };
    LotEdit = field(lotBar, QStringLiteral("ロット:"), "LotEdit", 240);
    LotEdit->setText(Text(choice_.lot));
    LotEdit->setMinimumWidth(140);
    VersionEdit = field(lotBar, QStringLiteral("書き込み後のバージョン:"), "VersionEdit", 120);
    RewriteCheck = new QCheckBox(QStringLiteral("更新済みも書き込む"), this);
    RewriteCheck->setObjectName("RewriteCheck");
    lotBar->addWidget(RewriteCheck);
    CountsLabel = new QLabel(this);
    CountsLabel->setObjectName("CountsLabel");
    CountsLabel->setFont(PointFont(this, 16, true));
    lotBar->addStretch(1);
    StartButton = new QPushButton(QStringLiteral("開始"), this);
    StopButton = new QPushButton(QStringLiteral("停止"), this);
    ResetButton = new QPushButton(QStringLiteral("カウンタリセット"), this);
    ReportButton = new QPushButton(QStringLiteral("記録..."), this);
    StartButton->setObjectName("StartButton");
    StopButton->setObjectName("StopButton");
    ResetButton->setObjectName("ResetButton");
    ReportButton->setObjectName("ReportButton");
    // Qt makes push buttons in a dialog auto-default, so Enter in a field would press one of them.
    // Scanners commonly end a number with Enter, which must reach only SerialEdit's returnPressed
    // and not start or stop the station.
    for (QPushButton* button : {StartButton, StopButton, ResetButton, ReportButton})
        button->setAutoDefault(false);
    for (QPushButton* button : {StartButton, StopButton, ResetButton})
        lotBar->addWidget(button);
    layout->addLayout(lotBar);
    // The counts on a line of their own, large: read from across the bench.
    layout->addWidget(CountsLabel);

    // The serial numbers: a barcode scanner types into the field, which has the focus
    // while the station runs.
    auto* serialBar = new QHBoxLayout;
    SerialCheck = new QCheckBox(QStringLiteral("製造番号を読む"), this);
    SerialCheck->setObjectName("SerialCheck");
    serialBar->addWidget(SerialCheck);
    SerialEdit = field(serialBar, QStringLiteral("製造番号:"), "SerialEdit", 200);
    SerialEdit->setFont(PointFont(this, 14, true));
    SerialNote = new QLabel(this);
    SerialNote->setObjectName("SerialNote");
    SerialNote->setFont(PointFont(this, 12, true));
    // A long note is cut rather than widening the window past a small screen.
    SerialNote->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    serialBar->addWidget(SerialNote, 1);
    SerialPatternEdit =
        field(serialBar, QStringLiteral("形式 (正規表現):"), "SerialPatternEdit", 140);
    SerialPatternEdit->setPlaceholderText(QStringLiteral("英数記号 1〜32 文字"));
    serialBar->addWidget(SerialPatternEdit);
    SerialRepeatCheck = new QCheckBox(QStringLiteral("再作業 (番号の再使用)"), this);
    SerialRepeatCheck->setObjectName("SerialRepeatCheck");
    serialBar->addWidget(SerialRepeatCheck);
    serialBar->addWidget(ReportButton);
    layout->addLayout(serialBar);

    // The line's equipment may drive the station instead of the operator.
    auto* controlBar = new QHBoxLayout;
    ControlEdit = field(controlBar, QStringLiteral("外部制御:"), "ControlEdit", 200);
    ControlEdit->setPlaceholderText(QStringLiteral("なし (tcp:5150, COM3)"));
    ControlEdit->setText(Text(choice_.control));
    ControlTokenEdit = field(controlBar, QStringLiteral("トークン:"), "ControlTokenEdit", 240);
    ControlTokenEdit->setPlaceholderText(QStringLiteral("ファイル (他のコンピュータから)"));
    ControlTokenEdit->setText(Text(choice_.controlToken));
    ControlNote = new QLabel(this);
    ControlNote->setObjectName("ControlNote");
    ControlNote->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    controlBar->addWidget(ControlNote, 1);
    layout->addLayout(controlBar);
    // The controller and its last message change on other threads, so the note is refreshed by
    // polling twice a second. StartControlled starts the timer and RunEnded stops it.
    controlTimer_ = new QTimer(this);
    controlTimer_->setInterval(500);
    connect(controlTimer_, &QTimer::timeout, this, [this] { DrawControl(); });

    auto* body = new QHBoxLayout;
    PortList = new QListWidget(this);
    PortList->setObjectName("PortList");
    PortList->setMaximumWidth(200);
    body->addWidget(PortList);
    auto* tiles = new QWidget(this);
    // BuildTiles finds this widget by its name and casts its layout to a grid, so the name and the
    // kind of layout must stay as they are.
    tiles->setObjectName("Tiles");
    tiles->setLayout(new QGridLayout);
    body->addWidget(tiles, 1);
    layout->addLayout(body, 1);

    // Tab from the lot goes to 開始, as it did before the version had a field of its own;
    // the version and the rework box come after the port list.
    QWidget::setTabOrder(LotEdit, StartButton);
    QWidget::setTabOrder(StartButton, StopButton);
    QWidget::setTabOrder(StopButton, ResetButton);
    QWidget::setTabOrder(ResetButton, PortList);
    QWidget::setTabOrder(PortList, VersionEdit);
    QWidget::setTabOrder(VersionEdit, RewriteCheck);
    QWidget::setTabOrder(RewriteCheck, SerialCheck);
    QWidget::setTabOrder(SerialCheck, SerialPatternEdit);
    QWidget::setTabOrder(SerialPatternEdit, SerialRepeatCheck);
    QWidget::setTabOrder(SerialRepeatCheck, ReportButton);
    connect(StartButton, &QPushButton::clicked, this, [this] { Start(); });
    connect(ReportButton, &QPushButton::clicked, this, [this] { ShowReport(); });
    connect(SerialEdit, &QLineEdit::returnPressed, this, [this] { OfferSerial(); });
    connect(StopButton, &QPushButton::clicked, this, [this] { Stop(); });
    connect(ResetButton, &QPushButton::clicked, this, [this] { ResetCounters(); });
    // Connected after the initial setText above, which therefore does not trigger it; the call at
    // the end of the constructor does that first fill instead.
    connect(LotEdit, &QLineEdit::textChanged, this, [this] { LotChanged(); });
    FillPortList();
    // serials_ is still null here, so the serial field starts out disabled.
    SetRunningControls(false);
    LotChanged();
}

// The one form of the lot's name that serves as key for the tallies, the resets and the choices
// kept for each lot.
std::string TStationForm::Lot() const {
    return TrimmedLot(LotEdit->text().toStdString());
}

// Runs on every change of the text, so typing A12 loads the values of A, then A1, then A12. It
// overwrites what stands in the lot's other fields and saves nothing, so edits made there before
// changing the lot are lost unless Start or a close has stored them.
void TStationForm::LotChanged() {
    const std::string lot = Lot();
    // A lot with no version kept starts empty: never the last lot's by mistake.
    const auto version = choice_.versions.find(lot);
    VersionEdit->setText(version != choice_.versions.end() ? Text(version->second) : QString());
    const auto rework = choice_.rewriteCurrent.find(lot);
    // A lot without an entry counts as not ticked, here and for the two other boxes.
    RewriteCheck->setChecked(rework != choice_.rewriteCurrent.end() && rework->second);
    const auto scan = choice_.serialScan.find(lot);
    SerialCheck->setChecked(scan != choice_.serialScan.end() && scan->second);
    const auto pattern = choice_.serialPattern.find(lot);
    SerialPatternEdit->setText(pattern == choice_.serialPattern.end() ? QString()
                                                                      : Text(pattern->second));
    const auto repeat = choice_.serialRepeat.find(lot);
    SerialRepeatCheck->setChecked(repeat != choice_.serialRepeat.end() && repeat->second);
    const auto tally = tallies_.find(lot);
    // An unknown lot is drawn with zero counts. DrawCounts also stores them, so tallies_ gains
    // entries for half-typed names.
    DrawCounts(tally == tallies_.end() ? StationCounts{} : tally->second.counts);
}

TStationForm::~TStationForm() {
    // The order is needed: the flag lets the run end, the join waits for the thread that uses the
    // station and the control objects, and only then are those taken apart.
    stop_ = true;
    JoinRunner();
    EndControl(); // its ports tell the window's view until they have stopped
}

// Builds the list from the ports present now and the remembered ones, without doubles, and ticks
// those in the saved choice. If COM3 and COM5 are present and COM5 and COM7 remembered, all three
// are listed and the last two ticked.
void TStationForm::FillPortList() {
    PortList->clear();
    std::vector<std::string> names;
    if (environment_.portSource)
        for (const auto& port : environment_.portSource())
            names.push_back(port.Name);
    // A remembered port that is not there now stays in the list, ticked.
    for (const auto& remembered : choice_.ports)
        if (std::find(names.begin(), names.end(), remembered) == names.end())
            names.push_back(remembered);
    // TEnumCom is used here just for its sort order; the descriptions are left empty because only
    // the names are shown.
    TEnumCom sorted;
    for (const auto& name : names)
        sorted.AddPort(name, "");
    sorted.Sort();
    for (size_t i = 0; i < sorted.Count(); ++i) {
        const std::string& name = sorted.Item(i).Name;
        auto* item = new QListWidgetItem(Text(name), PortList);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        const bool ticked =
            std::find(choice_.ports.begin(), choice_.ports.end(), name) != choice_.ports.end();
        item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
    }
}

// The order of this list matters: a port's position in it becomes its tile's index and the port
// number in the station's reports.
std::vector<std::string> TStationForm::TickedPorts() const {
    std::vector<std::string> ports;
    for (int i = 0; i < PortList->count(); ++i)
        if (PortList->item(i)->checkState() == Qt::Checked)
            ports.push_back(PortList->item(i)->text().toStdString());
    return ports;
}

// Replaces the tiles with one for each port, in the given order. It must run before the station
// starts, since reports are matched to tiles by index alone.
void TStationForm::BuildTiles(const std::vector<std::string>& ports) {
    auto* area = findChild<QWidget*>("Tiles");
    auto* grid = static_cast<QGridLayout*>(area->layout());
    // Deleting a frame also deletes the labels and the bar inside it and takes it out of the grid.
    for (auto& tile : Tiles)
        delete tile.frame;
    Tiles.clear();
    // One or two ports fill the whole width; from three on there are four columns. Tile 5 of eight
    // then lands in row 1, column 1. With no ports the value is 0, but the loop that divides by it
    // does not run.
    const int columns = ports.size() <= 2 ? static_cast<int>(ports.size()) : 4;
    for (size_t i = 0; i < ports.size(); ++i) {
        TileWidgets tile;
        tile.frame = new QFrame(area);
        tile.frame->setObjectName(Text("Tile" + ports[i]));
        tile.frame->setFrameShape(QFrame::Box);
        // The form itself watches for clicks on the frame; see eventFilter.
        tile.frame->installEventFilter(this);
        auto* box = new QVBoxLayout(tile.frame);
        // Adds each label to the box as it is made, so the order of the calls is the order on the
        // screen.
        auto label = [&](int points, bool bold) {
            auto* l = new QLabel(tile.frame);
            l->setFont(PointFont(this, points, bold));
            l->setWordWrap(true);
            // Clicks pass through the label to the frame, where the event filter sees them. The
            // bar below needs the same, or a click on it would not count.
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
            box->addWidget(l);
            return l;
        };
        tile.port = label(12, true);
        tile.port->setText(Text(ports[i]));
        tile.step = label(16, true);
        tile.bar = new QProgressBar(tile.frame);
        tile.bar->setRange(0, 100);
        tile.bar->setAttribute(Qt::WA_TransparentForMouseEvents);
        box->addWidget(tile.bar);
        tile.rom = label(10, false);
        tile.seconds = label(10, false);
        tile.result = label(36, true);
        tile.result->setAlignment(Qt::AlignCenter);
        tile.reason = label(10, false);
        tile.advice = label(9, false);
        box->addStretch(1);
        grid->addWidget(tile.frame, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
        Tiles.push_back(tile);
    }
    // Both vectors always have the length of Tiles, so a single index check in DrawTile covers all
    // three.
    steps_.assign(ports.size(), StationStep::Stopped);
    serialTurns_.assign(ports.size(), 0);
}

// Draws one report and remembers its step and serial turn, which the stop question, the click
// handler and the serial marking read later. Runs on the window's thread.
void TStationForm::DrawTile(size_t index, const StationTile& tile) {
    if (index >= Tiles.size())
        return;
    TileWidgets& w = Tiles[index];
    steps_[index] = tile.step;
    serialTurns_[index] = tile.serialTurn;
    w.port->setText(Text(tile.port +
                         (tile.powerSwitched ? std::string("   ") + kPowerSwitchedNote : "") +
                         (tile.serial.empty() ? "" : "   製造番号 " + tile.serial)));
    w.step->setText(Text(StationStepText(tile)));
    // A unit's bar stays where it ended until the next one: full after OK, where it stopped
    // after NG; empty while the port waits for a module.
    const bool unitShown = tile.step == StationStep::Writing ||
                           tile.step == StationStep::PowerCycle ||
                           tile.step == StationStep::Remove || tile.step == StationStep::Stopped;
    w.bar->setValue(unitShown ? tile.percent : 0);
    // Before the new version has been read the line shows the old one and a question mark, such as
    // "1.0 → ?".
    w.rom->setText(tile.romBefore.empty() ? QString()
                                          : Text(tile.romBefore + " → " +
                                                 (tile.romAfter.empty() ? "?" : tile.romAfter)));
    w.seconds->setText(tile.seconds > 0
                           ? QString::number(tile.seconds, 'f', 1) + QStringLiteral(" 秒")
                           : QString());
    // A skipped unit counts as up to date whatever lastOk holds. The value of lastOk is read only
    // when skipped is false, and the condition here guarantees that it is set then.
    if (tile.lastOk || tile.skipped) {
        w.result->setText(tile.skipped   ? QStringLiteral("更新済み")
                          : *tile.lastOk ? QStringLiteral("OK")
                                         : QStringLiteral("NG"));
        QPalette palette = w.result->palette();
        palette.setColor(QPalette::WindowText, tile.skipped   ? Qt::darkGray
                                               : *tile.lastOk ? Qt::blue
                                                              : Qt::red);
        w.result->setPalette(palette);
    } else {
        w.result->clear();
    }
    std::string reason = tile.resultLine;
    // The line break is put in only when both parts are present, so the label does not begin with
    // an empty line.
    if (!tile.earlier.empty())
        reason += (reason.empty() ? "" : "\n") + tile.earlier;
    w.reason->setText(Text(reason));
    std::string advice;
    for (const auto& line : tile.advice)
        advice += (advice.empty() ? "" : "\n") + line;
    w.advice->setText(Text(advice));
    // The tile's accessible name tells a screen reader (or a test) how the last unit ended.
    w.frame->setAccessibleName(Text(tile.port + " " + StationStepText(tile) +
                                    (tile.skipped  ? " 更新済み"
                                     : tile.lastOk ? (*tile.lastOk ? " OK" : " NG")
                                                   : "") +
                                    (tile.serial.empty() ? "" : " " + tile.serial)));
    // Must come after steps_ and serialTurns_ are updated above, since this report may change
    // which tile is next.
    DrawSerialWait();
}

// Marks the tile that the next scanned number goes to and refreshes the note beside the field.
// Called after each tile report, after each scan and when a run ends.
void TStationForm::DrawSerialWait() {
    // The waiting tile with the lowest turn is next. With turns 7, 3 and 5, where the second tile
    // is not waiting for a number, the third one is chosen. On equal turns the earlier tile stays.
    std::optional<size_t> next;
    for (size_t i = 0; i < Tiles.size(); ++i)
        if (steps_[i] == StationStep::SerialWanted &&
            (!next || serialTurns_[i] < serialTurns_[*next]))
            next = i;
    for (size_t i = 0; i < Tiles.size(); ++i) {
        QFrame* frame = Tiles[i].frame;
        // An empty next compares unequal to every index, so with no tile waiting all marks are
        // removed.
        const bool marked = next == i;
        // The property remembers whether the frame is marked already, so frames are restyled only
        // on a change. A new frame has no such property, which reads as false.
        if (frame->property("serialNext").toBool() == marked)
            continue;
        // The tile the next scan goes to stands out: a thick frame on a light yellow.
        frame->setProperty("serialNext", marked);
        frame->setLineWidth(marked ? 5 : 1);
        frame->setAutoFillBackground(marked);
        QPalette palette = frame->palette();
        palette.setColor(QPalette::Window,
                         marked ? QColor(255, 243, 176) : this->palette().color(QPalette::Window));
        frame->setPalette(palette);
        frame->setAccessibleDescription(marked ? QStringLiteral("次の製造番号") : QString());
    }
    // Without serial numbers in use the note is left as it is. A refusal shown when the run ended
    // therefore stays until Start clears it.
    if (!serials_)
        return;
    // The last scan's refusal stays until the next scan; a number held is said until a
    // module takes it.
    QString note = serialNote_;
    if (const auto held = serials_->Held())
        note += (note.isEmpty() ? "" : "   ") + Text("保留: " + *held);
    SerialNote->setText(note);
}

void TStationForm::OfferSerial() {
    const QString number = SerialEdit->text().trimmed();
    // Cleared before the number is judged, so the next scan begins in an empty field even after a
    // refusal.
    SerialEdit->clear();
    if (!serials_ || number.isEmpty())
        return;
    // Offer fills this in when it does not take the number; it is shown in front of the number.
    std::string refusal;
    const bool taken = serials_->Offer(number.toStdString(), refusal);
    NoteSerial(taken ? QString() : Text(refusal + ": ") + number);
}

// Keeps the refusal, or clears it when given an empty text, and sets the colour. The text itself
// is put together in DrawSerialWait, which adds a number still being held.
void TStationForm::NoteSerial(const QString& refusal) {
    serialNote_ = refusal;
    if (!refusal.isEmpty()) // a sound of its own: the operator looks up at the refusal
        QApplication::beep();
    QPalette palette = SerialNote->palette();
    palette.setColor(QPalette::WindowText, refusal.isEmpty() ? Qt::black : Qt::red);
    SerialNote->setPalette(palette);
    DrawSerialWait();
}

// Takes the lot's full counts and stores them, but shows only what came after the last reset. With
// a reset at 100 units and 120 now, the label says 20. Callers must pass the full counts, not the
// ones on display, or the reset would be taken off twice.
void TStationForm::DrawCounts(const StationCounts& lotCounts) {
    const std::string lot = Lot();
    tallies_[lot].counts = lotCounts;
    const auto reset = choice_.resets.find(lot);
    const StationCounts counts =
        reset == choice_.resets.end() ? lotCounts : CountsSince(lotCounts, reset->second);
    CountsLabel->setText(Text("合計 " + std::to_string(counts.total) + "   OK " +
                              std::to_string(counts.ok) + "   NG " + std::to_string(counts.ng) +
                              "   済 " + std::to_string(counts.skipped) + "   歩留まり " +
                              YieldText(counts) +
                              // Records that wait for the records place to be reached.
                              (backlog_ > 0 ? "   未転送 " + std::to_string(backlog_) : "")));
}

// The text fields are made read-only instead of disabled, so the lot field can still take the
// focus during a run.
void TStationForm::SetRunningControls(bool running) {
    StartButton->setEnabled(!running);
    StopButton->setEnabled(running);
    ResetButton->setEnabled(!running);
    LotEdit->setReadOnly(running);
    VersionEdit->setReadOnly(running);
    RewriteCheck->setEnabled(!running);
    SerialCheck->setEnabled(!running);
    SerialPatternEdit->setReadOnly(running);
    SerialRepeatCheck->setEnabled(!running);
    ControlEdit->setReadOnly(running);
    ControlTokenEdit->setReadOnly(running);
    // serials_ must be set before this call. It is null in a run under external control, so the
    // field stays disabled there.
    SerialEdit->setEnabled(running && serials_ != nullptr);
    PortList->setEnabled(!running);
    // The disabled controls hand the focus on; it rests on the serial field when numbers are
    // scanned (a scanner types where the focus is), else on the lot field, one Tab from 停止.
    if (running && serials_)
        SerialEdit->setFocus();
    else if (running)
        LotEdit->setFocus();
}

// Writes the fields back into the saved choice on start, on reset and on close. The values that
// belong to a lot are kept only if the lot has a name.
void TStationForm::SaveChoice() {
    choice_.ports = TickedPorts();
    choice_.lot = Lot();
    const std::string version = VersionEdit->text().trimmed().toStdString();
    // An empty version is not stored, so clearing the field does not erase the version kept for
    // the lot.
    if (!choice_.lot.empty() && !version.empty())
        choice_.versions[choice_.lot] = version;
    if (!choice_.lot.empty()) {
        choice_.rewriteCurrent[choice_.lot] = RewriteCheck->isChecked();
        choice_.serialScan[choice_.lot] = SerialCheck->isChecked();
        choice_.serialPattern[choice_.lot] = SerialPatternEdit->text().trimmed().toStdString();
        choice_.serialRepeat[choice_.lot] = SerialRepeatCheck->isChecked();
    }
    choice_.control = ControlEdit->text().trimmed().toStdString();
    choice_.controlToken = ControlTokenEdit->text().trimmed().toStdString();
    SaveStationChoice(choicePath_, choice_);
}

// Goes through the checks first and returns false with a message when one fails, before the choice
// is saved or tiles are built. With a control place given, StartControlled takes over from there.
bool TStationForm::Start() {
    if (Running())
        return false;
    std::vector<std::string> ports = TickedPorts();
    if (ports.empty() || static_cast<int>(ports.size()) > kMaxPorts) {
        QMessageBox::warning(this, windowTitle(),
                             QStringLiteral("ポートを1つから8つまで選んでください。"));
        return false;
    }
    // A copy: the environment's setup stays the common base, and each start lays the present
    // fields over it.
    StationSetup setup = environment_.setup;
    setup.lot = Lot();
    setup.expectedVersion = VersionEdit->text().trimmed().toStdString();
    setup.rewriteCurrent = RewriteCheck->isChecked();
    setup.maxUnits = environment_.maxUnits;
    const std::string place = ControlEdit->text().trimmed().toStdString();
    // Under external control the equipment may choose the lot itself.
    if (const std::string problem = StationSetupProblem(setup); !problem.empty() && place.empty()) {
        QMessageBox::warning(this, windowTitle(), Text(problem));
        return false;
    }
    StationInputs inputs;
    inputs.setup = std::move(setup);
    inputs.ports = ports;
    inputs.portsDirectory = environment_.portsDirectory;
    inputs.makePort = environment_.makePort;
    inputs.recordSource = RecordSource();
    // Drops the numbers of an earlier run, so a start without scanning does not go on with them.
    serials_.reset();
    if (SerialCheck->isChecked()) {
        SerialNumbers::Options options;
        options.pattern = SerialPatternEdit->text().trimmed().toStdString();
        options.repeat = SerialRepeatCheck->isChecked();
        // Checked here so that a wrong pattern is reported in a message box and does not surface
        // once the station is being built.
        if (std::string reason; !SerialNumbers::PatternIsValid(options.pattern, reason)) {
            QMessageBox::warning(this, windowTitle(),
                                 Text("製造番号の形式が正規表現ではありません: " + reason));
            return false;
        }
        inputs.serials = options;
        // A scan that another station took or recorded before its module came to take it.
        QPointer<TStationForm> form(this);
        // This refusal comes later than Offer's own answer, so it is queued to the window's
        // thread, where NoteSerial may touch the widgets. The form is tested now and again when
        // the queued call runs, as it can go in between.
        inputs.refusedLater = [form](const std::string& number, const std::string& refusal) {
            if (!form)
                return;
            QMetaObject::invokeMethod(
                form.data(),
                [form, note = Text(refusal + ": " + number)] {
                    if (form)
                        form->NoteSerial(note);
                },
                Qt::QueuedConnection);
        };
    }
    serialNote_.clear();
    SerialNote->clear();
    SaveChoice();
    if (!place.empty())
        return StartControlled(std::move(inputs), place);
    // The tiles come before the station, because DrawTile drops a report whose index has no tile
    // yet.
    BuildTiles(ports);
    // Cleared before the thread starts; it is still true from the last stop, and the new run would
    // otherwise end at once.
    stop_ = false;
    station_ = std::make_unique<StationAssembly>(std::move(inputs), *view_);
    // Taken before SetRunningControls, which decides by it whether the serial field is enabled and
    // gets the focus.
    serials_ = station_->Serials();
    DrawCounts(station_->Get().Counts());
    SetRunningControls(true);
    // Run blocks on this thread until the station is done or stop_ is set. RunEnded is queued and
    // not called directly because it joins this very thread.
    runner_ = std::thread([this] {
        station_->Get().Run(stop_);
        QMetaObject::invokeMethod(
            this, [this] { RunEnded(); }, Qt::QueuedConnection);
    });
    return true;
}

// Looks at the steps as last drawn, which can trail the ports by the reports still in the queue.
bool TStationForm::AnyUnitWriting() const {
    return std::any_of(steps_.begin(), steps_.end(), [](StationStep step) {
        return step == StationStep::Writing || step == StationStep::PowerCycle;
    });
}

// Asks only when a unit would be cut off; ports that merely wait for a module stop without a
// question.
bool TStationForm::ConfirmStop() {
    if (!AnyUnitWriting())
        return true;
    return AskYesNo(this, QStringLiteral("書き込み中のモジュールがあります。\n"
                                         "停止すると、そのモジュールは中断 (NG) "
                                         "になります。停止しますか？"));
}

// Builds the chain for external control: the list of views, the station that reports to it, the
// control that drives the station, and the channel that carries the commands. It returns false
// with a message if the place, the token or the opening of the channel fails.
bool TStationForm::StartControlled(StationInputs inputs, const std::string& text) {
    const auto refuse = [this](const std::string& why) {
        QMessageBox::warning(this, windowTitle(), Text("外部制御: " + why));
        return false;
    };
    ControlPlace place;
    std::string error;
    if (!ParseControlPlace(text, environment_.portsDirectory, place, error))
        return refuse(error);
    const std::string tokenPath = ControlTokenEdit->text().trimmed().toStdString();
    // Outside this computer only with the token, as for watch.
    if (!place.Loopback() && tokenPath.empty())
        return refuse(place.Text() +
                      " は他のコンピュータから届きます。トークンのファイルを指定してください。");
    std::string token;
    // The token is read only for TCP. On a serial place the control gets an empty one, even if a
    // token file is named.
    if (place.tcp && !tokenPath.empty() && !ReadControlToken(tokenPath, token, error))
        return refuse(error);
    // The fields become a selection only if they pass the station's own check; otherwise it stays
    // empty and the equipment has to choose the lot.
    std::optional<LotSelection> selection;
    if (StationSetupProblem(inputs.setup).empty())
        selection = LotSelection{inputs.setup.lot, inputs.setup.expectedVersion,
                                 inputs.setup.rewriteCurrent, inputs.serials.has_value(),
                                 inputs.serials && inputs.serials->repeat};
    // Copied now because inputs is moved into the station below, while BuildTiles still needs the
    // names afterwards.
    const std::vector<std::string> ports = inputs.ports;
    // The list starts with the window's view alone. The control must hear the reports too, but it
    // can be created only once the station exists, and the station needs the list; so the control
    // is added to it afterwards.
    controlledView_ = std::make_unique<StationViews>(std::vector<StationView*>{view_.get()});
    controlled_ =
        std::make_unique<ControlledStation>(std::move(inputs), selection, *controlledView_);
    control_ = std::make_unique<StationControl>(*controlled_, place.tcp ? token : std::string());
    controlledView_->Add(control_.get());
    StationControl* control = control_.get();
    controlled_->SetSerialRefused(
        [control](size_t port, const std::string& number, const std::string& refusal) {
            control->SerialRefused(port, number, refusal);
        });
    // Can be called from other threads, hence the lock. Only the newest line is kept; DrawControl
    // shows it as the note's tool tip.
    control_->SetLog([this](const std::string& line) {
        qInfo("%s", line.c_str());
        std::lock_guard<std::mutex> lock(controlLogMutex_);
        controlLog_ = line;
    });
    channel_ = std::make_unique<ControlChannel>(place, *control_);
    // Open comes last, when everything a command could reach is in place. On failure EndControl
    // takes the chain apart again, and the controls have not yet been switched to running.
    if (!channel_->Open(error)) {
        EndControl();
        return refuse(error);
    }
    BuildTiles(ports);
    stop_ = false;
    if (const auto chosen = controlled_->Selection())
        DrawCounts(controlled_->Counts());
    // No runner thread exists in this kind of run; Stop or EndOnRequest creates one just for the
    // ending.
    SetRunningControls(true);
    controlTimer_->start();
    DrawControl();
    return true;
}

// Called by the timer, and once when the run starts and once when it ends. With the channel gone
// it empties the note.
void TStationForm::DrawControl() {
    if (!channel_) {
        ControlNote->clear();
        return;
    }
    const std::string by = control_->Controller();
    std::string last;
    {
        // Only the copy is made under the lock, so a thread that logs does not wait for the
        // widgets.
        std::lock_guard<std::mutex> lock(controlLogMutex_);
        last = controlLog_;
    }
    ControlNote->setText(
        Text("外部制御中 " + channel_->Address() + "  操作: " + (by.empty() ? "接続なし" : by)));
    ControlNote->setToolTip(Text(last));
}

// Stops new commands first, then the ports, and only then destroys the objects, each before the
// one it was built on: channel, control, station, views. Every pointer may be null, so it can be
// called without external control and again after an earlier call.
void TStationForm::EndControl() {
    if (control_)
        control_->EndCommands();
    if (controlled_)
        controlled_->StopAll();
    channel_.reset();
    control_.reset();
    controlled_.reset();
    controlledView_.reset();
}

// Only asks the run to end; the clearing up happens later in RunEnded, so the window keeps drawing
// reports while the units finish.
void TStationForm::Stop() {
    if (!Running() || !ConfirmStop())
        return;
    stop_ = true;
    // An ordinary run has its runner already, which ends by stop_. Under external control there is
    // none until now, and the joinable test keeps a second press from starting another.
    if (controlled_ && !runner_.joinable()) {
        // The ports end on a thread of their own, as a station's run does.
        runner_ = std::thread([this] {
            control_->EndCommands();
            controlled_->StopAll();
            QMetaObject::invokeMethod(
                this, [this] { RunEnded(); }, Qt::QueuedConnection);
        });
    }
}

// Stops as the button does but without the question, as the session is ending. With
// closeWhenStopped_ set, RunEnded closes the window once the units have ended; with nothing
// running it closes at once.
void TStationForm::EndOnRequest() {
    if (Running()) {
        closeWhenStopped_ = true;
        stop_ = true;
        if (controlled_ && !runner_.joinable())
            runner_ = std::thread([this] {
                control_->EndCommands();
                controlled_->StopAll();
                QMetaObject::invokeMethod(
                    this, [this] { RunEnded(); }, Qt::QueuedConnection);
            });
        return;
    }
    close();
}

bool TStationForm::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    (void)eventType;
    return TakeSessionEnd(
        *this, message, result, Running(), [this] { EndOnRequest(); },
        [this] {
            // The ending is done on the spot here, without RunEnded. The runner is joined first
            // because it uses the station or the control objects that are dropped after it.
            JoinRunner();
            station_.reset();
            EndControl();
        });
}

// Does nothing when no thread was started or it has been joined already, so each way of ending may
// call it.
void TStationForm::JoinRunner() {
    if (runner_.joinable())
        runner_.join();
}

// Runs on the window's thread, queued as the runner's last act, so the join is short. After it
// nothing else uses the station or the control objects, and they can go.
void TStationForm::RunEnded() {
    JoinRunner();
    station_.reset();
    EndControl();
    controlTimer_->stop();
    DrawControl();
    // Dropped before the two calls below: the serial field is then disabled, and the note keeps
    // its last text.
    serials_.reset();
    SetRunningControls(false);
    DrawSerialWait();
    ReleaseSessionEnd(*this);
    if (OnStopped)
        OnStopped();
    // Comes last, after OnStopped, because nothing is running any more and closeEvent then asks no
    // question.
    if (closeWhenStopped_)
        close();
}

// Reports and the station read the source named in the settings; without one the journal itself
// serves.
std::string TStationForm::RecordSource() const {
    return environment_.recordSource.empty() ? environment_.setup.recordsPath
                                             : environment_.recordSource;
}

void TStationForm::ShowReport() {
    TLotReportForm report(RecordSource(), Lot(), this);
    report.exec();
}

// Not possible during a run, when the counts are still moving.
void TStationForm::ResetCounters() {
    if (Running())
        return;
    const std::string lot = Lot();
    if (!AskYesNo(this, QStringLiteral("ロット「%1」のカウンタをリセットしますか？\n"
                                       "（記録は消えません）")
                            .arg(Text(lot))))
        return;
    // The full counts are stored as the new starting point and then drawn against it, so the label
    // goes to zero while the tally itself stays.
    const StationCounts counts = tallies_[lot].counts;
    choice_.resets[lot] = counts;
    SaveChoice();
    DrawCounts(counts);
}

// Closing during a run asks first, then waits right here for the end. The join blocks the window's
// thread, and reports queued meanwhile are not drawn until it returns.
void TStationForm::closeEvent(QCloseEvent* event) {
    if (Running()) {
        if (!ConfirmStop()) {
            event->ignore();
            return;
        }
        // Every running unit ends interrupted and recorded before the window goes.
        stop_ = true;
        JoinRunner();
        station_.reset();
        // Under external control there may be no runner to join; then this call is what stops the
        // ports.
        EndControl();
    }
    SaveChoice();
    event->accept();
}

void TStationForm::reject() {
    // QDialog's own reject would hide the window without a close event, passing over the question
    // and the wait for the running units.
    close(); // Esc asks as the close box does
}

bool TStationForm::eventFilter(QObject* watched, QEvent* event) {
    // station_ is set only in a run of the window's own, so clicks on tiles have no effect under
    // external control.
    if (event->type() == QEvent::MouseButtonPress && station_) {
        for (size_t i = 0; i < Tiles.size(); ++i)
            if (Tiles[i].frame == watched) {
                // The operator says the power cycle is done.
                if (steps_[i] == StationStep::PowerCycle)
                    station_->Get().ClickTile(i);
                // A click on a tile is used up here even when no power cycle is awaited. The
                // tile's index is also the station's port number, which is what ClickTile is
                // given.
                return true;
            }
    }
    return QDialog::eventFilter(watched, event);
}
