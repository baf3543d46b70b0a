/*
 * Lets controls explain themselves while help mode is on. A target is a child object of its
 * control: it records itself in a property there, filters the events of the control and its child
 * widgets, and follows the state's changed signal. With the mode off, input passes untouched. With
 * it on, the control is outlined, and a click, or a long press where clicks must still act, opens
 * a bottom sheet with the topic's text. Targets may be nested; each mouse event is handled by the
 * nearest one up the parent chain.
 */
#include "ui/help_target.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/timings.h"
#include "main/tonvik_daw_state_base.h"
#include "ui/timeline/palette.h"

namespace tonvik {

namespace {

// The one key under which the constructor stores the target, of() finds it and the destructor
// clears it.
const char* const kTargetProperty = "tonvikHelpTarget";

HelpTopic topic(const char* title, const char* description, const char* tapAction, const char* relatedState) {
  return {QString::fromUtf8(title), QString::fromUtf8(description), QString::fromUtf8(tapAction),
          QString::fromUtf8(relatedState)};
}

// Drawn over the control while inspection mode is on; never takes the pointer.
class HelpOutline : public QWidget {
 public:
  // As a child of the control it lies over the content and moves with it. watch() recognises it by
  // the object name, so the two must stay the same.
  explicit HelpOutline(QWidget* control) : QWidget(control) {
    setObjectName(QStringLiteral("helpOutline"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette::withOpacity(palette::kAmberAccent, 40), 1.5);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Half the 1.5 px pen lies outside the path, so an inset of 0.75 keeps the whole stroke within
    // the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 6, 6);
  }
};

}  // namespace

// Built on the first call and kept until the program ends, so references into it stay valid.
const std::vector<HelpTopic>& helpTopics() {
  static const std::vector<HelpTopic> topics = {
      topic("tonVIK Logo & Brand Bar", "Displays app branding and build profile.", "", ""),
      topic("Main Menu (App Controls)",
            "Central gateway for file I/O, project saves, AI tools, inspection modes, and settings.",
            "Opens the main drop-down menu listing all global DAW commands.",
            "Contains Save/Load commands, Pitch Key guides, Dossier reports, and Account options."),
      topic("Fit Timeline to Screen",
            "Recalculates Zoom X and Zoom Y to fit the entire song duration and pitch range inside the window.",
            "Instantly resets zoom levels and jumps scrollbars to origin (0,0).",
            "Adjusts Zoom X (horizontal) and Zoom Y (vertical) sliders automatically."),
      topic("Macro Minimap",
            "Birds-eye waveform heatmap of the full track showing viewbox frame, playhead, and marker flags.",
            "Tap or drag anywhere on the minimap to instantly jump the playhead to that timestamp.",
            "Reflects track volumes, muted regions, and active view boundaries in real-time."),
      topic("Master Transport (Play / Pause)",
            "Main playback controller for all unmuted stems, synths, and master mix tracks.",
            "Starts or pauses multi-track audio playback.",
            "Honors global trim boundaries, active solo states, and timeline loop settings."),
      topic("Timeline Ruler & Scrub Bar",
            "Displays time increments (mm:ss), loop region highlights, and marker flag locations.",
            "Tap or drag across the ruler to scrub the playhead smoothly across time.",
            "Contains marker handles, loop boundaries, and trim curtains."),
      topic("Vertical Piano Keys (Pitch Scale)",
            "Interactive MIDI key scale displaying note names and chromatic key layouts.",
            "Scroll vertically to reveal higher or lower pitch registers.",
            "Notes on the canvas align horizontally with their corresponding MIDI key."),
      topic("Piano Roll Timeline Canvas",
            "Primary workspace displaying extracted pitch blocks, drum blobs, X-Ray lines, and heatmaps.",
            "Tap a note in Normal mode to open Note Inspector; drag in Pitch Mode to retune.",
            "Colors indicate tuning accuracy: Teal (<=10c), Amber (11-25c), Red (>25c)."),
      topic("Sidebar Marker & Loop Tools",
            "Utility bar for dropping navigation flags, creating loop regions, setting trims, and undo/redo.",
            "Add marker at playhead, jump to marker, set loop bounds, trim song end/start, or step undo/redo.",
            "Markers are embedded into exported WAV files for external DAWs like Reaper or Audacity."),
      topic("DSP Plugin Rack",
            "Real-time audio processing slots. \n"
            "• Compressor: Tames dynamics with auto-makeup gain.\n"
            "• EQ: Low-pass filter to sweep out harsh highs.\n"
            "• Overdrive: Harmonic saturation and soft-clipping.\n"
            "• Reverb: Freeverb space generator.",
            "Tap the dropdown to select an effect. Tap the gear icon to adjust its parameters in real-time.",
            "These DSP effects are mathematically applied during playback and burned into Master Mix exports."),
      topic("Mute & Solo Controls", "Isolates or silences the specific track during playback.",
            "Tap the Speaker to Mute. Tap the Headphones to Solo (you can solo multiple tracks simultaneously).",
            "Muted tracks are completely excluded from the final master mix audio export."),
      topic("Volume & Pan Faders", "Controls the audio level and stereo field placement (Left/Right) of the track.",
            "Drag to adjust. Double-tap the slider to instantly snap it back to the default/center value.",
            "These levels directly affect the master VU meter and the final exported mix."),
      topic("Stem Meter Bridge & Selector",
            "Displays active stem chips, real-time LED VU meters, mute/solo states, and nudge controls.",
            "Tap a chip to set it as the active editable track on the piano roll. Long-press to hide track.",
            "Mute (Volume icon), Solo (Headphones icon), and Nudge (+/- 0.1s time-shift)."),
      topic("Studio Mixer Toggle",
            "Toggles between floating modal mixer (mobile) and docked bottom mixer (desktop/tablet).",
            "Opens or docks/undocks the multi-track studio mixing console.",
            "Controls track volumes, panning, mute/solo states, and real-time DSP plugin slots."),
      topic("Region Cut / Mute Tool",
            "Enables timeline slicing mode to isolate and silence unwanted noise, breaths, or flubbed notes.",
            "Toggles Cut Mode on/off. Dragging across the timeline silences the highlighted segment.",
            "Muted regions appear darkened on the timeline and Macro Minimap."),
      topic("Pitch Drag Mode Selector",
            "Configures timeline note movement behavior: Normal (Off), Semitone Drag, or Micro-Tuning Drag.",
            "Opens a selector menu to switch pitch quantization rules when dragging notes on the canvas.",
            "Normal allows inspector opening; Semitone locks to piano keys; Micro-Tuning allows free cent movement."),
      topic("DSP Render Engine (Ear Icon)", "Monitors pending pitch and time edits on the active track.",
            "Glows red when edits are pending. Tapping sends edits to the server to render updated audio.",
            "Dirty tracks light up this icon until rendered or saved."),
      topic("X-Ray Micro-Contour Toggle",
            "Generates and displays continuous, high-resolution pitch tracking curves across note blocks.",
            "Triggers or toggles the teal continuous pitch contour line for the active stem.",
            "Visualizes micro-vibrato, pitch drift, scoops, and human intonation variance."),
      topic("Dual X-Ray Comparison",
            "Cross-correlates phase and pitch contours between two different vocal or instrument takes.",
            "Opens the Dual-Take comparator modal to mathematically align Take A and Take B.",
            "Overlays Cyan (Take A) and Magenta (Take B) traces; highlights identical match regions in green."),
      topic("AI Synthetic Voice Detector",
            "Deep neural network scanner that checks stems or drum sub-mixes for AI synthesis hallmarks.",
            "Runs forensic analysis on the selected stem and opens the AI Forensics Report modal.",
            "Displays AI probability scores, flagged event timestamps, and timeline heatmaps."),
      topic("Drum Bus (VCA Master)", "A master control group for individual drum components (Kick, Snare, Hats, etc.).",
            "Tap the expand icon to reveal individual drum stems. Moving the master fader mathematically scales all "
            "sub-drums simultaneously.",
            "The master VU meter sums the acoustic energy of the entire kit to help you monitor headroom."),
  };
  return topics;
}

// Titles must match exactly, including case. An unknown one yields a topic with that title and
// empty texts, so the help still opens.
HelpTopic helpTopic(const QString& title) {
  for (const HelpTopic& t : helpTopics())
    if (t.title == title) return t;
  return {title, {}, {}, {}};
}

// ---- Target

TonvikHelpTarget::TonvikHelpTarget(QWidget* control, HelpTopic topic, const TonvikDAWStateBase& state)
    : QObject(control), control_(control), topic_(std::move(topic)), state_(state) {
  setObjectName(QStringLiteral("helpTarget"));
  // Stored as a plain QObject pointer; of() casts it back.
  control_->setProperty(kTargetProperty, QVariant::fromValue<QObject*>(this));
  longPress_.setSingleShot(true);
  connect(&longPress_, &QTimer::timeout, this, [this] {
    // The control saw the press; a release far outside lets a button go
    // without clicking, so the long press only opens the help.
    if (pressedWidget_) {
      const QPointF outside(-10000, -10000);
      QMouseEvent release(QEvent::MouseButtonRelease, outside, pressedWidget_->mapToGlobal(outside), Qt::LeftButton,
                          Qt::NoButton, Qt::NoModifier);
      QObject* target = pressedWidget_;
      pressedWidget_ = nullptr;
      // Makes eventFilter() pass this made-up release on to the control instead of handling it as
      // the user's own.
      sendingRelease_ = true;
      QCoreApplication::sendEvent(target, &release);
      sendingRelease_ = false;
      // The user's real release is still to come. The control has already had one, so the next is
      // held back.
      swallowRelease_ = true;
    }
    showHelpModal();
  });
  watch(control_);
  connect(&state_, &TonvikDAWStateBase::changed, this, &TonvikHelpTarget::syncMode);
  // The mode may already be on when the control is created, and no signal would report that.
  syncMode();
}

TonvikHelpTarget::~TonvikHelpTarget() {
  // The control may outlive its target while it is being destroyed; nothing
  // may find the target through it after this.
  if (control_) control_->setProperty(kTargetProperty, QVariant());
}

// The control owns the new target, so the result need not be kept. The title has to be one from
// helpTopics() to bring up any text.
TonvikHelpTarget* TonvikHelpTarget::attach(QWidget* control, const QString& topicTitle, const TonvikDAWStateBase& state,
                                           ClickInInspection click) {
  auto* target = new TonvikHelpTarget(control, helpTopic(topicTitle), state);
  target->clicksAct_ = click == ClickInInspection::acts;
  return target;
}

TonvikHelpTarget* TonvikHelpTarget::of(QWidget* widget) {
  // The nearest target wins, so a part inside a larger control can have its own topic. Clearing
  // the property with an empty variant removes it, and the search then goes on to the outer
  // target.
  for (QWidget* w = widget; w; w = w->parentWidget()) {
    const QVariant v = w->property(kTargetProperty);
    if (v.isValid()) return qobject_cast<TonvikHelpTarget*>(v.value<QObject*>());
  }
  return nullptr;
}

bool TonvikHelpTarget::isOutlined() const { return outline_ && outline_->isVisible(); }

void TonvikHelpTarget::watch(QWidget* widget) {
  // Outlines (this target's and those of targets inside the control) take no pointer.
  if (widget->objectName() == QLatin1String("helpOutline")) return;
  // Installing the same filter again only moves it to the front of the list, so a widget watched
  // twice does not report its events twice.
  widget->installEventFilter(this);
  // Goes down into parts that have targets of their own as well; ownsEventsOf() later leaves their
  // events to those. Child windows such as dialogs and menus are left out.
  for (QObject* child : widget->children())
    if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow()) watch(w);
}

bool TonvikHelpTarget::ownsEventsOf(QObject* watched) const {
  auto* w = qobject_cast<QWidget*>(watched);
  return w && of(w) == this;
}

void TonvikHelpTarget::syncMode() {
  // The signal also fires for other changes of the state. Returning early keeps them from
  // cancelling a press that is under way.
  if (state_.isHelpMode == helpMode_) return;
  helpMode_ = state_.isHelpMode;
  // A press begun in the old mode must not open the help in the new one.
  longPress_.stop();
  pressedWidget_ = nullptr;
  if (helpMode_) {
    // Created at the first use and only hidden afterwards, so it can be shown again each time the
    // mode returns.
    if (!outline_) outline_ = new HelpOutline(control_);
    outline_->setGeometry(control_->rect());
    outline_->raise();
    outline_->show();
  } else if (outline_) {
    outline_->hide();
  }
}

bool TonvikHelpTarget::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    // The new child may still be under construction at this point, so watching it is queued until
    // control returns to the event loop. The guarded pointer covers a child that is gone by then.
    case QEvent::ChildAdded:
      // Controls that build their parts later (chips, strips) are covered as they come.
      if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child()); w && !w->isWindow())
        QMetaObject::invokeMethod(
            this,
            [this, child = QPointer<QWidget>(w)] {
              if (child) watch(child);
            },
            Qt::QueuedConnection);
      // A new sibling is stacked on top, so the outline has to be brought back above it.
      if (outline_ && outline_->isVisible()) QMetaObject::invokeMethod(outline_, &QWidget::raise, Qt::QueuedConnection);
      break;
    case QEvent::Resize:
      if (watched == control_ && outline_) outline_->setGeometry(control_->rect());
      break;
    default: break;
  }
  // The bookkeeping above runs in both modes, so parts added or resized while help is off are
  // covered when it comes on. From here on only input in help mode is dealt with.
  if (!helpMode_ || sendingRelease_ || !ownsEventsOf(watched)) return QObject::eventFilter(watched, event);

  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // With a pointer, a click is the way to ask: it opens the help and the
      // control does nothing (its release goes too). Only a control whose
      // click must still act (the menu that turns the mode off) waits for a
      // long press.
      if (mouse->button() == Qt::RightButton || (mouse->button() == Qt::LeftButton && !clicksAct_)) {
        // The second press of a double click arrives as MouseButtonDblClick. It is consumed like
        // the first but opens no second sheet.
        if (event->type() == QEvent::MouseButtonPress) showHelpModal();
        // Only a left release needs remembering; right releases are always consumed below.
        swallowRelease_ = mouse->button() == Qt::LeftButton;
        return true;
      }
      if (mouse->button() == Qt::LeftButton) {
        // The cast is valid because ownsEventsOf() has already established that the object is a
        // widget. The press itself goes on to the control, and the timer decides whether it
        // becomes a long press.
        pressedWidget_ = static_cast<QWidget*>(watched);
        pressStartGlobal_ = mouse->globalPosition().toPoint();
        swallowRelease_ = false;
        longPress_.start(timings().longPress);
      }
      break;
    }
    case QEvent::MouseMove: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // Small tremors are tolerated: 4 px each way adds up to 8 and keeps the timer, 5 and 4 make
      // 9 and stop it. The gesture then continues as the control's own drag, and its release is
      // delivered.
      if (longPress_.isActive() && (mouse->globalPosition().toPoint() - pressStartGlobal_).manhattanLength() > 8) {
        longPress_.stop();
        pressedWidget_ = nullptr;
      }
      break;
    }
    case QEvent::MouseButtonRelease: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::RightButton) return true;
      longPress_.stop();
      pressedWidget_ = nullptr;
      // Consumes exactly one release, the one belonging to a press that opened the help.
      if (swallowRelease_) {
        swallowRelease_ = false;
        return true;
      }
      break;
    }
    // A right press has already opened the help, so the control's own context menu is held back.
    case QEvent::ContextMenu: return true;
    default: break;
  }
  return QObject::eventFilter(watched, event);
}

