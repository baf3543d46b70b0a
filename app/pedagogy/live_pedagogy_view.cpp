/*
 * Feeds microphone audio to a pitch analyzer, redraws the trace after each analysed frame, and
 * swaps this live view in and out of a screen's body. Chunks reach processChunk from the
 * recorder's callback; the analyzer calls back once a frame is done, and redraw then hands the
 * canvas a history snapshot with the target bars that fall in it. framesAnalysed_ is the shared
 * clock: switching the target melody on pins a song time to its current value, and visibleTargets
 * maps notes to history entries from that pair. capturing_ is true only between a successful start
 * and stopCapture, and it decides who owns the header label. LiveModeSwitch creates and discards
 * the view, so going live starts capture and leaving ends it.
 */
#include "pedagogy/live_pedagogy_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/app_context.h"
#include "core/timings.h"
#include "models/note_record.h"
#include "platform/interfaces.h"
#include "screens/notice_bar.h"
#include "ui/timeline/palette.h"

namespace tonvik::pedagogy {

namespace {

// Seconds of audio in one analysed frame, and so the time between neighbouring history entries; it
// converts between song time and entry positions.
constexpr double kFrameSec = static_cast<double>(LiveAnalyzer::kFrameSizeSamples) / LiveAnalyzer::kSampleRateHz;

QToolButton* headerButton(const QString& text, const QString& tooltip, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(text);
  b->setToolTip(tooltip);
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace

LivePedagogyView::LivePedagogyView(std::function<void()> exitAction, TargetMelodySource targetMelody, QWidget* parent)
    : QWidget(parent), exitAction_(std::move(exitAction)), targetSource_(std::move(targetMelody)) {
  setObjectName(QStringLiteral("livePedagogyView"));
  // Without this the widget would not paint the palette's Window colour set below.
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, palette::kRollBackground);
  setPalette(pal);

  auto* header = new QWidget(this);
  header->setObjectName(QStringLiteral("liveHeader"));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(8, 4, 12, 4);
  exitButton_ = headerButton(QStringLiteral("←"), QStringLiteral("Exit Live Mode"), header);
  exitButton_->setStyleSheet(
      QStringLiteral("QToolButton { color: white; font-size: 20px; background: transparent; border: none; }"));
  auto* title = new QLabel(QStringLiteral("LIVE INTONATION TRACKER"), header);
  title->setObjectName(QStringLiteral("liveTitle"));
  title->setStyleSheet(
      QStringLiteral("color: %1; font-weight: bold; letter-spacing: 2px;").arg(palette::kRedAccent.name()));
  targetMelodyButton_ =
      headerButton(QStringLiteral("Target Melody"), QStringLiteral("Sing against the selected stem's notes"), header);
  targetMelodyButton_->setCheckable(true);
  targetMelodyButton_->setStyleSheet(
      QStringLiteral(
          "QToolButton { color: #AAAAAA; background: transparent; border: 1px solid #555; border-radius: 4px;"
          " padding: 2px 8px; } QToolButton:checked { color: %1; border-color: %1; }")
          .arg(palette::kLightBlueAccent.name()));
  targetLabel_ = new QLabel(QStringLiteral("Listening..."), header);
  targetLabel_->setObjectName(QStringLiteral("liveTarget"));
  targetLabel_->setStyleSheet(QStringLiteral("color: white; font-size: 24px; font-weight: bold;"));
  row->addWidget(exitButton_);
  row->addWidget(title);
  row->addStretch(1);
  deviceLabel_ = new QLabel(header);
  deviceLabel_->setObjectName(QStringLiteral("liveDevice"));
  deviceLabel_->setStyleSheet(QStringLiteral("color: #AAAAAA;"));
  row->addWidget(deviceLabel_);
  row->addSpacing(12);
  row->addWidget(targetMelodyButton_);
  row->addSpacing(12);
  row->addWidget(targetLabel_);

  canvas_ = new LiveScrollingCanvas(LiveAnalyzer::kMaxHistory, this);
  notices_ = new NoticeBar(this);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(header);
  column->addWidget(canvas_, 1);
  column->addWidget(notices_);

  connect(exitButton_, &QToolButton::clicked, this, [this] {
    if (exitAction_) exitAction_();
  });
  // The toggled signal also fires on programmatic changes, which is why setTargetMelody blocks it
  // when it unchecks the button itself.
  connect(targetMelodyButton_, &QToolButton::toggled, this, [this](bool on) { setTargetMelody(on); });

  // Must stay last: a failed start writes to the labels and the notice bar, which have to exist by
  // then.
  startLiveTracking();
}

LivePedagogyView::~LivePedagogyView() { stopCapture(); }

// May be called repeatedly: the recorder is stopped only if this view's own start succeeded, and
// clearing the flag makes later calls do nothing. LiveModeSwitch calls it before the destructor
// does.
void LivePedagogyView::stopCapture() {
  if (recorder_ && capturing_) recorder_->stop();
  capturing_ = false;
}

void LivePedagogyView::startLiveTracking() {
  recorder_ = appContext().platform<platform::MicrophoneRecorder>();
  if (!recorder_) {
    reportNoMicrophone({platform::RecordFailure::Kind::noDevice, QStringLiteral("no capture plug-in")});
    return;
  }
  platform::RecordConfig config;
  config.sampleRate = LiveAnalyzer::kSampleRateHz;
  config.channels = 1;
  // The recorder keeps the callback, so it holds a guarded pointer that turns null when the view
  // is destroyed, not a bare this.
  QPointer<LivePedagogyView> self(this);
  const std::optional<platform::RecordFailure> failure = recorder_->start(config, [self](const QByteArray& chunk) {
    if (self) self->processChunk(chunk);
  });
  if (failure) {
    reportNoMicrophone(*failure);
    return;
  }
  capturing_ = true;
  const QString device = recorder_->deviceName();
  deviceLabel_->setText(QStringLiteral("Input: %1").arg(device));
  deviceLabel_->setToolTip(QStringLiteral("The live coach listens to %1").arg(device));
  qInfo().noquote() << QStringLiteral("Live coach listening to %1").arg(device);
}

// A missing device gets fixed advice, with the technical text going to the log only; other
// failures show their text to the user. capturing_ is still false here, so later redraws leave the
// label set below alone.
void LivePedagogyView::reportNoMicrophone(const platform::RecordFailure& failure) {
  const bool none = failure.kind == platform::RecordFailure::Kind::noDevice;
  const QString notice = none ? QStringLiteral(
                                    "No microphone found. Connect one, or choose an input in the system's sound "
                                    "settings, then open the live coach again.")
                              : QStringLiteral("The microphone could not be opened: %1").arg(failure.text);
  qInfo().noquote() << (none ? QStringLiteral("No microphone found (%1)").arg(failure.text) : notice);
  targetLabel_->setText(none ? QStringLiteral("No microphone") : QStringLiteral("Microphone unavailable"));
  deviceLabel_->clear();
  notices_->showNotice(notice, NoticeKind::alert, timings().liveMicrophoneNotice);
}

void LivePedagogyView::processChunk(const QByteArray& pcm16le) {
  QPointer<LivePedagogyView> self(this);
  // The count goes up before redraw so that the newest history entry is frame framesAnalysed_ − 1,
  // as visibleTargets assumes. The result tells the analyzer whether the view still exists;
  // analyzer_ is a member and goes with it.
  analyzer_.processChunk(pcm16le, [self] {
    if (!self) return false;
    ++self->framesAnalysed_;
    self->redraw();
    return !self.isNull();
  });
}

// Dropping the old notes first means each switch-on takes fresh notes and a fresh anchor. Null or
// empty notes leave the melody off, and the button is put back to match.
void LivePedagogyView::setTargetMelody(bool on) {
  targetNotes_.reset();
  if (on && targetSource_.notes) {
    timeline::DisplayNotesPtr notes = targetSource_.notes();
    if (notes && !notes->notes.empty()) {
      targetNotes_ = std::move(notes);
      targetStartSec_ = targetSource_.startSec ? targetSource_.startSec() : 0.0;
      targetStartFrame_ = framesAnalysed_;
    }
  }
  if (on && !targetNotes_) {
    // Unchecking would otherwise emit toggled and re-enter this method with false.
    const QSignalBlocker block(targetMelodyButton_);
    targetMelodyButton_->setChecked(false);
    notices_->showNotice(QStringLiteral("Select a stem with notes to sing against."), NoticeKind::plain,
                         timings().screenNotice);
  }
  redraw();
}

std::shared_ptr<const std::vector<TargetBar>> LivePedagogyView::visibleTargets() const {
  if (!targetNotes_) return nullptr;
  // Entry k of the history is frame framesAnalysed_ − size + k; the melody's
  // time runs from targetStartSec_ at frame targetStartFrame_.
  const auto size = static_cast<long long>(pitchHistory().size());
  // With 500 frames analysed and 150 entries held, entry 0 is frame 350; a melody started at frame
  // 400 then begins at entry 50.
  const long long firstFrame = framesAnalysed_ - size;
  auto entryOf = [&](double songSec) {
    return static_cast<double>(targetStartFrame_ - firstFrame) + (songSec - targetStartSec_) / kFrameSec;
  };
  // The inverse of entryOf at entry 0. In the example above it lies 50 frames before the melody's
  // start time.
  const double visibleFromSec = targetStartSec_ + static_cast<double>(firstFrame - targetStartFrame_) * kFrameSec;
  // Spans the full history width, not just the entries held, so upcoming notes show ahead of a
  // trace that is still filling.
  const double visibleToSec = visibleFromSec + LiveAnalyzer::kMaxHistory * kFrameSec;
  auto bars = std::make_shared<std::vector<TargetBar>>();
  const auto [first, last] = targetNotes_->indicesAround(visibleFromSec, visibleToSec);
  for (int i = first; i < last; ++i) {
    const timeline::DisplayNote& n = targetNotes_->notes[static_cast<std::size_t>(i)];
    if (n.isHidden() || n.kind != timeline::NoteKind::pitched) continue;
    // Cuts the bar at the left edge and at the melody's start. With the start at entry 50, a note
    // from entry 40 begins at 50; once the start has scrolled to −20, the limit is 0.
    const double from = std::max(entryOf(n.startSec), std::max(0.0, entryOf(targetStartSec_)));
    const double to = std::min(entryOf(n.drawnEndSec()), static_cast<double>(LiveAnalyzer::kMaxHistory));
    if (to <= from) continue;
    bars->push_back({from, to, n.displayMidi});
  }
  return bars;
}

void LivePedagogyView::redraw() {
  const PitchHistory& history = analyzer_.pitchHistory();
  // The canvas gets its own copy, so the analyzer can go on changing its history without affecting
  // what is drawn.
  canvas_->setHistory(std::make_shared<const PitchHistory>(history), visibleTargets());
  const std::optional<int> lit = litKeyOf(history);
  if (!capturing_) return;  // the label says why nothing is heard
  const QString label =
      lit ? QStringLiteral("Target: %1").arg(timeline::midiNoteName(*lit)) : QStringLiteral("Listening...");
  if (targetLabel_->text() != label) targetLabel_->setText(label);
}

LiveModeSwitch::LiveModeSwitch(QBoxLayout* body, QWidget* above, QWidget* below, std::function<void()> exitAction,
                               TargetMelodySource targetMelody, QWidget* screen)
    : QObject(screen),
      body_(body),
      workBody_(new QWidget(screen)),
      exitAction_(std::move(exitAction)),
      targetMelody_(std::move(targetMelody)) {
  workBody_->setObjectName(QStringLiteral("workstationBody"));
  auto* work = new QVBoxLayout(workBody_);
  work->setContentsMargins(0, 0, 0, 0);
  work->setSpacing(0);
  const int from = body->indexOf(above) + 1;
  int to = body->indexOf(below);
  int bodyStretch = 0;
  // Taking an item shifts the rest down, so the index stays at from while to counts down. With
  // above at 0 and below at 3, two items are taken, both at index 1.
  for (; to > from; --to) {
    // Read before takeAt, which removes the stretch along with the item.
    const int stretch = body->stretch(from);
    bodyStretch = std::max(bodyStretch, stretch);
    QLayoutItem* item = body->takeAt(from);
    if (QWidget* w = item->widget()) {
      // The item only wraps the widget; deleting it leaves the widget alive, and addWidget makes a
      // new one.
      delete item;
      work->addWidget(w, stretch);
    } else if (QLayout* l = item->layout()) {
      // addLayout accepts only a layout that has no parent.
      l->setParent(nullptr);
      work->addLayout(l, stretch);  // re-parents the layout's widgets to the container
    } else {
      work->addItem(item);
    }
  }
  // A stretch of at least 1 lets the container fill the body even if nothing moved had a stretch.
  body->insertWidget(from, workBody_, std::max(bodyStretch, 1));
}

void LiveModeSwitch::setLive(bool on) {
  // view_ is itself the live state, so asking for the current mode changes nothing.
  if (on == !view_.isNull()) return;
  if (on) {
    view_ = new LivePedagogyView(exitAction_, targetMelody_, workBody_->parentWidget());
    body_->insertWidget(body_->indexOf(workBody_), view_, 1);
    workBody_->hide();
  } else {
    // The exit button may be what asked: the view goes once its click is over.
    view_->stopCapture();
    view_->hide();
    body_->removeWidget(view_);
    view_->deleteLater();
    // Deletion is deferred, so the pointer is cleared by hand; otherwise going live again before
    // it happened would be ignored.
    view_ = nullptr;
    workBody_->show();
  }
}

}  // namespace tonvik::pedagogy
