/*
 * Builds the main window's widgets, menus and command table and leaves the work itself to a
 * MainWindowState. The constructor fills the empty members of its Environment with real ones,
 * creates the state from them, and then applies the records place and the power switch, which both
 * end in a new plan for that state. Menu entries and the tool button reach their code by handler
 * name through RunCommand, which also turns an interrupted wait into a close of the window. The
 * flag endRequested_ ties the end of the session together: the stoppable clock and the plan read
 * it, and so does the code that runs after the station window. The first show starts the port
 * search, and a close goes through only when the state agrees.
 */
#include "gui/RXProgAppForm.h"

#include "app/BootCeilings.h"
#include "app/MainMenuLayout.h"
#include "app/RecordsForwarder.h"
#include "app/RecordsPlace.h"
#include "gui/AboutBox.h"
#include "gui/Config1.h"
#include "gui/DesignFonts.h"
#include "gui/EndSignals.h"
#include "gui/LotReportForm.h"
#include "gui/QtClockPump.h"
#include "gui/QtUiCallbacks.h"
#include "gui/ResourceSound.h"
#include "gui/StationForm.h"
#include "link/PortNames.h"
#include "paths/ExecutableDirectory.h"
#include "platform/SerialPortList.h"
#include "platform/SystemComPort.h"
#include "platform/TimerResolution.h"
#include "settings/ConfigLookup.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>

#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>
#include <optional>

#include <vector>

namespace {

// A hint "short|long": the short part is the tool tip, the long part goes to the status bar.
void ApplyHint(QAction* action, const QString& hint) {
    // An entry without a hint keeps the texts Qt gives the action by itself.
    if (hint.isEmpty())
        return;
    // "Save|Writes the file" has its bar at 4: left(4) gives the tip "Save" and mid(5) the status
    // text "Writes the file". Without a bar indexOf gives -1 and both places show the whole hint.
    int bar = hint.indexOf('|');
    action->setToolTip(bar < 0 ? hint : hint.left(bar));
    action->setStatusTip(bar < 0 ? hint : hint.mid(bar + 1));
}

} // namespace