QWidget* TonvikHelpTarget::showHelpModal() {
  // The sheet is parented to the top-level window, because the control is usually far too small to
  // contain it.
  QWidget* host = control_->window();
  return new HelpSheet(topic_, host);
}

// Static, so HelpSheet can use it without a target. An empty text still gets its heading, as in
// the brand bar topic, which has no tap action.
QWidget* TonvikHelpTarget::infoSection(const QString& heading, const QString& text, const QColor& colour,
                                       QWidget* parent) {
  auto* section = new QWidget(parent);
  section->setObjectName(heading);
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 6, 0, 6);
  column->setSpacing(4);
  auto* title = new QLabel(heading, section);
  title->setObjectName(QStringLiteral("heading"));
  title->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; font-weight: bold;").arg(colour.name()));
  auto* body = new QLabel(text, section);
  body->setObjectName(QStringLiteral("text"));
  body->setWordWrap(true);
  // Plain text shows characters such as the "<" in "(<=10c)" literally and keeps the line breaks
  // of the longer topics.
  body->setTextFormat(Qt::PlainText);
  body->setStyleSheet(QStringLiteral("color: #DDD; font-size: 13px;"));
  column->addWidget(title);
  column->addWidget(body);
  return section;
}

// ---- Sheet

HelpSheet::HelpSheet(const HelpTopic& topic, QWidget* host) : BottomSheet(host), panel_(new QWidget(this)) {
  setObjectName(QStringLiteral("helpSheet"));
  // The rule names the sheet by its id, so the dimming does not spread to the panel and labels
  // inside it.
  setStyleSheet(QStringLiteral("#helpSheet { background: rgba(0,0,0,90); }"));
  setAttribute(Qt::WA_StyledBackground);

  panel_->setObjectName(QStringLiteral("helpPanel"));
  panel_->setAttribute(Qt::WA_StyledBackground);
  panel_->setStyleSheet(
      QStringLiteral("#helpPanel { background: #1E1E1E; border-top-left-radius: 16px; "
                     "border-top-right-radius: 16px; }"));
  auto* column = new QVBoxLayout(panel_);
  column->setContentsMargins(20, 14, 20, 20);
  auto* header = new QHBoxLayout;
  auto* icon = new QLabel(QStringLiteral("?"), panel_);
  icon->setStyleSheet(
      QStringLiteral("color: %1; font-size: 18px; font-weight: bold;").arg(palette::kAmberAccent.name()));
  auto* title = new QLabel(topic.title.toUpper(), panel_);
  title->setObjectName(QStringLiteral("helpTitle"));
  title->setTextFormat(Qt::PlainText);
  title->setStyleSheet(QStringLiteral("color: white; font-size: 15px; font-weight: bold;"));
  auto* close = new QToolButton(panel_);
  close->setObjectName(QStringLiteral("helpClose"));
  close->setText(QStringLiteral("✕"));
  close->setToolTip(QStringLiteral("Close"));
  close->setAutoRaise(true);
  header->addWidget(icon);
  header->addWidget(title, 1);
  header->addWidget(close);
  column->addLayout(header);
  auto* divider = new QFrame(panel_);
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: #333;"));
  column->addWidget(divider);
  column->addWidget(TonvikHelpTarget::infoSection(QStringLiteral("WHAT IT SHOWS / DOES"), topic.description,
                                                  palette::kTealAccent, panel_));
  column->addWidget(
      TonvikHelpTarget::infoSection(QStringLiteral("TAP ACTION"), topic.tapAction, palette::kAmberAccent, panel_));
  column->addWidget(TonvikHelpTarget::infoSection(QStringLiteral("RELATED UI & STATE"), topic.relatedState,
                                                  palette::kLightBlueAccent, panel_));
  // Takes up the spare height when the panel is taller than its content, so the sections stay
  // together at the top.
  column->addStretch();
  connect(close, &QToolButton::clicked, this, &BottomSheet::close);
  // Comes last because panelGeometry() relies on the panel's size hint, which is only right once
  // the content is in place.
  open(panel_);
}

QRect HelpSheet::panelGeometry() const {
  const QWidget* host = parentWidget();
  // In an 800 px host a hint of 220 is raised to 300 and one of 450 is kept; a 250 px host limits
  // the panel to 250, so it never starts above the top edge.
  const int h = std::min(host->height(), std::max(panel_->sizeHint().height(), 300));
  return {0, host->height() - h, host->width(), h};
}

}  // namespace tonvik
