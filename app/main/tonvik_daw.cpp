/*
 * Builds the main workstation screen and keeps it in step with one shared state object. Controls
 * never redraw themselves: a click, menu choice or shortcut changes the state or starts one of its
 * asynchronous operations, the state signals a change, and refresh() copies the result back into
 * the widgets. Menu entries and their actions meet through string keys, so an entry stays dimmed
 * until an operation is registered under its key. Construction order matters: widgets first, then
 * pages and help topics, then start-up work, and the state's signals last. Resizing chooses
 * between a landscape and a portrait arrangement of the same widgets.
 */
#include "main/tonvik_daw.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QTimer>
#include <cstdio>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "core/app_context.h"
#include "core/async.h"
#include "core/files.h"
#include "platform/interfaces.h"
#include "core/timings.h"
#include "main/tonvik_daw_state.h"
#include "pedagogy/live_pedagogy_view.h"
#include "ui/mixer/meter_bridge.h"
#include "ui/mixer/mixer_panel.h"
#include "ui/mixer/vu_meter.h"
#include "screens/notice_bar.h"
#include "services/backend_client.h"
#include "daw/project_persistence.h"
#include "main/app_frame.h"
#include "screens/about_info_screen.h"
#include "screens/account_settings_screen.h"
#include "screens/feedback_screen.h"
#include "screens/god_mode_dashboard.h"
#include "ui/account_dialogs.h"
#include "ui/export_dialogs.h"
#include "ui/forensics/report_flows.h"
#include "ui/help_target.h"
#include "ui/long_press.h"
#include "ui/project_dialogs_qt.h"
#include "ui/restore_stems_dialog.h"
#include "ui/synth_settings_dialog.h"
#include "ui/timeline/navigation_strips.h"
#include "ui/timeline/pitch_color_key_dialog.h"
#include "ui/timeline/timeline_canvas.h"
#include "ui/upload_dialogs_qt.h"
#include "ui/workspace_dialogs.h"

namespace tonvik {

namespace {

// One key serves for the synth's channel state, its entry among the active layers and its volume
// updates, so all three have to use this constant.
const QString kSynth = QStringLiteral("synth");
// The comparison with this width is strict in the button's click handler and in refresh(): at 901
// px the mixer can dock, at exactly 900 px the button opens the separate sheet instead. Keep these
// places on the same test, or the button and the panel will disagree.
constexpr int kDockedMixerMinWidthPx = 900;

// The tooltip doubles as the object name, and control() finds buttons by tooltip. Changing a
// tooltip therefore also changes how the button is looked up, unless the caller sets another
// object name afterwards.
QToolButton* toolButton(const QString& symbol, const QString& tooltip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(symbol);
  b->setToolTip(tooltip);
  b->setObjectName(tooltip);
  b->setToolButtonStyle(Qt::ToolButtonTextOnly);
  b->setAutoRaise(true);
  return b;
}

// A symbol's colour; stylesheets keep the rule in one place per button.
void tint(QToolButton* b, const QColor& colour) {
  // HexArgb puts the alpha first, so QColor(255, 215, 64, 64) becomes #40ffd740. The disabled rule
  // has a fixed grey, which means a disabled button shows that grey whatever colour is passed in.
  const QString sheet =
      QStringLiteral("QToolButton { color: %1; font-size: 16px; } QToolButton:disabled { color: #555; }")
          .arg(colour.name(QColor::HexArgb));
  // Setting a stylesheet makes Qt work out the widget's style again, even for identical text.
  // refresh() calls this for many buttons on each state change, so an unchanged sheet is skipped.
  if (b->styleSheet() != sheet) b->setStyleSheet(sheet);
}

void setEnabledIfChanged(QWidget* w, bool on) {
  if (w->isEnabled() != on) w->setEnabled(on);
}

void setTextIfChanged(QLabel* l, const QString& text) {
  if (l->text() != text) l->setText(text);
}

// A button whose menu also opens from the keyboard (Space, Return, Down), so
// the main menu is reachable without a pointer.
class MenuButton : public QToolButton {
 public:
  using QToolButton::QToolButton;