// The order matters: widgets and menus come first because the default dialogs are handed pointers
// to them, then clock, ports directory, dialogs and port, then the state that takes them all.
// Loading the saved records place and power switch comes after that, since both call ApplyPlan,
// which uses state_.
TRXProgAppForm::TRXProgAppForm(Environment environment, QWidget* parent) : QMainWindow(parent) {
    setObjectName("RXProgAppForm");
    setWindowTitle(QString::fromUtf8(kStoredCaption));
    resize(499, 307 + 60);
    setAcceptDrops(true);

    InstallDesignFontSubstitutes();
    BuildControls();
    BuildMenus();
    BuildEditActions();
    RegisterHandlers();

    RaiseTimerResolution();
    // MenuNamed's result is used without a test, so each name in kHiddenMenus must be a top-level
    // entry of the layout table, and BuildMenus must have run. The menus stay built and their
    // handlers stay registered; only their entry in the menu bar is hidden.
    for (const char* hidden : kHiddenMenus)
        MenuNamed(hidden)->menuAction()->setVisible(false);
    STAddr->setVisible(false);
    CGauge1->setValue(0);

    SoundRing5 = LoadResourceSound("Sound_ring5");
    SoundAlarm1 = LoadResourceSound("Sound_alarm1");

    // ownClock_ is set only when the caller brought no clock. The port step below tests it again
    // to decide whether the clock has to serve the port.
    if (environment.clock == nullptr) {
        ownClock_ = std::make_unique<QtClockPump>();
        environment.clock = ownClock_.get();
    }
    // Commands wait on this wrapper and not on the bare clock, so that setting endRequested_ ends
    // them at their next wait, also when the caller supplied the clock.
    stoppableClock_ = std::make_unique<StoppableClock>(*environment.clock, endRequested_);
    if (environment.portsDirectory.empty())
        environment.portsDirectory = DefaultPortsDirectory();
    // The controls are copied as bare pointers at this moment. TB_Write, STAddr and the others
    // must therefore exist already, and MnFarm too, which is set near the end of BuildMenus.
    if (environment.ui == nullptr) {
        ownUi_ = std::make_unique<QtUiCallbacks>(
            this,
            MainWindowControls{
                CGauge1, STAddr, TB_Write, MnFarm, STTitle, {menuBar(), ToolBar1, centralWidget()}},
            environment.portsDirectory);
        environment.ui = ownUi_.get();
    }
    if (!environment.port) {
        auto port = std::make_unique<SystemComPort>(environment.portsDirectory);
        // The clock keeps a plain pointer. It stays valid when the unique_ptr is moved into the
        // environment and on into the state, because the port object itself does not move.
        if (ownClock_)
            ownClock_->Serve(port.get());
        environment.port = std::move(port);
    }
    // The directory is copied into the function, since environment is gone once the constructor
    // returns while the state goes on using the source.
    if (!environment.portSource)
        environment.portSource = [dir = environment.portsDirectory] {
            return PresentSerialPorts(dir);
        };
    // The lookup outlives this block because its log line can be written only after the state
    // exists. It stays empty when the caller named a configuration, and then no such line is
    // logged.
    std::optional<ProductConfigLookup> lookup;
    if (environment.productConfigPath.empty()) {
        lookup = FindProductConfiguration("", ExecutableDirectory());
        environment.productConfigPath = lookup->path;
    }
    // Kept for the station window, which MnStationClick gives the same ports directory and product
    // configuration.
    portsDirectory_ = environment.portsDirectory;
    productConfigPath_ = environment.productConfigPath;
    memoSink_ = std::make_unique<MemoLogSink>(SPTMemo);
    // The state is built on objects this window owns. It is declared after the clock, the dialogs
    // and the memo sink in the class, so it is destroyed before them; keep that order when adding
    // members.
    state_ = std::make_unique<MainWindowState>(MainWindowState::Environment{
        *stoppableClock_, *environment.ui, memoSink_.get(), std::move(environment.port),
        environment.productConfigPath, std::move(environment.portSource)});
    // Each of these two calls sets a whole plan. The first has no power gate yet, and the second
    // sets the plan again with the gate if the settings name a program.
    ApplyRecordsPlace(LoadRecordsPlace(DefaultWindowSettingsPath()));
    ApplyPowerSwitch(LoadPowerSwitchSetting(DefaultWindowSettingsPath()));
    if (lookup)
        state_->AddLog(lookup->LogLine(), true);
    if (const std::string& warning = state_->FlashWrRXCont()->Product().Warning(); !warning.empty())
        state_->AddLog(warning, true);
    // A close that had to wait for a running command is asked for again when it ends.
    state_->SetOnDeferredClose([this] { QTimer::singleShot(0, this, &QWidget::close); });
}

// Defined here and not in the header, because destroying members such as the unique_ptr to
// BackgroundForwarding needs the complete type, which the header only declares by name.
TRXProgAppForm::~TRXProgAppForm() = default;

// An empty place stands for the default records file. recordSource_ keeps the place as chosen;
// ApplyPlan works out the actual journal from it each time.
void TRXProgAppForm::ApplyRecordsPlace(const std::string& place) {
    recordSource_ = place.empty() ? DefaultRecordsPath() : place;
    ApplyPlan();
}

// Replaces the switch and the gate together, then sets the plan again. With no program named both
// stay null, and so does the plan's powerCycle.
void TRXProgAppForm::ApplyPowerSwitch(const PowerSwitchSetting& setting) {
    powerSetting_ = setting;
    // The gate was built on a reference to the switch, so the gate goes first.
    powerGate_.reset();
    powerSwitch_.reset();
    if (!setting.program.empty()) {
        powerSwitch_ = std::make_shared<ProgramPowerSwitch>(setting.program);
        // The gate waits on the stoppable clock, so the end of the session also cuts short a wait
        // with the power off.
        powerGate_ = std::make_unique<SwitchedPowerCycle>(
            *powerSwitch_, setting.offMs, *stoppableClock_,
            [this](const std::string& line) { state_->AddLog(line, true); });
    }
    // The state's plan still holds the bare pointer of the gate dropped above until this call
    // replaces it. Nothing that could use the plan may be put between the two.
    ApplyPlan();
}

// Builds the plan from scratch out of recordSource_ and powerGate_, so both must be up to date
// before the call. The method is called again whenever one of them changes.
void TRXProgAppForm::ApplyPlan() {
    // The window's updates: their records (a folder holds one file per computer), what
    // 自動 learns, the fixture's switch where there is one, and the end the user asked for.
    UpdatePlan plan;
    // The route splits the chosen source into the journal that updates write to and the place it
    // belongs to, with the computer's name as input.
    const RecordsRoute route = RouteOfRecords(recordSource_, HostName());
    plan.recordsPath = route.journal;
    plan.recordsPlace = route.place;
    // What waits for a place that was away goes on its own, not only with the next record.
    if (route.place != state_->Plan().recordsPlace || !route.Forwarded())
        forwarding_.reset();
    // A forwarder that is already running for the same place is kept, so a change of the power
    // switch alone does not restart it. The comparison above needs the old plan, which is why
    // SetPlan comes last.
    if (route.Forwarded() && !forwarding_)
        forwarding_ = std::make_unique<BackgroundForwarding>(route);
    plan.bootCeilingsPath = DefaultBootCeilingsPath();
    plan.stopRequested = [this] { return endRequested_.load(); };
    // A bare pointer: powerGate_ keeps the ownership, and null means there is no switch to use.
    plan.powerCycle = powerGate_.get();
    state_->SetPlan(std::move(plan));
}

// Creates the tool bar, the title, the gauge, the memo and the status bar. The public members are
// plain pointers whose objects belong to their Qt parents, so they are not deleted by hand. The
// tool button gets its action only in BuildMenus.
void TRXProgAppForm::BuildControls() {
    ToolBar1 = addToolBar(QStringLiteral("ToolBar1"));
    ToolBar1->setObjectName("ToolBar1");
    ToolBar1->setMovable(false);
    TB_Write = ToolBar1->addAction(style()->standardIcon(QStyle::SP_ArrowDown), QString());
    TB_Write->setObjectName("TB_Write");
    ApplyHint(TB_Write, QStringLiteral("ファームアップデート"));
    ToolBar1->addSeparator();
    // A holder keeps the label's own visibility in charge: a tool bar hides widgets
    // through their actions otherwise.
    auto* addressHolder = new QWidget(ToolBar1);
    STAddr = new QLabel(addressHolder);
    STAddr->setObjectName("STAddr");
    auto* holderLayout = new QHBoxLayout(addressHolder);
    holderLayout->setContentsMargins(4, 0, 4, 0);
    holderLayout->addWidget(STAddr);
    ToolBar1->addWidget(addressHolder);

    auto* panel1 = new QWidget(this);
    panel1->setObjectName("Panel1");
    STTitle = new QLabel(panel1);
    STTitle->setObjectName("STTitle");
    STTitle->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    QFont titleFont(QStringLiteral("ＭＳ 明朝"));
    titleFont.setPixelSize(24);
    STTitle->setFont(titleFont);
    CGauge1 = new QProgressBar(panel1);
    CGauge1->setObjectName("CGauge1");
    CGauge1->setRange(0, 100);
    CGauge1->setStyleSheet(QStringLiteral("QProgressBar::chunk { background-color: blue; }"));
    SPTMemo = new QPlainTextEdit(panel1);
    SPTMemo->setObjectName("SPTMemo");
    QFont memoFont(QStringLiteral("ＭＳ 明朝"));
    memoFont.setPixelSize(13);
    SPTMemo->setFont(memoFont);
    SPTMemo->setMinimumHeight(211);
    QPalette memoPalette = SPTMemo->palette();
    // The memo takes its background from the palette's button colour, so it follows the user's
    // theme instead of standing out as a white field.
    memoPalette.setColor(QPalette::Base, memoPalette.color(QPalette::Button));
    SPTMemo->setPalette(memoPalette);
    // With this policy the memo emits a signal in place of opening its own edit menu; BuildMenus
    // connects that signal to PopupMenu1.
    SPTMemo->setContextMenuPolicy(Qt::CustomContextMenu);

    auto* layout = new QVBoxLayout(panel1);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->addWidget(STTitle);
    layout->addWidget(CGauge1);
    layout->addWidget(SPTMemo, 1);
    setCentralWidget(panel1);

    statusBar()->setObjectName("StatusBar");
    statusBar()->setSizeGripEnabled(false);
}