 protected:
  // The four keys open the menu only if one is attached. Without a menu, and for other keys, the
  // event goes on to QToolButton, so its normal key handling is kept.
  void keyPressEvent(QKeyEvent* event) override {
    switch (event->key()) {
      case Qt::Key_Space:
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Down:
        if (menu()) {
          showMenu();
          return;
        }
        break;
      default: break;
    }
    QToolButton::keyPressEvent(event);
  }
};

}  // namespace

// Builds the widgets from top to bottom, then the layout, the connections and the shortcuts.
// installPagesAndHelp() takes pointers to finished widgets and refresh() touches nearly all of
// them, so a new control must be created before those calls near the end.
TonvikDAW::TonvikDAW(BackendClient* client, QWidget* parent)
    : QWidget(parent), client_(client), state_(std::make_unique<TonvikDAWState>()) {
  // The stylesheet below selects this widget by its object name, so its background rule stays off
  // the children, while the QLabel and QMenu rules reach every descendant that has no rule of its
  // own.
  setObjectName(QStringLiteral("TonvikDAW"));
  TonvikDAWState& s = *state_;
  s.api().setDialogs(makeQtUploadDialogs());
  s.persistence().setDialogs(makeQtProjectDialogs(this));
  setAutoFillBackground(true);
  setStyleSheet(
      QStringLiteral("#TonvikDAW { background: #121212; } QLabel { color: #DDD; } "
                     "QMenu { background: #1E1E1E; color: #EEE; border: 1px solid #333; } "
                     "QMenu::item { padding: 4px 24px 4px 16px; } "
                     "QMenu::item:selected { background: #2E3B3A; } "
                     "QMenu::item:disabled { color: #5A5A5A; } "
                     "QMenu::separator { height: 1px; background: #333; margin: 3px 8px; }"));

  // ---- Application bar: brand, status line, main menu
  auto* appBar = new QWidget(this);
  appBar->setObjectName(QStringLiteral("appBar"));
  appBar->setFixedHeight(40);
  appBar->setStyleSheet(QStringLiteral("#appBar { background: #1A1A1A; }"));
  logo_ = new QLabel(appBar);
  logo_->setObjectName(QStringLiteral("tonVIK Logo & Brand Bar"));
  logo_->setPixmap(QPixmap(QStringLiteral(":/assets/images/tonVIK_logo_transparent_crop.png"))
                       .scaledToHeight(22, Qt::SmoothTransformation));
  auto* status = new QWidget(appBar);
  status->setObjectName(QStringLiteral("statusLine"));
  statusFile_ = new QLabel(status);
  statusFile_->setObjectName(QStringLiteral("statusFile"));
  statusProject_ = new QLabel(status);
  statusProject_->setObjectName(QStringLiteral("statusProject"));
  statusProject_->setStyleSheet(QStringLiteral("color: #888;"));
  statusProgress_ = new QProgressBar(status);
  // The bar counts in thousandths: refreshStatus() multiplies a progress between 0 and 1 by 1000
  // before setting it.
  statusProgress_->setRange(0, 1000);
  statusProgress_->setTextVisible(false);
  statusProgress_->setFixedSize(80, 6);
  statusMessage_ = new QLabel(status);
  statusMessage_->setObjectName(QStringLiteral("statusMessage"));
  auto* statusRow = new QHBoxLayout(status);
  statusRow->setContentsMargins(0, 0, 0, 0);
  statusRow->addStretch();
  statusRow->addWidget(new QLabel(QStringLiteral("♫"), status));
  statusRow->addWidget(statusFile_);
  statusRow->addWidget(statusProject_);
  statusActivity_ = new mixer::BouncingEqIndicator(QColor(0x64FFDA), 12, status);
  statusActivity_->setObjectName(QStringLiteral("statusActivity"));
  statusActivity_->hide();
  statusRow->addWidget(statusActivity_);
  statusRow->addWidget(statusProgress_);
  statusRow->addWidget(statusMessage_);
  menuButton_ = new MenuButton(appBar);
  menuButton_->setText(QStringLiteral("☰"));
  menuButton_->setToolTip(QStringLiteral("Main Menu"));
  menuButton_->setObjectName(QStringLiteral("Main Menu (App Controls)"));
  menuButton_->setAutoRaise(true);
  menuButton_->setPopupMode(QToolButton::InstantPopup);
  mainMenu_ = new QMenu(menuButton_);
  mainMenu_->setObjectName(QStringLiteral("mainMenu"));
  menuButton_->setMenu(mainMenu_);
  // Needs mainMenu_ to exist, since it adds the actions there. Its labels are filled by
  // refreshMenu(), which runs once at the end of the build and again each time the menu is about
  // to open.
  buildMainMenu();
  connect(mainMenu_, &QMenu::aboutToShow, this, &TonvikDAW::refreshMenu);
  // The keyboard starts at the main menu.
  setFocusProxy(menuButton_);
  menuButton_->setFocusPolicy(Qt::StrongFocus);
  brandText_ = new QLabel(QStringLiteral("Forensic Daw"), appBar);
  brandText_->setObjectName(QStringLiteral("brandText"));
  brandText_->hide();
  appBarRow_ = new QHBoxLayout(appBar);
  appBarRow_->setContentsMargins(8, 0, 4, 0);
  appBarRow_->addWidget(logo_);
  appBarRow_->addWidget(brandText_);
  appBarRow_->addStretch();
  appBarRow_->addWidget(status);
  appBarRow_->addWidget(menuButton_);
  statusLine_ = status;
  status->setMinimumWidth(0);
  // In portrait the status line has a full-width black bar of its own.
  portraitStatusBar_ = new QWidget(this);
  portraitStatusBar_->setObjectName(QStringLiteral("portraitStatusBar"));
  portraitStatusBar_->setStyleSheet(QStringLiteral("#portraitStatusBar { background: black; }"));
  auto* portraitStatusRow = new QHBoxLayout(portraitStatusBar_);
  portraitStatusRow->setContentsMargins(8, 2, 8, 2);
  portraitStatusBar_->hide();

  // ---- Tool strip: one row in landscape; in portrait the tool group scrolls
  // sideways in a bar of its own above the meter bridge.
  auto* toolStrip = new QWidget(this);
  toolStripRow_ = new QHBoxLayout(toolStrip);
  toolStripRow_->setContentsMargins(4, 0, 0, 0);
  toolStripRow_->setSpacing(0);
  // The group is created with this screen as parent and is moved by the layout into the strip.
  // applyOrientation() later carries the same widget between this row and the portrait scroll bar,
  // so its buttons and connections exist only once.
  toolGroup_ = buildToolGroup();
  toolStripRow_->addWidget(toolGroup_);
  toolSeparator_ = new QWidget(toolStrip);
  toolSeparator_->setFixedWidth(2);
  toolSeparator_->setStyleSheet(QStringLiteral("background: black;"));
  toolStripRow_->addWidget(toolSeparator_);
  toolStripRow_->addWidget(buildMeterBridge(), 1);
  toolStrip->setFixedHeight(72);
  portraitToolBar_ = new QScrollArea(this);
  portraitToolBar_->setObjectName(QStringLiteral("portraitToolBar"));
  portraitToolBar_->setFixedHeight(36);
  portraitToolBar_->setFrameShape(QFrame::NoFrame);
  portraitToolBar_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  portraitToolBar_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The tool group keeps its own width instead of being squeezed to the width of the view; that is
  // what makes it scroll sideways when the screen is narrower than the buttons.
  portraitToolBar_->setWidgetResizable(false);
  portraitToolBar_->setStyleSheet(
      QStringLiteral("#portraitToolBar, #portraitToolBar > QWidget, #toolStrip { background: #121212; }"));
  portraitToolBar_->hide();

  // ---- Zoom row
  auto* zoomRow = new QWidget(this);
  zoomRow->setFixedHeight(24);
  zoomXSlider_ = new QSlider(Qt::Horizontal, zoomRow);
  zoomXSlider_->setObjectName(QStringLiteral("horizontalZoom"));
  // The zoom shortcuts clamp to the same limits, 20 and 500, so a change here belongs there too.
  // Setting the range moves the slider's value from 0 to 20, which is harmless because
  // valueChanged is not connected until later; the final refresh() then sets the real zoom.
  zoomXSlider_->setRange(20, 500);
  auto* fit = toolButton(QStringLiteral("Fit to Screen"), QStringLiteral("Fit to Screen"), zoomRow);
  // Replaces the name that toolButton() derived from the tooltip. The button is only a local
  // variable here, and installPagesAndHelp() finds it again by this name to attach its help topic.
  fit->setObjectName(QStringLiteral("Fit Timeline to Screen"));
  auto* zoomLayout = new QHBoxLayout(zoomRow);
  zoomLayout->setContentsMargins(8, 0, 8, 0);
  zoomLayout->addWidget(zoomXSlider_, 1);
  zoomLayout->addWidget(fit);

  // The minimap, the ruler and the roll share their left and right edges (see
  // alignTimeStrips), so at "Fit to Screen" a time has one x on all three.
  auto* minimapRow = new QWidget(this);
  minimap_ = new timeline::MacroMinimapWidget(s, minimapRow);
  minimapRow_ = new QHBoxLayout(minimapRow);
  minimapRow_->setSpacing(0);
  minimapRow_->addWidget(minimap_);

  // ---- Work area: transport row and the canvas row
  auto* transport = new QWidget(this);
  playButton_ = toolButton(QStringLiteral("▶"), QStringLiteral("Master Transport (Play / Pause)"), transport);
  playButton_->setFixedSize(kPlayButtonWidthPx, 45);
  rulerView_ = new QScrollArea(transport);
  rulerView_->setObjectName(QStringLiteral("Timeline Ruler & Scrub Bar"));
  rulerView_->setFrameShape(QFrame::NoFrame);
  rulerView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  rulerView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  rulerView_->setFixedHeight(timeline::TimelineRulerWidget::kHeightPx);
  ruler_ = new timeline::TimelineRulerWidget(s);
  rulerView_->setWidget(ruler_);
  auto* transportRow = new QHBoxLayout(transport);
  transportRow->setContentsMargins(0, 0, 0, 0);
  transportRow->setSpacing(0);
  transportRow->addWidget(playButton_);
  // The ruler starts where the roll does: after the vertical zoom and the key column.
  transportRow->addSpacing(kZoomYSliderWidthPx + timeline::KeyColumnWidget::kWidthPx - kPlayButtonWidthPx);
  transportRow->addWidget(rulerView_, 1);
  // A blank piece that ends the ruler where the roll ends. The width of 100 is only a starting
  // value: alignTimeStrips() replaces it with the side bar's width plus that of the canvas's
  // vertical scroll bar.
  sideBarGap_ = new QWidget(transport);
  sideBarGap_->setFixedWidth(100);
  transportRow->addWidget(sideBarGap_);

  zoomYSlider_ = new QSlider(Qt::Vertical, this);
  zoomYSlider_->setObjectName(QStringLiteral("Vertical Piano Keys (Pitch Scale)"));
  zoomYSlider_->setRange(8, 60);
  zoomYSlider_->setFixedWidth(kZoomYSliderWidthPx);

  canvasArea_ = new QStackedWidget(this);
  canvas_ = new timeline::TimelineCanvasWidget(s, canvasArea_);
  generatePage_ = new QWidget(canvasArea_);
  generatePage_->setObjectName(QStringLiteral("generatePlaceholder"));
  auto* note = new QLabel(QStringLiteral("♫"), generatePage_);
  note->setAlignment(Qt::AlignCenter);
  note->setStyleSheet(QStringLiteral("font-size: 64px; color: #444;"));
  generateButton_ = new QPushButton(generatePage_);
  generateButton_->setObjectName(QStringLiteral("generateButton"));
  auto* generateLayout = new QVBoxLayout(generatePage_);
  generateLayout->addStretch();
  generateLayout->addWidget(note);
  generateLayout->addWidget(generateButton_, 0, Qt::AlignHCenter);
  generateLayout->addStretch();
  canvasArea_->addWidget(canvas_);
  canvasArea_->addWidget(generatePage_);

  // The legend lies over the canvas as its child and outside any layout, so refresh() has to size
  // and place it by hand. It lets mouse events through, so the notes beneath it can still be
  // reached.
  dualLegend_ = new QWidget(canvas_);
  dualLegend_->setObjectName(QStringLiteral("dualLegend"));
  dualLegend_->setAttribute(Qt::WA_TransparentForMouseEvents);
  dualLegend_->setStyleSheet(QStringLiteral("background: rgba(0,0,0,170); color: white;"));
  dualLabel1_ = new QLabel(dualLegend_);
  dualLabel2_ = new QLabel(dualLegend_);
  auto* legend = new QVBoxLayout(dualLegend_);
  legend->addWidget(new QLabel(QStringLiteral("DUAL X-RAY KEY"), dualLegend_));
  legend->addWidget(dualLabel1_);
  legend->addWidget(dualLabel2_);
  legend->addWidget(
      new QLabel(QStringLiteral("<span style='color:#00E676'>▬</span> Identical Match Region"), dualLegend_));
  dualLegend_->hide();

  auto* canvasRow = new QHBoxLayout;
  canvasRow->setSpacing(0);
  canvasRow->addWidget(zoomYSlider_);
  canvasRow->addWidget(canvasArea_, 1);
  sideBar_ = buildSideBar();
  canvasRow->addWidget(sideBar_);

  dockedMixer_ = new mixer::MixerPanel(*state_, mixer::MixerPanel::Form::docked, this);
  dockedMixer_->setObjectName(QStringLiteral("dockedMixer"));
  dockedMixer_->hide();
  notices_ = new NoticeBar(this);

  auto* body = new QVBoxLayout(this);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  body->addWidget(appBar);
  body->addWidget(portraitStatusBar_);
  body->addWidget(portraitToolBar_);
  body->addWidget(toolStrip);
  body->addWidget(zoomRow);
  body->addWidget(minimapRow);
  body->addWidget(transport);
  body->addLayout(canvasRow, 1);
  body->addWidget(dockedMixer_);
  body->addWidget(notices_);
  // Live mode: the live coach takes the place of everything between the bar and the notices.
  liveMode_ = new pedagogy::LiveModeSwitch(
      body, appBar, notices_, [this] { state_->update([&] { state_->isLiveMode = false; }); },
      {[this] { return state_->selectedStem.isEmpty() ? nullptr : timeline::buildDisplayNotes(state_->rawNotes()); },
       [this] { return state_->playheadPosition; }},
      this);

  // ---- Actions
  connect(zoomXSlider_, &QSlider::valueChanged, this, [this](int v) {
    // The slider holds whole numbers while the zoom may have a fraction, so the two are compared
    // after rounding. With a zoom of 33.6 a slider value of 34 counts as equal and leaves the 33.6
    // alone, whereas dragging to 35 writes 35 to the state.
    if (std::lround(state_->zoomX) != v) state_->setZoomX(v);
  });
  connect(zoomYSlider_, &QSlider::valueChanged, this, [this](int v) {
    if (std::lround(state_->zoomY) != v) state_->setZoomY(v);
  });
  connect(fit, &QToolButton::clicked, this, [this] { state_->fitToScreen(); });
  connect(playButton_, &QToolButton::clicked, this, [this] { state_->audio().toggleMasterTransport(); });
  connect(generateButton_, &QPushButton::clicked, this,
          [this] { launchDetached(state_->api().generateStemOnDemand(state_->selectedStem)); });

  // Desktop habits, each doing exactly what its control does and only when it may.
  auto shortcut = [this](const QKeySequence& keys, std::function<void()> run) {
    // Each shortcut is a child of this screen and works while its window is active, whichever
    // child has the focus. The callback has this screen as its context, so it is disconnected when
    // the screen goes.
    auto* sc = new QShortcut(keys, this);
    sc->setContext(Qt::WindowShortcut);
    connect(sc, &QShortcut::activated, this, std::move(run));
  };
  auto clickIfEnabled = [](QAbstractButton* b) {
    // Going through click() gives the key the same handler as the button, including its limits.
    // isVisible() is also false when a parent is hidden, so a button whose bar has been put away
    // does not answer to its key.
    if (b->isEnabled() && b->isVisible()) b->click();
  };
  auto menuIfEnabled = [this](const QString& value) {
    // handleMenuSelection() does not ask whether an entry is enabled, so the check has to be made
    // here, after the entries have been brought up to date with the present state.
    refreshMenu();
    if (QAction* a = menuEntry(value); a && a->isEnabled()) handleMenuSelection(value);
  };
  shortcut(Qt::Key_Space, [this, clickIfEnabled] { clickIfEnabled(playButton_); });
  shortcut(QKeySequence::Undo, [this, clickIfEnabled] { clickIfEnabled(undoButton_); });
  shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), [this, clickIfEnabled] { clickIfEnabled(redoButton_); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_S), [menuIfEnabled] { menuIfEnabled(QStringLiteral("save_as")); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_O), [menuIfEnabled] { menuIfEnabled(QStringLiteral("load")); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_I), [menuIfEnabled] { menuIfEnabled(QStringLiteral("upload")); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_N), [menuIfEnabled] { menuIfEnabled(QStringLiteral("new_project")); });
  shortcut(Qt::Key_Home, [this] { state_->jumpToTimelinePosition(0.0); });
  // A step multiplies by 1.25 and stops at the slider's limit: 100 becomes 125, and 450 becomes
  // 500 rather than 562.5. Because of that clamp, zooming out again from 500 gives 400 and not the
  // earlier 450.
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_Equal), [this] { state_->setZoomX(std::min(500.0, state_->zoomX * 1.25)); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_Plus), [this] { state_->setZoomX(std::min(500.0, state_->zoomX * 1.25)); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_Minus), [this] { state_->setZoomX(std::max(20.0, state_->zoomX / 1.25)); });
  shortcut(Qt::Key_M, [this, clickIfEnabled] { clickIfEnabled(addMarkerButton_); });

  // Comes after all widgets exist, since the help topics are attached to them, and before
  // start-up. The change signal is connected only afterwards, and the refresh() that closes the
  // constructor draws whatever state start-up has left by then.
  installPagesAndHelp();
  initState();

  connect(&s, &TonvikDAWStateBase::changed, this, &TonvikDAW::refresh);
  connect(&s, &TonvikDAWStateBase::noticeRequested, this,
          [this](const QString& message) { showSaveConfirmation(message); });
  connect(&s, &TonvikDAWStateBase::previewNoticeRequested, this,
          [this](const QString& message) { showSaveConfirmation(message, true); });
  refresh();
}

TonvikDAW::~TonvikDAW() {
  // The canvas and the strips read the state until they go.
  delete canvas_;
  // The dual legend is a child of the canvas and has gone with it, so neither may be used from
  // here on. Only then is the state disposed.
  canvas_ = nullptr;
  state_->dispose();
}

// Searches all descendants, nested ones included, and returns the first button with exactly this
// tooltip, or null. The result is the same in both orientations, because the tool group remains a
// descendant of this screen wherever it is placed.
QToolButton* TonvikDAW::control(const QString& tooltip) const {
  for (QToolButton* b : findChildren<QToolButton*>()) {
    if (b->toolTip() == tooltip) return b;
  }
  return nullptr;
}

QAction* TonvikDAW::menuEntry(const QString& value) const {
  const auto it = menuEntries_.find(value);
  return it == menuEntries_.end() ? nullptr : it->second;
}

void TonvikDAW::setMenuOperation(const QString& value, std::function<void()> run) {
  // A second operation for the same key replaces the first. The refresh that follows is what
  // lights up an entry that was dimmed for want of an operation, provided the state also allows
  // it.
  operations_[value] = std::move(run);
  refreshMenu();
}

// ---- Builders

void TonvikDAW::buildMainMenu() {
  // Creates an action without a label and files it under its key; refreshMenu() supplies the text.
  // The key is captured by value, as it must outlive this function, and the operation is looked up
  // at the time of the click, so one registered later still takes effect.
  auto entry = [this](const QString& value) {
    QAction* a = mainMenu_->addAction(QString());
    a->setData(value);
    menuEntries_[value] = a;
    connect(a, &QAction::triggered, this, [this, value] { handleMenuSelection(value); });
  };
  for (const char* value : {"toggle_help_mode", "new_project"}) entry(QString::fromLatin1(value));
  mainMenu_->addSeparator();
  for (const char* value : {"upload", "load", "save_as"}) entry(QString::fromLatin1(value));
  mainMenu_->addSeparator();
  for (const char* value : {"synth_settings", "toggle_nudge", "scrub_toggle"}) entry(QString::fromLatin1(value));
  mainMenu_->addSeparator();
  for (const char* value : {"import_stem", "restore_stems"}) entry(QString::fromLatin1(value));
  mainMenu_->addSeparator();
  for (const char* value :
       {"show_scorecard", "show_color_key", "analyze_rhythm", "show_dossier", "downloads", "export_stems"}) {
    entry(QString::fromLatin1(value));
  }
  mainMenu_->addSeparator();
  for (const char* value : {"about_info", "feedback"}) entry(QString::fromLatin1(value));
  mainMenu_->addSeparator();
  entry(QStringLiteral("live_mode"));
  mainMenu_->addSeparator();
  QAction* heading = mainMenu_->addAction(QStringLiteral("    DEBUG USE"));
  heading->setEnabled(false);
  entry(QStringLiteral("reprocess"));
  mainMenu_->addSeparator();
  for (const char* value : {"build_info", "account_settings", "logout", "delete_account"}) {
    entry(QString::fromLatin1(value));
  }

  // What this build runs itself; the others wait for their operations.
  operations_[QStringLiteral("toggle_help_mode")] = [this] {
    // The flag is flipped first and the notice chosen from its new value: going from off to on
    // shows the text for the active mode.
    state_->update([&] { state_->isHelpMode = !state_->isHelpMode; });
    showSaveConfirmation(
        state_->isHelpMode
            ? QStringLiteral(
                  "Inspection Mode Active. Click any highlighted control to learn its function; it will not act "
                  "until you turn the mode off in the main menu.")
            : QStringLiteral("Inspection Mode Disabled."),
        true);
  };
  operations_[QStringLiteral("new_project")] = [this] { launchDetached(newProjectWithConfirmation(this, *state_)); };
  operations_[QStringLiteral("upload")] = [this] { launchDetached(state_->api().loadFileAndAnalyze(this)); };
  operations_[QStringLiteral("load")] = [this] { launchDetached(state_->persistence().loadTonvikProject()); };
  operations_[QStringLiteral("save_as")] = [this] { launchDetached(state_->persistence().saveTonvikProjectAs()); };
  operations_[QStringLiteral("synth_settings")] = [this] {
    SynthSettingsCallbacks callbacks;
    // Each change in the dialog is stored in the state at once, while the audible layer is
    // refreshed when the dialog closes. Preview goes another way: it switches the synth layer on
    // and starts playback if nothing is playing yet.
    callbacks.settingsChanged = [this](const SynthSettings& settings) {
      state_->update([&] { state_->synthSettings = settings; });
    };
    callbacks.onClose = [this] { launchDetached(state_->audio().refreshSynthLayerIfActive()); };
    callbacks.onPreview = [this] {
      QPointer<TonvikDAW> self(this);
      // The pointer is passed as an argument and not captured, because a coroutine copies its
      // parameters into its own frame, whereas the captures of this temporary lambda would be gone
      // after the first suspension. It is tested again after the wait, since the screen may have
      // been closed meanwhile.
      launchDetached([](QPointer<TonvikDAW> screen) -> QCoro::Task<> {
        co_await screen->setSynthLayer(true);
        if (screen && !screen->state_->isPlaying) co_await screen->state_->audio().playAllPlayers();
      }(self));
    };
    showSynthSettingsDialog(state_->synthSettings, !state_->rawNotes().empty(), std::move(callbacks), this);
  };
  operations_[QStringLiteral("toggle_nudge")] = [this] {
    state_->update([&] { state_->showNudgeControls = !state_->showNudgeControls; });
  };
  operations_[QStringLiteral("scrub_toggle")] = [this] {
    state_->update([&] { state_->isScrubEnabled = !state_->isScrubEnabled; });
  };
  operations_[QStringLiteral("import_stem")] = [this] { launchDetached(state_->api().importIndividualStem(this)); };
  operations_[QStringLiteral("restore_stems")] = [this] { showRestoreStemsDialog(*state_, this); };
  operations_[QStringLiteral("show_color_key")] = [this] { timeline::showPitchColorKeyDialog(this); };
  operations_[QStringLiteral("logout")] = [this] { launchDetached(signOut()); };
  operations_[QStringLiteral("downloads")] = [this] { launchDetached(showAdvancedDownloadsDialog(this, *state_)); };
  operations_[QStringLiteral("export_stems")] = [this] { launchDetached(state_->api().exportStemsAsZip()); };
  operations_[QStringLiteral("reprocess")] = [this] { launchDetached(reprocessXrayWithConfirmation(this, *state_)); };
  operations_[QStringLiteral("show_scorecard")] = [this] { launchDetached(forensics::showScorecard(this, *state_)); };
  operations_[QStringLiteral("analyze_rhythm")] = [this] { launchDetached(state_->api().runRhythmAnalysis()); };
  operations_[QStringLiteral("show_dossier")] = [this] { launchDetached(forensics::showDossier(this, *state_)); };
  operations_[QStringLiteral("live_mode")] = [this] {
    state_->update([&] { state_->isLiveMode = !state_->isLiveMode; });
  };
  // Five entries (about, feedback, build info, account settings and account deletion) have no
  // operation yet and come out dimmed here. installPagesAndHelp() registers them and refreshes the
  // menu once more.
  refreshMenu();
}