// Walks the table once and remembers two places to hang entries: the current top menu and the
// current submenu. The order of the rows therefore decides the parent. The same addEntry then
// fills the pop-up menu, so both kinds of entry share captions, shortcuts, hints and dispatch.
void TRXProgAppForm::BuildMenus() {
    // Menus are built from the layout table; depth tells where each entry hangs.
    QMenu* menu = nullptr;
    QMenu* group = nullptr;
    auto addEntry = [this](QMenu* into, const MenuEntry& entry) {
        // A caption of "-" is a separator and gets no action, so its name, shortcut, hint and
        // handler are not looked at.
        if (std::string_view(entry.caption) == "-") {
            into->addSeparator();
            return;
        }
        QAction* action = into->addAction(QString::fromUtf8(entry.caption));
        if (*entry.name != '\0')
            action->setObjectName(entry.name);
        if (*entry.shortcut != '\0')
            action->setShortcut(QKeySequence(QString::fromUtf8(entry.shortcut)));
        ApplyHint(action, QString::fromUtf8(entry.hint));
        std::string handler = entry.handler;
        // A multimap, because the same handler may stand in the main menu and in the pop-up menu.
        actionsByHandler_.emplace(handler, action);
        // The action keeps the handler's name and looks it up when it is triggered. That is why
        // the menus can be built before RegisterHandlers fills the table.
        connect(action, &QAction::triggered, this, [this, handler] { RunCommand(handler); });
    };
    for (const MenuEntry& entry : MainMenuEntries()) {
        if (entry.depth == 0) {
            menu = menuBar()->addMenu(QString::fromUtf8(entry.caption));
            menu->setObjectName(entry.name);
            ApplyHint(menu->menuAction(), QString::fromUtf8(entry.hint));
            menusByName_[entry.name] = menu;
            // A submenu does not carry over to the next top menu. An entry of depth 2 must
            // therefore follow a submenu row within the same top menu, since group is used without
            // a test.
            group = nullptr;
        } else if (entry.depth == 1 && *entry.handler == '\0' &&
                   std::string_view(entry.caption) != "-") {
            // A depth-1 row without a handler opens a submenu, unless it is a separator. Rows A at
            // depth 0, B at depth 1 without a handler, C at depth 2 and D at depth 1 with a
            // handler put C into B and D into A.
            group = menu->addMenu(QString::fromUtf8(entry.caption));
        } else if (entry.depth == 2) {
            addEntry(group, entry);
        } else {
            addEntry(menu, entry);
        }
    }
    MnFarm = MenuNamed("MnFarm");

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    for (const MenuEntry& entry : PopupMenuEntries())
        addEntry(PopupMenu1, entry);
    // Pop-up shortcuts work whether or not the menu is open.
    addActions(PopupMenu1->actions());
    setContextMenuPolicy(Qt::CustomContextMenu);
    // The position in the signal is relative to the widget that sent it. Using the cursor's own
    // position lets one function serve both the window and the memo.
    auto popup = [this](const QPoint&) { PopupMenu1->exec(QCursor::pos()); };
    connect(this, &QWidget::customContextMenuRequested, this, popup);
    connect(SPTMemo, &QWidget::customContextMenuRequested, this, popup);
    // The button goes through RunCommand and does not call the state directly, so that an
    // interrupted update is caught there.
    connect(TB_Write, &QAction::triggered, this, [this] { RunCommand("TB_WriteClick"); });
}