// Creates the mixer button and the editing tools with their click handlers. Colours, symbols and
// enabled states are not set here; refresh() derives them from the state, so a new tool needs its
// part there as well.
QWidget* TonvikDAW::buildToolGroup() {
  auto* group = new QWidget(this);
  group->setObjectName(QStringLiteral("toolStrip"));
  auto* row = new QHBoxLayout(group);
  row->setContentsMargins(4, 0, 4, 0);
  studioMixerButton_ = toolButton(QStringLiteral("▤"), QStringLiteral("Studio Mixer"), group);
  row->addWidget(studioMixerButton_);
  auto* tools = new QWidget(group);
  tools->setObjectName(QStringLiteral("toolGroup"));
  tools->setStyleSheet(QStringLiteral("#toolGroup { background: #222; border-radius: 8px; }"));
  auto* toolRow = new QHBoxLayout(tools);
  toolRow->setContentsMargins(4, 2, 4, 2);
  cutButton_ = toolButton(QStringLiteral("✂"), QStringLiteral("Cut / Mute Region (Tap to delete cut)"), tools);
  dragModeButton_ = toolButton(QStringLiteral("↕"), QStringLiteral("Drag Pitch Mode"), tools);
  dragModeButton_->setPopupMode(QToolButton::InstantPopup);
  auto* dragMenu = new QMenu(dragModeButton_);
  const std::pair<const char*, DragMode> modes[] = {{"Normal (Off)", DragMode::off},
                                                    {"Semitone Drag", DragMode::semitone},
                                                    {"Micro-Tuning Drag", DragMode::microTuning}};
  for (const auto& [label, mode] : modes) {
    QAction* a = dragMenu->addAction(QString::fromLatin1(label));
    // The mode is copied into the lambda under a new name, since a structured binding cannot be
    // captured directly in C++17 and the loop variable does not last until the click.
    connect(a, &QAction::triggered, this, [this, m = mode] {
      // Choosing a drag mode leaves the cut tool as it is.
      state_->update([&] { state_->dragMode = m; });
    });
  }
  dragModeButton_->setMenu(dragMenu);
  previewButton_ = toolButton(QStringLiteral("♪"), QStringLiteral("Preview pitch/DSP edits"), tools);
  xrayButton_ = toolButton(QStringLiteral("☢"), QStringLiteral("Toggle X-Ray"), tools);
  dualButton_ = toolButton(QStringLiteral("◐"), QStringLiteral("Dual X-Ray Comparison"), tools);
  aiButton_ = toolButton(QStringLiteral("⚛"), QStringLiteral("Detect AI Synthetic Vocals (experimental)"), tools);
  for (QToolButton* b : {cutButton_, dragModeButton_, previewButton_, xrayButton_, dualButton_, aiButton_}) {
    toolRow->addWidget(b);
  }
  row->addWidget(tools);

  connect(studioMixerButton_, &QToolButton::clicked, this, [this] {
    if (width() > kDockedMixerMinWidthPx) {
      state_->update([&] { state_->isMixerDocked = !state_->isMixerDocked; });
    } else {
      showStudioMixer();
    }
  });
  connect(cutButton_, &QToolButton::clicked, this, [this] {
    state_->update([&] {
      state_->isCutMode = !state_->isCutMode;
      // Entering cut mode switches pitch dragging off. Leaving it does not bring the former drag
      // mode back, and the user has to choose that again from the menu.
      if (state_->isCutMode) state_->dragMode = DragMode::off;
    });
  });
  connect(previewButton_, &QToolButton::clicked, this,
          [this] { launchDetached(state_->api().renderStemEdits(state_->selectedStem)); });
  connect(xrayButton_, &QToolButton::clicked, this, [this] { launchDetached(state_->api().toggleXrayMode()); });
  connect(dualButton_, &QToolButton::clicked, this, [this] {
    // Two finished contours turn the button into a plain show and hide switch. A new comparison is
    // started only while at least one of them is empty.
    if (!state_->dualContourA.empty() && !state_->dualContourB.empty()) {
      state_->update([&] { state_->isDualContourActive = !state_->isDualContourActive; });
      return;
    }
    // A comparison needs two channels that are not drums. Vocals, bass and a drum stem count as 2
    // and start it; vocals and drums count as 1, and the click does nothing. refresh() makes the
    // same count for the button's colour.
    const auto takes = std::count_if(state_->channels.begin(), state_->channels.end(),
                                     [](const AudioChannel& c) { return !isDrumStem(c.stemKey); });
    if (takes > 1) launchDetached(forensics::runDualComparison(this, *state_));
  });
  connect(aiButton_, &QToolButton::clicked, this,
          [this] { launchDetached(forensics::runAiVocalInspection(this, *state_)); });
  return group;
}

QWidget* TonvikDAW::buildMeterBridge() {
  meterBridge_ = new QWidget(this);
  meterBridge_->setObjectName(QStringLiteral("meterBridge"));
  auto* row = new QHBoxLayout(meterBridge_);
  row->setContentsMargins(6, 0, 6, 0);
  stemChips_ = new mixer::MeterBridge(*state_, meterBridge_);
  row->addWidget(stemChips_, 1);
  synthChip_ = toolButton(QStringLiteral("Synth"), QStringLiteral("Hear the synth layer"), meterBridge_);
  synthChip_->setCheckable(true);
  row->addWidget(synthChip_);
  // clicked() is emitted after a checkable button has flipped, so the argument is the wanted new
  // state. It is not emitted by setChecked(), which lets refreshMeterBridge() correct the chip
  // without starting this operation again.
  connect(synthChip_, &QToolButton::clicked, this, [this](bool on) { launchDetached(setSynthLayer(on)); });
  return meterBridge_;
}