void TRXProgAppForm::BuildEditActions() {
    struct EditAction {
        const char* name;
        const char* caption;
        QKeySequence::StandardKey key;
        void (QPlainTextEdit::*apply)();
    };
    const EditAction edits[] = {
        {"EditCut1", "切り取り(&T)", QKeySequence::Cut, &QPlainTextEdit::cut},
        {"EditCopy1", "コピー(&C)", QKeySequence::Copy, &QPlainTextEdit::copy},
        {"EditPaste1", "貼り付け(&P)", QKeySequence::Paste, &QPlainTextEdit::paste},
    };
    for (const EditAction& edit : edits) {
        auto* action = new QAction(QString::fromUtf8(edit.caption), this);
        action->setObjectName(edit.name);
        action->setShortcut(edit.key);
        // Copied out because the table is local and gone by the time the action is triggered.
        auto apply = edit.apply;
        // Standard edit actions act on the memo that has the focus.
        connect(action, &QAction::triggered, this, [apply] {
            // The cast gives null when another kind of widget, or none, has the focus, and the key
            // then does nothing here.
            if (auto* memo = qobject_cast<QPlainTextEdit*>(QApplication::focusWidget()))
                (memo->*apply)();
        });
        // The actions stand in no menu of this window; adding them to the window itself is what
        // makes their shortcuts work.
        addAction(action);
    }
}

// Fills the table that RunCommand reads. The state's own commands are entered last, so one that
// shares a name with an entry above would replace it.
void TRXProgAppForm::RegisterHandlers() {
    handlers_["FileExit1Execute"] = [this] { FileExit1Execute(); };
    handlers_["HelpAbout1Execute"] = [this] { HelpAbout1Execute(); };
    handlers_["TB_WriteClick"] = [this] { TB_WriteClick(); };
    handlers_["MnSetCOMPortClick"] = [this] { state_->MnSetCOMPortClick(); };
    handlers_["MnSetConfigClick"] = [this] { MnSetConfigClick(); };
    handlers_["MnStationClick"] = [this] { MnStationClick(); };
    handlers_["MnLotReportClick"] = [this] { MnLotReportClick(); };
    // The commands of the hidden menus: the window state does the work.
    for (const auto& [name, handler] : MainWindowState::Commands())
        handlers_[name] = [this, handler = handler] {
            // The hidden commands are skipped as long as the state has no controller for them to
            // work with.
            if (state_->FlashWrRXCont() != nullptr)
                (state_.get()->*handler)();
        };
}

// The common way in for menu entries and the tool button. UnitInterrupted is caught here, so it
// does not travel on into Qt's event loop.
void TRXProgAppForm::RunCommand(const std::string& handler) {
    auto it = handlers_.find(handler);
    if (it == handlers_.end())
        return;
    try {
        it->second();
    } catch (const UnitInterrupted&) {
        // The session ended under the command; an update has written its record.
        state_->Ui().CloseUpdateDialog();
        // Queued, so the command and the signal that started it have returned before the window
        // handles the close.
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

// Sets the flag before anything else, so that a running command ends at its next wait even if the
// close below is refused for now. With a station open, the station decides when it has stopped;
// MnStationClick sees the flag after exec returns and closes this window then.
void TRXProgAppForm::EndOnRequest() {
    endRequested_ = true;
    if (activeStation_ != nullptr) {
        activeStation_->EndOnRequest();
        return;
    }
    // A question of a running command ends as refused; the command's next wait then ends it.
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != this)
        modal->close();
    close();
}

bool TRXProgAppForm::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    (void)eventType;
    // The update runs on this thread: it ends at its next wait, after this message.
    return TakeSessionEnd(
        *this, message, result, state_->UpdateRunning(), [this] { EndOnRequest(); }, [] {});
}