mixer::StudioMixerSheet* TonvikDAW::studioMixer() const { return studioSheet_; }

void TonvikDAW::showStudioMixer() {
  // At most one sheet is open at a time: while the pointer is set, a further call changes nothing.
  // refresh() redraws the sheet along with the rest of the screen.
  if (studioSheet_) return;
  studioSheet_ = new mixer::StudioMixerSheet(*state_, this);
}

QWidget* TonvikDAW::buildSideBar() {
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("Sidebar Marker & Loop Tools"));
  bar->setFixedWidth(100);
  auto* column = new QVBoxLayout(bar);
  column->setContentsMargins(2, 4, 2, 4);
  addMarkerButton_ = toolButton(QStringLiteral("⚑"), QStringLiteral("Add Marker"), bar);
  gotoMarkerButton_ = toolButton(QStringLiteral("⤳"), QStringLiteral("Go to Marker"), bar);
  gotoMarkerButton_->setPopupMode(QToolButton::InstantPopup);
  // The menu starts empty and is filled by fillOnOpen at the moment it opens. The handler sits on
  // the menu's triggered signal and not on single actions, so it survives each clearing and
  // refilling.
  gotoMarkerButton_->setMenu(new QMenu(gotoMarkerButton_));
  loopRegionButton_ = toolButton(QStringLiteral("⟲"), QStringLiteral("Set Loop Region"), bar);
  loopRegionButton_->setPopupMode(QToolButton::InstantPopup);
  loopRegionButton_->setMenu(new QMenu(loopRegionButton_));
  toggleLoopButton_ = toolButton(QStringLiteral("↻"), QStringLiteral("Toggle Loop Playback"), bar);
  auto* trimLeft = toolButton(QStringLiteral("⇤"), QStringLiteral("Set Mix Start (Trim Left)"), bar);
  auto* trimRight = toolButton(QStringLiteral("⇥"), QStringLiteral("Set Mix End (Trim Right)"), bar);
  auto* clearTrims = toolButton(QStringLiteral("⌧"), QStringLiteral("Clear Trims"), bar);
  undoButton_ = toolButton(QStringLiteral("↶"), QStringLiteral("Undo"), bar);
  redoButton_ = toolButton(QStringLiteral("↷"), QStringLiteral("Redo"), bar);
  auto* divider = new QFrame(bar);
  divider->setFrameShape(QFrame::HLine);
  for (QWidget* w :
       std::initializer_list<QWidget*>{addMarkerButton_, gotoMarkerButton_, loopRegionButton_, toggleLoopButton_,
                                       trimLeft, trimRight, clearTrims, divider, undoButton_, redoButton_}) {
    column->addWidget(w, 0, Qt::AlignHCenter);
  }
  column->addStretch();

  // Connects a menu to a function that lists its entries. On opening, the old actions are cleared
  // and new ones made from the current markers; each carries its value as data, which the
  // triggered handlers read back as a number for a jump or as text for a loop.
  auto fillOnOpen = [this](QMenu* menu, std::function<std::vector<TonvikDAWState::MarkerMenuEntry>()> entries) {
    connect(menu, &QMenu::aboutToShow, this, [menu, entries = std::move(entries)] {
      menu->clear();
      for (const auto& e : entries()) menu->addAction(e.label)->setData(e.value);
    });
  };
  fillOnOpen(gotoMarkerButton_->menu(), [this] { return state_->goToMarkerEntries(); });
  fillOnOpen(loopRegionButton_->menu(), [this] { return state_->loopRegionEntries(); });
  connect(addMarkerButton_, &QToolButton::clicked, this, [this] { state_->addMarkerAtCurrentPlayhead(); });
  connect(gotoMarkerButton_->menu(), &QMenu::triggered, this,
          [this](QAction* a) { state_->jumpToTimelinePosition(a->data().toDouble()); });
  connect(loopRegionButton_->menu(), &QMenu::triggered, this,
          [this](QAction* a) { state_->setLoopFromMenuValue(a->data().toString()); });
  connect(toggleLoopButton_, &QToolButton::clicked, this, [this] { state_->toggleLoopPlayback(); });
  connect(trimLeft, &QToolButton::clicked, this, [this] { state_->setMixStartAtPlayhead(); });
  connect(trimRight, &QToolButton::clicked, this, [this] { state_->setMixEndAtPlayhead(); });
  connect(clearTrims, &QToolButton::clicked, this, [this] { state_->clearTrims(); });
  connect(undoButton_, &QToolButton::clicked, this, [this] { state_->undo(); });
  connect(redoButton_, &QToolButton::clicked, this, [this] { state_->redo(); });
  return bar;
}

// ---- Menu and notices

void TonvikDAW::handleMenuSelection(const QString& value) {
  // Reached from the menu's actions and from the shortcuts. A key without an operation, or with an
  // empty one, is ignored; whether the entry is enabled is for the caller or the menu to decide.
  const auto it = operations_.find(value);
  if (it != operations_.end() && it->second) it->second();
}

void TonvikDAW::showSaveConfirmation(const QString& message, bool isPreview) {
  if (isPreview) {
    // The notice keeps this callback after the function has returned, so it holds a guarded
    // pointer: if the screen has gone by the time the action is chosen, nothing is played. The
    // ordinary notice has no action and a display time of its own.
    QPointer<TonvikDAW> self(this);
    notices_->showNotice(message, NoticeKind::preview, timings().previewNotice, [self] {
      if (self) launchDetached(self->state_->audio().playAllPlayers());
    });
  } else {
    notices_->showNotice(message, NoticeKind::workstation, timings().screenNotice);
  }
}

void TonvikDAW::refreshMenu() {
  const TonvikDAWState& s = *state_;
  // Most entries that load, save, analyse or export wait until the state is no longer busy.
  // Display switches, settings and account entries pass true and stay available during long work.
  const bool free = !s.isBusy();
  auto set = [this](const char* value, const QString& label, bool enabled) {
    // The action is used without a null test, so each key listed below must have been created in
    // buildMainMenu(). A new entry needs three things: its key there, a line here and an
    // operation.
    QAction* a = menuEntry(QString::fromLatin1(value));
    if (a->text() != label) a->setText(label);
    // An entry without its operation in this build stays dimmed.
    a->setEnabled(enabled && operations_.count(QString::fromLatin1(value)) > 0);
  };
  set("toggle_help_mode",
      s.isHelpMode ? QStringLiteral("Disable Inspection Mode")
                   : QStringLiteral("Enable Inspection Mode (Help Overlay)"),
      true);
  set("new_project", QStringLiteral("New Project (Clear Workspace)"), free);
  set("upload", QStringLiteral("Load New Audio"), free);
  set("load", QStringLiteral("Load Project"), free);
  set("save_as", QStringLiteral("Save Project As..."), s.hasSession && free);
  set("synth_settings", QStringLiteral("Synth Audio Settings"), true);
  set("toggle_nudge",
      s.showNudgeControls ? QStringLiteral("Hide Track Nudge Controls") : QStringLiteral("Show Track Nudge Controls"),
      true);
  set("scrub_toggle",
      s.isScrubEnabled ? QStringLiteral("Play from Selected Note") : QStringLiteral("Play Continuous (Scrub off)"),
      true);
  set("import_stem", QStringLiteral("Import Individual Track"), free);
  // The number appears in the label and also decides the state: two hidden channels give "Restore
  // Hidden Stems (2)", enabled when nothing is running, while none gives "(0)", dimmed.
  const int hidden = static_cast<int>(s.hiddenChannels.size());
  set("restore_stems", QStringLiteral("Restore Hidden Stems (%1)").arg(hidden), hidden > 0 && free);
  set("show_scorecard", QStringLiteral("Show Scorecard"), free);
  set("show_color_key", QStringLiteral("Pitch Color Key"), true);
  set("analyze_rhythm", QStringLiteral("Analyze Tempo/Grid (Experimental)"), free);
  set("show_dossier", QStringLiteral("Dossier Summary"), free);
  set("downloads", QStringLiteral("Advanced Downloads"), free);
  set("export_stems", QStringLiteral("Export Stems Archive"), free);
  set("about_info", QStringLiteral("About / FAQ"), true);
  set("feedback", QStringLiteral("Submit Bugs / Features"), true);
  set("live_mode", s.isLiveMode ? QStringLiteral("Disable Live Pedagogy") : QStringLiteral("Enable Live Pedagogy"),
      free);
  set("reprocess", QStringLiteral("Reprocess X-Ray"), free);
  set("build_info", QStringLiteral("Build Info"), true);
  set("account_settings", QStringLiteral("Manage Account"), true);
  set("logout", QStringLiteral("Log Out"), true);
  set("delete_account", QStringLiteral("Delete Account"), true);
}

// ---- Redraw

void TonvikDAW::refresh() {
  // Runs on every change of the state and on every resize, so it must be cheap and repeatable.
  // Most setters are reached only when a value really differs, and controls are brought into line
  // without their handlers writing back into the state.
  const TonvikDAWState& s = *state_;
  const bool busy = s.isBusy();

  refreshStatus();
  refreshMenu();
  liveMode_->setLive(s.isLiveMode);
  // isHidden() tells whether this widget itself was hidden, whereas isVisible() would also be
  // false while a parent is not shown. The menu button is put away in live mode and returns when
  // that ends.
  if (menuButton_->isHidden() != s.isLiveMode) menuButton_->setVisible(!s.isLiveMode);

  // Tool group
  tint(studioMixerButton_, width() > kDockedMixerMinWidthPx && s.isMixerDocked ? QColor(Qt::white) : QColor(0xFF9800));
  tint(cutButton_, s.isCutMode ? QColor(0xFF5252) : QColor(0xBBBBBB));
  tint(dragModeButton_, s.dragMode == DragMode::semitone      ? QColor(0xFF9800)
                        : s.dragMode == DragMode::microTuning ? QColor(0xFFEB3B)
                                                              : QColor(0x4CAF50));
  // Audio for a stem may come from any of three places: the generated stems, a buffer in memory or
  // a file path. One is enough. An empty selection never counts, and drum stems are then ruled out
  // for the X-ray but not for the AI check.
  const bool stemHasAudio = !s.selectedStem.isEmpty() &&
                            (s.generatedStems.contains(s.selectedStem) || s.stemAudioBuffers.contains(s.selectedStem) ||
                             s.stemFilePaths.contains(s.selectedStem));
  const bool xrayCapable = stemHasAudio && !isDrumStem(s.selectedStem);
  const bool dirty = s.dirtyStems.contains(s.selectedStem);
  const Json* selectedNotes = s.allStemsNotes.get(s.selectedStem);
  const bool hasNotes = selectedNotes && selectedNotes->is_array() && !selectedNotes->empty();
  // The preview needs notes and unsaved edits on the selected stem, and no other work in progress.
  // A stem without a notes entry yields a null pointer, which hasNotes treats like an empty list.
  setEnabledIfChanged(previewButton_, !busy && hasNotes && dirty);
  tint(previewButton_, dirty ? QColor(0xFF5252) : QColor(0x777777));
  setEnabledIfChanged(xrayButton_, !busy && xrayCapable);
  const QString xraySymbol = s.isXrayProcessing ? QStringLiteral("◌") : QStringLiteral("☢");
  if (xrayButton_->text() != xraySymbol) xrayButton_->setText(xraySymbol);
  // Three cases: grey if the stem cannot be shown, full amber while the mode is on, and the same
  // amber at about a quarter of its opacity (64 of 255) when it is available but off.
  tint(xrayButton_, !xrayCapable ? QColor(0x777777) : s.isXrayMode ? QColor(0xFFD740) : QColor(255, 215, 64, 64));
  int otherChannels = 0;
  for (const AudioChannel& c : s.channels) otherChannels += isDrumStem(c.stemKey) ? 0 : 1;
  const bool canCompare = !s.dualContourA.empty() && !s.dualContourB.empty();
  setEnabledIfChanged(dualButton_, !busy);
  tint(dualButton_, s.isDualContourActive               ? QColor(0x00E5FF)
                    : (canCompare || otherChannels > 1) ? QColor(0x6000E5FF)
                                                        : QColor(0x777777));
  setEnabledIfChanged(aiButton_, !busy && stemHasAudio);
  const QString aiSymbol = s.isAiInspecting ? QStringLiteral("◌") : QStringLiteral("⚛");
  if (aiButton_->text() != aiSymbol) aiButton_->setText(aiSymbol);
  tint(aiButton_, s.aiDetectionResult ? QColor(0x00E5FF) : QColor(0x6000E5FF));

  // Zoom, transport, history
  if (zoomXSlider_->value() != std::lround(s.zoomX)) {
    // Without the blocker a clamped value would flow back. If the zoom is 12, below the slider's
    // minimum of 20, a slider coming from 100 stops at 20 and would report it, and the handler
    // would overwrite the 12.
    const QSignalBlocker block(zoomXSlider_);
    zoomXSlider_->setValue(static_cast<int>(std::lround(s.zoomX)));
  }
  if (zoomYSlider_->value() != std::lround(s.zoomY)) {
    const QSignalBlocker block(zoomYSlider_);
    zoomYSlider_->setValue(static_cast<int>(std::lround(s.zoomY)));
  }
  setEnabledIfChanged(playButton_, !busy);
  const QString playSymbol = s.isPlaying ? QStringLiteral("⏸") : QStringLiteral("▶");
  if (playButton_->text() != playSymbol) playButton_->setText(playSymbol);
  setEnabledIfChanged(undoButton_, !s.undoStack.empty() && !busy);
  setEnabledIfChanged(redoButton_, !s.redoStack.empty() && !busy);
  tint(toggleLoopButton_, s.isLoopEnabled ? QColor(0x1DE9B6) : QColor(0x666666));
  refreshMarkerMenus();
  refreshMeterBridge();

  // Canvas or the on-demand placeholder
  const bool showCanvas =
      s.generatedStems.contains(s.selectedStem) || !s.originalMixBytes || !s.currentTaskId.has_value();
  // The placeholder appears only if three things hold together: the selected stem has not been
  // generated, the original mix is in memory and a task id is known. If one is missing, the canvas
  // is shown. The cast gives both branches of the conditional the same type.
  QWidget* page = showCanvas ? static_cast<QWidget*>(canvas_) : generatePage_;
  if (canvasArea_->currentWidget() != page) canvasArea_->setCurrentWidget(page);
  generateButton_->setVisible(!s.isProcessing && !s.selectedStem.isEmpty());
  generateButton_->setText(QStringLiteral("Generate & Analyze %1").arg(s.selectedStem.toUpper()));
  setEnabledIfChanged(generateButton_, !busy);
  dualLegend_->setVisible(s.isDualContourActive);
  if (s.isDualContourActive) {
    // The label is rich text, so the name is escaped first; a name containing "<" would otherwise
    // be read as markup.
    dualLabel1_->setText(QStringLiteral("<span style='color:#00E5FF'>■</span> %1").arg(s.dualLabel1.toHtmlEscaped()));
    dualLabel2_->setText(QStringLiteral("<span style='color:#FF007F'>■</span> %1").arg(s.dualLabel2.toHtmlEscaped()));
    dualLegend_->adjustSize();
    // The size must be settled before this line, as the position depends on it. On a canvas 600 px
    // high a legend of 90 px starts at 480, which leaves 30 px free below it.
    dualLegend_->move(20, canvas_->height() - 30 - dualLegend_->height());
  }

  ruler_->rebuild();
  minimap_->rebuild();
  // The docked flag stays set when the window becomes too narrow. A panel docked at 1000 px
  // disappears at 800 px and comes back by itself at 1000 px, without another click.
  const bool docked = width() > kDockedMixerMinWidthPx && s.isMixerDocked;
  if (dockedMixer_->isHidden() == docked) dockedMixer_->setVisible(docked);
  if (docked) dockedMixer_->refresh();
  if (studioSheet_) studioSheet_->refresh();
  updateTitle();
}