// Null when no menu entry has this handler. If several entries share it, the result is one of
// them.
QAction* TRXProgAppForm::ActionForHandler(const std::string& handler) const {
    auto it = actionsByHandler_.find(handler);
    return it == actionsByHandler_.end() ? nullptr : it->second;
}

// Finds top-level menus only: BuildMenus does not enter submenus in menusByName_, so their
// captions give null here.
QMenu* TRXProgAppForm::MenuNamed(const std::string& name) const {
    auto it = menusByName_.find(name);
    return it == menusByName_.end() ? nullptr : it->second;
}

void TRXProgAppForm::FileExit1Execute() {
    close();
}

void TRXProgAppForm::HelpAbout1Execute() {
    if (aboutBox_ != nullptr)
        aboutBox_->exec();
}

void TRXProgAppForm::MnClearClick() {
    state_->MnClearClick();
}

// Runs the station as a modal window and blocks in exec until it closes. It refuses to start while
// a command is busy, since that command may still be using the port that is about to be released.
void TRXProgAppForm::MnStationClick() {
    MainWindowState& state = *state_;
    TFlashWrRXCont* controller = state.FlashWrRXCont();
    if (controller == nullptr || state.Busy())
        return;
    controller->ClosePort();
    controller->ForgetReader();
    // This method does not enable the commands again afterwards. The port stays closed, and the
    // line logged at the end tells the operator to connect through the port setting.
    state.Ui().SetUpdateCommandsEnabled(false);
    TStationForm::Environment environment;
    environment.setup.productConfigPath = productConfigPath_;
    environment.setup.env = state.EnvSettings();
    environment.setup.settings = state.Settings();
    // The state names its own image "built-in"; the station takes an empty path for the same
    // thing, so the name must not reach it as a file path.
    environment.setup.imagePath = state.ImageSource() == "built-in" ? "" : state.ImageSource();
    environment.setup.recordsPath = state.Plan().recordsPath;
    environment.setup.recordsPlace = state.Plan().recordsPlace;
    // Unlike recordsPath, which is the resolved journal, this is the source as the settings give
    // it; the station's reports read from it.
    environment.recordSource = recordSource_;
    environment.setup.bootCeilingsPath = state.Plan().bootCeilingsPath;
    environment.setup.station = HostName();
    // Shared ownership: the station works with the same switch object as this window and does not
    // start a second one.
    environment.setup.powerSwitch = powerSwitch_;
    environment.setup.powerOffMs = powerSetting_.offMs;
    environment.portSource = controller->PortSource();
    environment.portsDirectory = portsDirectory_;
    // Declared before the station so that it is destroyed after it; playSound holds only a
    // reference to it.
    ResourceSoundPlayer sound;
    environment.playSound = [&sound](const std::string& name) { sound.Play(name); };
    TStationForm station(std::move(environment), this);
    // Set just for the time of exec, so EndOnRequest can pass the request on while the station is
    // open. It is cleared again before the local object goes out of scope.
    activeStation_ = &station;
    station.exec();
    activeStation_ = nullptr;
    state.AddLog("量産モードを終了しました。ポート設定から接続してください。", true);
    // A request that came while the station was open reached only the station, so this window's
    // own close is asked for here.
    if (endRequested_)
        QTimer::singleShot(0, this, &QWidget::close);
}

void TRXProgAppForm::MnLotReportClick() {
    // The lot the station ran last comes first.
    const UpdatePlan& plan = state_->Plan();
    // The choice file is looked for by the same rule as in the station's constructor, beside the
    // records place or, without one, beside the journal. Both must stay alike for the last lot to
    // be found.
    const StationChoice choice = LoadStationChoice(
        StationChoicePath(plan.recordsPlace.empty() ? plan.recordsPath : plan.recordsPlace));
    TLotReportForm report(recordSource_, choice.lot, this);
    report.exec();
}