void TonvikDAW::refreshStatus() {
  const TonvikDAWState& s = *state_;
  // "Unknown File" is the stored name for having no file, and is shown as "No File Loaded" without
  // a stem. Otherwise the selected stem is added in capitals: song.wav with vocals becomes
  // "song.wav  [STEM: VOCALS]".
  QString file =
      s.originalFileName == QLatin1String("Unknown File") ? QStringLiteral("No File Loaded") : s.originalFileName;
  if (s.originalFileName != QLatin1String("Unknown File") && !s.selectedStem.isEmpty()) {
    file += QStringLiteral("  [STEM: %1]").arg(s.selectedStem.toUpper());
  }
  setTextIfChanged(statusFile_, file);
  setTextIfChanged(statusProject_, s.projectName != QLatin1String("Tonvik_Session")
                                       ? QStringLiteral(" [%1]").arg(s.projectName)
                                       : QString());
  QString message;
  // An empty colour also means that nothing is running, and hides the bar and the activity
  // indicator. Processing takes precedence over rendering and exporting, so when both are under
  // way its message and colour are shown.
  QString barColour;
  if (s.isProcessing) {
    message = s.statusMessage;
    barColour = QStringLiteral("#1DE9B6");
  } else if (s.isRenderingStem || s.isExporting || s.isRenderingSynth) {
    // Rendering and exporting share one display: the export message comes first, and the synth
    // message is used only when that is empty.
    message = s.exportStatusMessage.isEmpty() ? s.synthStatusMessage : s.exportStatusMessage;
    barColour = QStringLiteral("#FFC107");
  }
  statusProgress_->setVisible(!barColour.isEmpty());
  if (statusActivity_->isHidden() == !barColour.isEmpty()) statusActivity_->setVisible(!barColour.isEmpty());
  if (!barColour.isEmpty())
    statusActivity_->setAccent(QColor(barColour == QLatin1String("#1DE9B6") ? 0x64FFDA : 0xFFD740));
  if (!barColour.isEmpty()) {
    // The progress is clamped before scaling, so a value of 1.2 shows a full bar. 0.4567 is
    // rounded to 457 of 1000.
    statusProgress_->setValue(static_cast<int>(std::lround(std::clamp(s.processingProgress, 0.0, 1.0) * 1000)));
    const QString sheet = QStringLiteral(
                              "QProgressBar { background: #333; border: none; } QProgressBar::chunk { "
                              "background: %1; }")
                              .arg(barColour);
    if (statusProgress_->styleSheet() != sheet) statusProgress_->setStyleSheet(sheet);
  }
  setTextIfChanged(statusMessage_, message);
}

void TonvikDAW::refreshMarkerMenus() {
  // The menus' entries are made when a menu opens: a long list of marker
  // pairs is no cost to every redraw.
  const TonvikDAWState& s = *state_;
  if (gotoMarkerButton_->isHidden() == !s.markers.empty()) gotoMarkerButton_->setVisible(!s.markers.empty());
  // A loop region needs a start and an end, hence two markers, while a single one is enough to
  // jump to.
  if (loopRegionButton_->isHidden() == (s.markers.size() >= 2)) loopRegionButton_->setVisible(s.markers.size() >= 2);
}

void TonvikDAW::refreshMeterBridge() {
  TonvikDAWState& s = *state_;
  stemChips_->refresh();
  // The layer has to be both active and unmuted for the chip to light up, so muting the synth
  // channel elsewhere also switches the chip off at the next refresh.
  const bool synthOn = s.activeLayers.contains(kSynth) && !s.getChannelState(kSynth).isMuted;
  if (synthChip_->isChecked() != synthOn) synthChip_->setChecked(synthOn);
}

void TonvikDAW::updateTitle() {
  QWidget* top = window();
  if (!top) return;
  const TonvikDAWState& s = *state_;
  // A dot marks edits that have not been rendered: a project called Demo reads "Demo • — tonVIK"
  // while any stem is dirty, and "Demo — tonVIK" otherwise.
  const QString title =
      s.projectName + (s.dirtyStems.empty() ? QString() : QStringLiteral(" •")) + QStringLiteral(" — tonVIK");
  if (top->windowTitle() != title) top->setWindowTitle(title);
}

void TonvikDAW::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The launch layer belongs to no layout, so it has to be stretched by hand to go on covering the
  // screen.
  if (launchLayer_) launchLayer_->setGeometry(rect());
  const bool landscape = width() > height();
  // The orientation is unset at first, so the first resize always arranges the screen; afterwards
  // this happens only on a real turn. A square window counts as portrait, because the width must
  // be greater than the height.
  if (!orientation_ || *orientation_ != landscape) applyOrientation(landscape);
  // Caps the status line at 35 percent of the window, which is 420 px at a width of 1200, so a
  // long file name cannot push the other parts of the bar aside. Portrait lifts the cap, as the
  // line has a row to itself there.
  if (landscape) statusLine_->setMaximumWidth(static_cast<int>(0.35 * width()));
  refresh();
}

void TonvikDAW::applyOrientation(bool landscape) {
  orientation_ = landscape;
  if (QWidget* bar = findChild<QWidget*>(QStringLiteral("appBar"))) bar->setFixedHeight(landscape ? 40 : 56);
  logo_->setPixmap(QPixmap(QStringLiteral(":/assets/images/tonVIK_logo_transparent_crop.png"))
                       .scaledToHeight(landscape ? 22 : 30, Qt::SmoothTransformation));
  brandText_->setVisible(!landscape);
  if (landscape) {
    appBarRow_->insertWidget(appBarRow_->indexOf(menuButton_), statusLine_);
    portraitStatusBar_->hide();
    // A scroll area owns its widget, so the group is taken out before the strip receives it. On
    // the first call in landscape the scroll area is still empty, and the test skips this step.
    if (portraitToolBar_->widget() == toolGroup_) portraitToolBar_->takeWidget();
    toolStripRow_->insertWidget(0, toolGroup_);
    // Undoes the fixed height given in portrait; otherwise the group would keep the low height of
    // the scroll bar inside the taller strip.
    toolGroup_->setMinimumHeight(0);
    toolGroup_->setMaximumHeight(QWIDGETSIZE_MAX);
    toolSeparator_->show();
    portraitToolBar_->hide();
  } else {
    statusLine_->setMaximumWidth(QWIDGETSIZE_MAX);
    portraitStatusBar_->layout()->addWidget(statusLine_);
    portraitStatusBar_->show();
    toolStripRow_->removeWidget(toolGroup_);
    toolSeparator_->hide();
    // The scroll area does not resize its content, so the group needs a height and a computed size
    // of its own before it is handed over.
    toolGroup_->setFixedHeight(portraitToolBar_->height());
    toolGroup_->adjustSize();
    portraitToolBar_->setWidget(toolGroup_);
    // Moving a widget to another parent hides it, so it has to be shown again explicitly. The
    // status line is shown below for the same reason, in both orientations.
    toolGroup_->show();
    portraitToolBar_->show();
  }
  statusLine_->show();
  const int sideWidth = landscape ? 100 : 50;
  sideBar_->setFixedWidth(sideWidth);
  // Must follow the change of the side bar's width, since the margins are computed from it.
  alignTimeStrips();
}

void TonvikDAW::alignTimeStrips() {
  // Right of the roll: its vertical scroll bar, then the side bar.
  const int rightPx = canvas_->verticalBar()->sizeHint().width() + sideBar_->width();
  sideBarGap_->setFixedWidth(rightPx);
  minimapRow_->setContentsMargins(kZoomYSliderWidthPx + timeline::KeyColumnWidget::kWidthPx, 0, rightPx, 0);
}

// ---- Start-up

void TonvikDAW::initState() {
  TonvikDAWState& s = *state_;
  // 1. The state hears when the application goes to the background and back.
  s.startObservingLifecycle();
  // 2. The launch animation.
  startLaunchAnimation();
  // 3. The ruler scrolls with the canvas, in both directions, without echoing.
  auto follow = [this](ScrollController* from, ScrollController* to) {
    // Either controller may be absent, in which case that link is simply left out.
    if (!from || !to) return;
    connect(from, &ScrollController::offsetChanged, this, [to](double px) {
      // The two links form a circle, and this threshold ends it: the canvas moves the ruler, the
      // ruler reports its new offset, and the canvas is found to be there already. The tolerance
      // of 0.1 px keeps tiny rounding differences from starting another round.
      if (std::abs(to->offsetPx() - px) > 0.1) to->jumpTo(px);
    });
  };
  follow(s.timelineScroll.get(), s.rulerScroll.get());
  follow(s.rulerScroll.get(), s.timelineScroll.get());
  if (s.rulerScroll) {
    // The controller keeps a fractional offset, while Qt's scroll bar takes whole pixels, so the
    // offset is rounded for display only.
    connect(s.rulerScroll.get(), &ScrollController::offsetChanged, this,
            [this](double px) { rulerView_->horizontalScrollBar()->setValue(static_cast<int>(std::lround(px))); });
  }
  if (s.timelineScroll) {
    connect(s.timelineScroll.get(), &ScrollController::offsetChanged, minimap_,
            &timeline::MacroMinimapWidget::followView);
  }

  // 4. Every drum piece has its level for the meters from the start, and the
  // drum bus's level follows them.
  s.mixer().installDrumMeter();
  // 5. The last session comes back, without holding up the screen.
  launchDetached(s.persistence().restoreAutoSaveOnStartup());
}

// ---- Launch animation

void TonvikDAW::startLaunchAnimation() {
  // Covers the screen with a black layer and plays a looping clip on it. The steps that can fail
  // all leave the view empty with a text in error, so there is a single way out below, and
  // start-up goes on without the animation.
  auto* layer = new QWidget(this);
  layer->setObjectName(QStringLiteral("launchAnimation"));
  layer->setAutoFillBackground(true);
  QPalette black = layer->palette();
  black.setColor(QPalette::Window, Qt::black);
  layer->setPalette(black);
  layer->setGeometry(rect());
  launchLayer_ = layer;

  // The player reads a file: the clip is copied out of the program once.
  QString error;
  std::unique_ptr<platform::VideoView> view;
  auto* paths = appContext().platform<platform::StandardPaths>();
  auto* video = appContext().platform<platform::VideoPlayback>();
  if (!paths || !video) {
    error = QStringLiteral("no video player on this platform");
  } else {
    const QString clip = QDir(paths->temporaryDirectory()).filePath(QStringLiteral("tonvik_launch_anim.mp4"));
    QFile bundled(QStringLiteral(":/assets/launch_anim.mp4"));
    if (!bundled.open(QIODevice::ReadOnly)) {
      error = QStringLiteral("the launch clip is missing");
    } else {
      const QByteArray bytes = bundled.readAll();
      // The size decides whether a copy is needed. A missing file reports size 0 and is therefore
      // written, while an existing file of the same length is used as it is.
      Result<void> copied = QFileInfo(clip).size() == bytes.size() ? Result<void>{} : writeFileAtomically(clip, bytes);
      if (!copied) {
        error = copied.error();
      } else {
        view = video->createView(QUrl::fromLocalFile(clip), layer, &error);
      }
    }
  }
  if (!view) {
    std::fprintf(stderr, "%s\n", qPrintable(QStringLiteral("VIDEO PLAYER CRASH: %1").arg(error)));
    // On failure the layer is removed and the intro flag cleared at once, as no timer has been
    // started that would do so later.
    delete layer;
    state_->isIntroVisible = false;
    return;
  }
  auto* column = new QVBoxLayout(layer);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(view->widget());
  view->setLooping(true);
  view->play();
  // The state owns the view from here on, so the local variable must not be used after this line.
  // The view's widget, however, has become a child of the layer.
  state_->introVideo = std::move(view);
  layer->raise();
  layer->show();

  // Two timers run one after the other: the first waits for the visible time and starts the fade,
  // the second counts from the start of that fade and removes everything. Both have this screen as
  // context, so neither fires once it has been destroyed.
  QTimer::singleShot(timings().introVisible, this, [this] {
    state_->isIntroVisible = false;
    if (!launchLayer_) return;
    // The layer still covers the screen while it fades, so mouse events are passed through and the
    // controls below can be used already.
    launchLayer_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* fade = new QGraphicsOpacityEffect(launchLayer_);
    launchLayer_->setGraphicsEffect(fade);
    // The animation is a child of the layer and the effect belongs to it too. If the layer goes
    // early, both go with it, and an animation that finishes deletes itself.
    auto* animation = new QPropertyAnimation(fade, "opacity", launchLayer_);
    animation->setDuration(static_cast<int>(timings().introFade.count()));
    animation->setStartValue(1.0);
    animation->setEndValue(0.0);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    QTimer::singleShot(timings().introRelease, this, &TonvikDAW::endLaunchAnimation);
  });
}

void TonvikDAW::endLaunchAnimation() {
  if (state_->introVideo) state_->introVideo->pause();
  // The view is released before the layer. Deleting the layer first would destroy the view's
  // widget, its child, while the view still existed.
  state_->introVideo.reset();
  delete launchLayer_;
}

// ---- Pages and help

void TonvikDAW::openPage(QWidget* page) {
  // Only pages derived from PageScreen can ask to be closed; other widgets are accepted too, but
  // without this connection. deleteLater() lets the page finish handling the signal before it is
  // destroyed.
  if (auto* screen = qobject_cast<PageScreen*>(page))
    connect(screen, &PageScreen::closeRequested, page, &QObject::deleteLater);
  // A page never outlives the workstation it was opened from (a sign-out ends both).
  connect(this, &QObject::destroyed, page, &QObject::deleteLater);
  openedPage_ = page;
  // Inside an application frame the page goes on the frame's stack. The return matters: the code
  // below would otherwise take the page over as a child of this screen.
  if (AppFrame* frame = AppFrame::of(this)) {
    frame->pushPage(page);
    return;
  }
  // Outside a frame the page covers the workstation itself.
  page->setParent(this);
  page->setGeometry(rect());
  page->raise();
  page->show();
}

// Registers the operations that open pages or account dialogs and attaches the help topics. It
// runs once, after all the controls have been built, because the table below copies their
// pointers.
void TonvikDAW::installPagesAndHelp() {
  operations_[QStringLiteral("about_info")] = [this] {
    openPage(new AboutInfoScreen(QStringLiteral("about_me"), QStringLiteral("About tonVIK")));
  };
  operations_[QStringLiteral("feedback")] = [this] { openPage(new FeedbackScreen(client_)); };
  operations_[QStringLiteral("build_info")] = [this] { showAboutApp(this); };
  operations_[QStringLiteral("account_settings")] = [this] {
    auto* page = new AccountSettingsScreen(client_);
    // Signed out: nothing of the workstation stays above the gate's sign-in page.
    connect(page, &AccountSettingsScreen::signedOut, this, [this, page] {
      if (AppFrame* frame = AppFrame::of(this))
        frame->popToRoot();
      else
        page->deleteLater();
    });
    openPage(page);
  };
  operations_[QStringLiteral("delete_account")] = [this] {
    launchDetached(showDeleteAccountConfirmation(this, *state_));
  };
  new LongPressFilter(logo_, [this] {
    // A long press on the logo has no effect in inspection mode, without a client, or when the
    // current user's address is not that of an administrator.
    if (state_->isHelpMode || !client_ || !GodModeDashboard::isAdministrator(client_->currentUserEmail())) return;
    openPage(new GodModeDashboard(client_, state_->serviceBaseUrl));
  });
  refreshMenu();

  // Each documented control carries its topic.
  const std::pair<QWidget*, const char*> topics[] = {
      {logo_, "tonVIK Logo & Brand Bar"},
      {menuButton_, "Main Menu (App Controls)"},
      {findChild<QToolButton*>(QStringLiteral("Fit Timeline to Screen")), "Fit Timeline to Screen"},
      {minimap_, "Macro Minimap"},
      {playButton_, "Master Transport (Play / Pause)"},
      {rulerView_, "Timeline Ruler & Scrub Bar"},
      {zoomYSlider_, "Vertical Piano Keys (Pitch Scale)"},
      {canvas_, "Piano Roll Timeline Canvas"},
      {sideBar_, "Sidebar Marker & Loop Tools"},
      {meterBridge_, "Stem Meter Bridge & Selector"},
      {studioMixerButton_, "Studio Mixer Toggle"},
      {cutButton_, "Region Cut / Mute Tool"},
      {dragModeButton_, "Pitch Drag Mode Selector"},
      {previewButton_, "DSP Render Engine (Ear Icon)"},
      {xrayButton_, "X-Ray Micro-Contour Toggle"},
      {dualButton_, "Dual X-Ray Comparison"},
      {aiButton_, "AI Synthetic Voice Detector"}};
  // The menu button is the one exception: it keeps working in inspection mode because the entry
  // that ends the mode is in its menu. Clicks on the other listed controls open their help topic.
  // The titles are separate from the tooltips, as "Studio Mixer Toggle" and "Studio Mixer" show.
  for (const auto& [control, title] : topics)
    TonvikHelpTarget::attach(control, QString::fromUtf8(title), *state_,
                             control == menuButton_ ? TonvikHelpTarget::ClickInInspection::acts
                                                    : TonvikHelpTarget::ClickInInspection::opensHelp);
}

// ---- Operations of the screen itself

QCoro::Task<> TonvikDAW::setSynthLayer(bool on) {
  // The synth channel starts muted like the other guide layers; this switch
  // is its mute until the mixer shows the channel.
  QPointer<TonvikDAW> self(this);
  // The mute is set before the wait below, so the flag already has its new value while the
  // playback source is being switched.
  state_->getChannelState(kSynth).isMuted = !on;
  if (on) {
    co_await state_->audio().togglePlaybackSource();
    // The screen may have been closed during the wait, and the rest of the method uses its
    // members, so it ends here in that case.
    if (!self) co_return;
  } else {
    // Switching off needs no waiting: the layer is taken out within update(), and the volume steps
    // that both branches share follow directly.
    state_->update([&] { state_->activeLayers.remove(kSynth); });
  }
  if (state_->synthHandle) state_->audio().updateStemVolume(kSynth);
  state_->audio().refreshAllVolumes();
}

QCoro::Task<> TonvikDAW::signOut() {
  // Without a client there is no session to end, and the method finishes at once. After the wait
  // below only the local result is read, so no guard for a screen closed in the meantime is
  // needed.
  if (!client_) co_return;
  const auto result = co_await client_->signOut();
  // On success the gate replaces this screen; on failure it stays usable.
  if (!result) qWarning().noquote() << QStringLiteral("Sign-out failed: %1").arg(result.error().toString());
}

}  // namespace tonvik