// Nothing changes unless the dialog is accepted. The records place and the power switch are saved
// and applied only if they differ; the other settings go to the state last, in one call.
void TRXProgAppForm::MnSetConfigClick() {
    TConfigDlg dialog(this);
    MainWindowState& state = *state_;
    dialog.Fill(state.EnvSettings(), state.Settings());
    const std::string settingsPath = DefaultWindowSettingsPath();
    // The comparison below uses the stored value, not recordSource_. There an empty place has
    // already become the default path, so an untouched empty field would look like a change.
    const std::string place = LoadRecordsPlace(settingsPath);
    dialog.FillRecordsPlace(place, DefaultRecordsPath());
    dialog.FillPowerSwitch(powerSetting_);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Copies of the current settings: values that ReadBack does not write keep what they had.
    TEnvSettings env = state.EnvSettings();
    TMainSettings settings = state.Settings();
    dialog.ReadBack(env, settings);
    if (const std::string chosen = dialog.RecordsPlace(); chosen != place) {
        // A failed save is logged, but the new place still takes effect until the program ends.
        // The power switch below is treated the same way.
        if (!SaveRecordsPlace(settingsPath, chosen))
            state.AddLog("設定を保存できませんでした: " + settingsPath, true);
        ApplyRecordsPlace(chosen);
        state.AddLog("記録: " + state.Plan().recordsPath, true);
    }
    if (const PowerSwitchSetting power = dialog.PowerSwitch(); !(power == powerSetting_)) {
        if (!SavePowerSwitchSetting(settingsPath, power))
            state.AddLog("設定を保存できませんでした: " + settingsPath, true);
        ApplyPowerSwitch(power);
    }
    state.ApplySettings(env, settings);
}

void TRXProgAppForm::TB_WriteClick() {
    state_->TB_WriteClick();
}

void TRXProgAppForm::dragEnterEvent(QDragEnterEvent* event) {
    // The drag is accepted for URLs of whatever kind; which of them are local files is sorted out
    // at the drop.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void TRXProgAppForm::dropEvent(QDropEvent* event) {
    std::vector<std::string> files;
    // URLs that are not local files are left out, so the list handed to the state can be empty.
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            files.push_back(QDir::toNativeSeparators(url.toLocalFile()).toStdString());
    raise();
    activateWindow();
    event->acceptProposedAction();
    state_->WMDropFiles(files);
}

void TRXProgAppForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (firstShowDone_)
        return;
    // Set before FormShow, because the events processed in there can bring another show event, and
    // the start-up must run only once.
    firstShowDone_ = true;
    FormShow();
}

void TRXProgAppForm::FormShow() {
    // Lets the window paint itself before the port search occupies this thread.
    QCoreApplication::processEvents();
    raise();
    activateWindow();
    // Appends to the present title, so a second call would double the suffix; firstShowDone_
    // prevents that.
    setWindowTitle(windowTitle() + QStringLiteral("(E)") + QStringLiteral(" for VX7X-G715N8HX"));
    // A cancelled port dialog ends the program, as does the session ending during the search.
    bool found = false;
    try {
        found = state_->StartupDiscovery();
    } catch (const UnitInterrupted&) {
    }
    // The close is queued because this still runs inside the window's show event.
    if (!found)
        QTimer::singleShot(0, this, &QWidget::close);
}

// Asks the state whether the window may close. The sounds are released only after a yes, so a
// refused close leaves them loaded.
bool TRXProgAppForm::FormCloseQuery() {
    if (!state_->CloseQuery())
        return false;
    SoundRing5.clear();
    SoundAlarm1.clear();
    return true;
}

// Ignoring the event keeps the window open. The hold on the session's end is released only when
// the close really goes ahead.
void TRXProgAppForm::closeEvent(QCloseEvent* event) {
    if (FormCloseQuery()) {
        ReleaseSessionEnd(*this);
        event->accept();
    } else {
        event->ignore();
    }
}
