/*
 * Shows a scrollable, zoomable note timeline and turns mouse gestures into note edits, cut
 * regions, scrolling and seeking. A change in the shared state runs rebuild, which derives new
 * painters and notes from it; offset and playhead signals take a shorter path that moves the bars
 * and repaints. The key column and the roll hold a reference to the canvas and read its notes,
 * painters and active note when they paint. The roll draws from a cached image larger than the
 * view, renewed when it is invalidated or no longer covers the view. Mouse events in the roll
 * reach the canvas as tap, pan and scroll calls.
 */
#include "ui/timeline/timeline_canvas.h"

#include <QDebug>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "core/async.h"
#include "core/timings.h"
#include "core/units.h"
#include "main/tonvik_daw_state.h"
#include "ui/flat_scroll_bar.h"
#include "ui/timeline/note_editor_sheet.h"
#include "ui/timeline/paint_support.h"
#include "ui/timeline/palette.h"

namespace tonvik::timeline {

namespace {

// A press becomes a drag once the pointer moved this far: a mouse is precise.
constexpr double kPanSlopPx = 2.0;
// In cents, either way; a hundred of them make one semitone, the height of one row.
constexpr double kMaxCentsShift = 100.0;

// Names a mode for the log. The switch has no default, so a compiler can warn when a mode is
// added; the empty result is for a value outside the enum.
QString dragModeName(DragMode mode) {
  switch (mode) {
    case DragMode::off: return QStringLiteral("DragMode.off");
    case DragMode::semitone: return QStringLiteral("DragMode.semitone");
    case DragMode::microTuning: return QStringLiteral("DragMode.microTuning");
  }
  return {};
}

// Device-pixel aligned value, so that cached pictures are blitted 1:1 at any
// device-pixel ratio, fractional ones included.
double snapToDevice(double logicalPx, double dpr) { return std::round(logicalPx * dpr) / dpr; }

// A whole number of milliseconds per screen refresh: 60 Hz gives 16.67 and so 17, 144 Hz gives 7.
// With no screen or an implausible rate it assumes 60 Hz. The floor of 1 matters because a QTimer
// with interval 0 fires whenever the event loop is idle.
int frameIntervalMs() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double hz = screen && screen->refreshRate() > 1.0 ? screen->refreshRate() : 60.0;
  return std::max(1, static_cast<int>(std::lround(1000.0 / hz)));
}

}  // namespace

// ---- Key column

KeyColumnWidget::KeyColumnWidget(TimelineCanvasWidget& canvas) : QWidget(&canvas), canvas_(canvas) {
  // Qt doesn't clear the background for such a widget, so paintEvent has to cover the whole region
  // itself; paintKeyColumn does so with its background fill.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setObjectName(QStringLiteral("timelineKeyColumn"));
}

// Works out which keys should be lit now and picks the cheapest repaint: none, the changed rows,
// or the whole column. lit_, lastOffset_ and last_ describe what paintEvent draws and have to be
// replaced together.
void KeyColumnWidget::refresh() {
  const TonvikDAWState& s = canvas_.state_;
  const bool drums = s.selectedStem == QLatin1String("drums");
  std::map<int, TuningClass> lit;
  if (!drums && canvas_.notes_) lit = litKeys(*canvas_.notes_, canvas_.playhead_.value(), canvas_.activeNoteIndex_);
  const double offset = s.pitchScroll ? s.pitchScroll->offsetPx() : 0.0;
  const PitchRange r = canvas_.range_;
  // With the rest as it was, only the light of some keys changed (a playhead
  // step): only their rows are repainted.
  const bool onlyLight = offset == lastOffset_ && last_.notes == canvas_.notes_ && last_.zoomY == s.zoomY &&
                         last_.minMidi == r.minMidi && last_.maxMidi == r.maxMidi && last_.isDrums == drums &&
                         last_.activeNoteIndex == canvas_.activeNoteIndex_;
  // The usual case during playback, where the playhead moves within the same notes. The snapshot
  // isn't renewed, so last_ can hold an older playhead time.
  if (onlyLight && lit == lit_) return;
  const PianoKeysPainter next{
      r.minMidi, r.maxMidi, s.zoomY, drums, canvas_.playhead_.value(), canvas_.notes_, canvas_.activeNoteIndex_};
  if (onlyLight) {
    // Needs the old lit_ and the new set side by side, so it has to come before the assignment
    // below.
    update(changedKeyRows(lit_, lit, next, offset, width()));
  } else {
    update();
  }
  lit_ = std::move(lit);
  lastOffset_ = offset;
  last_ = next;
}

void KeyColumnWidget::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  PianoKeysPainter keys = last_;
  // refresh returns early while the lit keys stay the same, so the time in last_ may be stale and
  // is read afresh here.
  keys.playheadTime = canvas_.playhead_.value();
  paintKeyColumn(p, keys, lastOffset_, size(), event->region());
}

// ---- Roll

RollWidget::RollWidget(TimelineCanvasWidget& canvas) : QWidget(&canvas), canvas_(canvas) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setObjectName(QStringLiteral("timelineRoll"));
  // A click gives the roll the keyboard focus, so that Escape can reach keyPressEvent and cancel
  // the drag.
  setFocusPolicy(Qt::ClickFocus);
  // Without tracking, move events arrive while a button is held and not on plain hovering.
  setMouseTracking(false);
}

// Makes the cached image cover the view. It returns at once if the image is valid, has the
// screen's pixel ratio and contains the view; otherwise it places a new window around the view and
// renders the roll into it. The window and the view are in content coordinates.
void RollWidget::ensureCache() {
  const double dpr = devicePixelRatioF();
  const QPointF offset = canvas_.scrollOffset();
  const QSizeF content = canvas_.contentSize();
  const QRectF view(offset, QSizeF(width(), height()));
  if (cacheValid_ && cache_.devicePixelRatio() == dpr && cacheWindow_.contains(view)) return;
  // The window keeps one size while the content is larger (it slides back
  // inside the content at the edges rather than shrinking), so scrolling and
  // zooming reuse the image instead of allocating a fresh one each time.
  auto span = [dpr](double viewStart, double viewLength, double contentLength, double margin) {
    // With a view of 800 px at 1000, a margin of 500 and content of 10000, the window is 1800 long
    // and starts at 500. With the view at 9000 the start is held at 8200, so the window ends with
    // the content.
    const double length = viewLength + 2.0 * margin;
    if (contentLength <= length) return std::pair{0.0, std::max(viewLength, contentLength)};
    const double start = std::clamp(viewStart - margin, 0.0, contentLength - length);
    return std::pair{snapToDevice(start, dpr), length};
  };
  const auto [left, width] = span(view.left(), view.width(), content.width(), kRollCacheMarginXPx);
  const auto [top, height] = span(view.top(), view.height(), content.height(), kRollCacheMarginYPx);
  cacheWindow_ = QRectF(left, top, width, height);
  // Snapping can move the start by up to half a device pixel, enough to leave out a sliver of the
  // view. The union takes it back in.
  if (!cacheWindow_.contains(view)) cacheWindow_ = cacheWindow_.united(view);
  // May replace the notes in canvas_.rollPainter_ with ones that have contours for this window, so
  // it has to run before the painter is copied below.
  canvas_.ensureContours(cacheWindow_.left(), cacheWindow_.right());
  const QSize devicePx(static_cast<int>(std::ceil(cacheWindow_.width() * dpr)),
                       static_cast<int>(std::ceil(cacheWindow_.height() * dpr)));
  // An image, not a pixmap: the roll painter draws its shapes straight into its pixels.
  if (cache_.size() != devicePx) cache_ = QImage(devicePx, QImage::Format_ARGB32_Premultiplied);
  // A new QImage starts with a ratio of 1, and a reused one may carry another screen's ratio, so
  // it is set on each rebuild.
  cache_.setDevicePixelRatio(dpr);
  // The roll lays an opaque grid over every pixel of a window inside the
  // content whose edges fall on whole device pixels; any other window gets the
  // background first. (At a ratio of 2 the fill alone is some 15 MB a rebuild.)
  const QRectF painted(QPointF(0.0, 0.0), QSizeF(content.toSize()));
  auto onDevicePixel = [dpr](double logicalPx) {
    return std::abs(logicalPx * dpr - std::round(logicalPx * dpr)) < 1e-6;
  };
  const bool gridCoversAll = painted.contains(cacheWindow_) && onDevicePixel(cacheWindow_.left()) &&
                             onDevicePixel(cacheWindow_.top()) && onDevicePixel(cacheWindow_.right()) &&
                             onDevicePixel(cacheWindow_.bottom());
  if (!gridCoversAll) cache_.fill(palette::kRollBackground);
  {
    QPainter p(&cache_);
    // Puts the window's corner at the image's origin, so the painter can go on drawing in content
    // coordinates.
    p.translate(-cacheWindow_.topLeft());
    p.setClipRect(cacheWindow_);
    AdvancedPianoRollPainter roll = canvas_.rollPainter_;
    // The copy is told to treat the cached window as its viewport. With the real view it would
    // describe a narrower part than the image holds.
    roll.scrollOffset = cacheWindow_.left();
    roll.viewportWidth = cacheWindow_.width();
    roll.paint(p, content.toSize());
  }
  cacheValid_ = true;
  ++cacheRenders_;
}

// Takes x in content pixels and returns a strip wide enough for the 2 px line and its rounding: at
// dx = 100.3 it covers 99 to 103 while the line lies around 99.3 to 101.3.
QRect RollWidget::playheadRect(int x) const {
  const double dx = x - canvas_.scrollOffset().x();
  return QRect(static_cast<int>(std::floor(dx)) - 1, 0, 4, height());
}

// The playhead moves in whole content pixels. At zoomX 50, going from 2.01 s to 2.015 s stays at
// 100 and repaints nothing, while 2.03 s gives 101 and repaints the old and the new strip.
void RollWidget::movePlayhead(double timeSec) {
  const int x = static_cast<int>(std::floor(timeSec * canvas_.state_.zoomX));
  if (x == playheadX_) return;
  const QRect old = playheadRect(playheadX_);
  playheadX_ = x;
  update(old);
  update(playheadRect(playheadX_));
}

// Layers go from bottom to top: cached roll, contour comparison, trim shading, playhead. The upper
// ones stay out of the cache, so changing them costs no rebuild of the image.
void RollWidget::paintEvent(QPaintEvent* event) {
  ensureCache();
  const QPointF offset = canvas_.scrollOffset();
  QPainter p(this);
  paint::drawOpaqueImage(p, cacheWindow_.topLeft() - offset, cache_, event->region());
  p.save();
  p.translate(-offset);
  if (canvas_.dualPainter_) {
    // Drawn over the cached roll at every frame with the current scroll, so
    // the traces follow the view without a rebuild.
    DualXRayContourPainter dual = *canvas_.dualPainter_;
    dual.scrollOffset = offset.x();
    dual.viewportWidth = width();
    dual.paint(p, canvas_.contentSize().toSize());
  }
  // Drawn while the painter is still translated, as the trim positions are in content coordinates;
  // the playhead below is in widget coordinates and subtracts the offset itself.
  canvas_.trimPainter_.paint(p, canvas_.contentSize().toSize());
  p.restore();
  // Centred on its time like the ruler's ticks and the bar lines, so the
  // playhead at a tick covers it.
  const paint::PixelSnap snap(p);
  paint::fillRect(p, snap.vLine(playheadX_ - offset.x(), 0, height(), 2.0),
                  palette::withOpacity(palette::kRedAccent, 80));
}

// Records the press and reports the tap. Whether it is a click, an edit drag or a hand pan is
// settled by the first move beyond the slop.
void RollWidget::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressPos_ = event->position();
  panning_ = false;
  handPanning_ = false;
  canvas_.tapDown(event->position() + canvas_.scrollOffset());
  event->accept();
}

void RollWidget::mouseMoveEvent(QMouseEvent* event) {
  // pressPos_ marks a live left-button press, so moves after a cancelled press or with another
  // button end here.
  if (!pressPos_) return;
  const QPointF pos = event->position();
  if (!panning_ && !handPanning_) {
    if (QLineF(*pressPos_, pos).length() <= kPanSlopPx) return;
    if (canvas_.panHandlersInstalled()) {
      panning_ = true;
      // Starts from where the button went down, not from the current position, so the note grabbed
      // is the one that was pressed.
      canvas_.panStart(*pressPos_ + canvas_.scrollOffset());
    } else if (!canvas_.scrollLocked()) {
      handPanning_ = true;
      handStartOffset_ = canvas_.scrollOffset();
      canvas_.userScrollStart();
    } else {
      return;
    }
  }
  if (panning_) {
    canvas_.panUpdate(pos + canvas_.scrollOffset());
  } else if (handPanning_) {
    TonvikDAWState& s = canvas_.state_;
    // Measured from the offset at the start of the pan, not step by step: starting at 500 with the
    // pointer 30 px to the right, the target is 470 however many events it took.
    const QPointF target = handStartOffset_ - (pos - *pressPos_);
    const double before = s.timelineScroll->offsetPx();
    s.timelineScroll->jumpTo(target.x());
    s.pitchScroll->jumpTo(target.y());
    // Passes on how far the controller really moved, which can differ from the pointer's movement.
    canvas_.scrollUpdate(true, s.timelineScroll->offsetPx() - before);
  }
  event->accept();
}

// Ends the press as whichever of the three it became. A press that stayed within the slop is a
// click at the position where it began.
void RollWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressPos_) return QWidget::mouseReleaseEvent(event);
  if (panning_) {
    canvas_.panEnd();
  } else if (handPanning_) {
    canvas_.scrollEnd();
  } else {
    canvas_.tapUp(*pressPos_ + canvas_.scrollOffset());
  }
  pressPos_.reset();
  panning_ = handPanning_ = false;
  event->accept();
}

// Ends a press without a click. The running gesture is closed first, because the flags that tell
// which one it was are cleared afterwards.
void RollWidget::cancelPress() {
  if (panning_) canvas_.panCancel();
  if (handPanning_) canvas_.scrollEnd();
  pressPos_.reset();
  panning_ = handPanning_ = false;
}

void RollWidget::keyPressEvent(QKeyEvent* event) {
  // Escape is taken while a press is live; otherwise it goes on to the base class like other keys.
  if (event->key() == Qt::Key_Escape && pressPos_) {
    cancelPress();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool RollWidget::event(QEvent* event) {
  // Once the grab is lost, the release may not arrive. Ending the press here keeps the canvas from
  // being stuck with an active note and locked scrolling.
  if (event->type() == QEvent::UngrabMouse && pressPos_) cancelPress();
  return QWidget::event(event);
}

void RollWidget::wheelEvent(QWheelEvent* event) {
  if (canvas_.scrollLocked()) {
    // Ignoring the event lets Qt offer it to the parent widget.
    event->ignore();
    return;
  }
  TonvikDAWState& s = canvas_.state_;
  // Touchpads may report pixels directly; a plain wheel reports eighths of a degree and is
  // converted on the next line.
  QPointF delta = event->pixelDelta();
  if (delta.isNull()) delta = QPointF(event->angleDelta()) / 8.0 * 3.0;  // 15° a notch → 45 px
  // Shift swaps the axes, so an ordinary wheel scrolls through time.
  if (event->modifiers() & Qt::ShiftModifier) delta = QPointF(delta.y(), delta.x());
  // Goes straight to the controller and not through userScrollStart, so turning the wheel moves
  // the view without scrubbing the playback.
  if (delta.x() != 0) s.timelineScroll->jumpTo(s.timelineScroll->offsetPx() - delta.x());
  if (delta.y() != 0) s.pitchScroll->jumpTo(s.pitchScroll->offsetPx() - delta.y());
  event->accept();
}

// ---- Canvas

TimelineCanvasWidget::TimelineCanvasWidget(TonvikDAWState& state, QWidget* parent)
    : QWidget(parent), state_(state), playhead_(state.playheadPosition), sync_(state, playhead_) {
  setObjectName(QStringLiteral("timelineCanvas"));
  setMinimumSize(200, 120);
  // The canvas is the parent of both widgets and of the bars below, so Qt deletes them with it.
  // They have to exist before rebuild runs at the end, since it uses all four.
  keys_ = new KeyColumnWidget(*this);
  roll_ = new RollWidget(*this);
  hBar_ = new QScrollBar(Qt::Horizontal, this);
  vBar_ = new QScrollBar(Qt::Vertical, this);
  hBar_->setObjectName(QStringLiteral("timelineHorizontalBar"));
  vBar_->setObjectName(QStringLiteral("timelineVerticalBar"));
  // Playback's follow moves them on every frame.
  ui::makeFlat(hBar_);
  ui::makeFlat(vBar_);

  // Held as a callable that can be replaced or emptied; tapUp tests it before calling.
  openInspector = [this](int noteIndex) { NoteInspector::show(this, state_, noteIndex); };

  connect(&state_, &TonvikDAWStateBase::changed, this, &TimelineCanvasWidget::rebuild);
  connect(state_.timelineScroll.get(), &ScrollController::offsetChanged, this,
          &TimelineCanvasWidget::onHorizontalOffset);
  connect(state_.pitchScroll.get(), &ScrollController::offsetChanged, this, &TimelineCanvasWidget::onVerticalOffset);
  connect(&playhead_, &ObservableNumber::valueChanged, this, &TimelineCanvasWidget::onPlayhead);

  // The scroll bars are the views' own handles: dragging one is a user scroll.
  connect(hBar_, &QScrollBar::valueChanged, this, [this](int value) {
    if (state_.timelineScroll) state_.timelineScroll->jumpTo(value);
  });
  connect(vBar_, &QScrollBar::valueChanged, this, [this](int value) {
    if (state_.pitchScroll) state_.pitchScroll->jumpTo(value);
  });
  connect(hBar_, &QScrollBar::sliderPressed, this, &TimelineCanvasWidget::userScrollStart);
  // sliderMoved comes from dragging the handle, unlike valueChanged, which also follows keys and
  // clicks in the groove. So it is the drag that can scrub.
  connect(hBar_, &QScrollBar::sliderMoved, this, [this](int value) {
    // Read before the jump, since scrollUpdate needs the distance moved to tell a real drag from a
    // twitch.
    const double before = state_.timelineScroll ? state_.timelineScroll->offsetPx() : 0.0;
    if (state_.timelineScroll) state_.timelineScroll->jumpTo(value);
    scrollUpdate(true, value - before);
  });
  connect(hBar_, &QScrollBar::sliderReleased, this, &TimelineCanvasWidget::scrollEnd);

  // The default coarse timer may be off by about 5 percent, which would show as uneven playhead
  // steps.
  ticker_.setTimerType(Qt::PreciseTimer);
  ticker_.setInterval(frameIntervalMs());
  connect(&ticker_, &QTimer::timeout, this, &TimelineCanvasWidget::syncFrame);
  ticker_.start();

  // Fills notes, painters and scroll ranges for the first paint. It comes last because it needs
  // the child widgets.
  rebuild();
}

// The state is held by reference and used here, so it has to outlive the canvas. Detaching tells
// the scroll controllers that this view is gone.
TimelineCanvasWidget::~TimelineCanvasWidget() {
  ticker_.stop();
  if (state_.timelineScroll) state_.timelineScroll->detach();
  if (state_.pitchScroll) state_.pitchScroll->detach();
}

QSizeF TimelineCanvasWidget::contentSize() const {
  return canvasContentSize(roll_->width(), state_.songDuration, state_.zoomX, state_.zoomY, range_);
}

// Rounded to whole device pixels so the cached image lands exactly on the grid: at a ratio of 1.5,
// an offset of 100.5 is 150.75 device pixels, becomes 151 and returns as about 100.67.
QPointF TimelineCanvasWidget::scrollOffset() const {
  const double dpr = roll_->devicePixelRatioF();
  const double x = state_.timelineScroll ? state_.timelineScroll->offsetPx() : 0.0;
  const double y = state_.pitchScroll ? state_.pitchScroll->offsetPx() : 0.0;
  return {snapToDevice(x, dpr), snapToDevice(y, dpr)};
}

void TimelineCanvasWidget::layoutChildren() {
  const int barH = hBar_->sizeHint().height();
  const int barW = vBar_->sizeHint().width();
  // Held at 1 or more, so a canvas narrower than its key column and bar doesn't yield a negative
  // width.
  const int rollW = std::max(1, width() - KeyColumnWidget::kWidthPx - barW);
  const int rollH = std::max(1, height() - barH);
  keys_->setGeometry(0, 0, KeyColumnWidget::kWidthPx, rollH);
  roll_->setGeometry(KeyColumnWidget::kWidthPx, 0, rollW, rollH);
  hBar_->setGeometry(KeyColumnWidget::kWidthPx, rollH, rollW, barH);
  vBar_->setGeometry(KeyColumnWidget::kWidthPx + rollW, 0, barW, rollH);
}

void TimelineCanvasWidget::resizeEvent(QResizeEvent*) {
  // Geometry first: attachScrolls takes the viewport and the scroll limits from the roll's new
  // size.
  layoutChildren();
  attachScrolls();
  roll_->update();
  keys_->refresh();
}

void TimelineCanvasWidget::showEvent(QShowEvent*) {
  layoutChildren();
  attachScrolls();
}

// Gives controllers and bars the current limits. Content of 5000 px in a roll of 800 px can scroll
// 4200 px; content that fits gives 0. It has to run after a change of size, zoom, pitch range or
// song length.
void TimelineCanvasWidget::attachScrolls() {
  if (!state_.timelineScroll || !state_.pitchScroll) return;
  const QSizeF content = contentSize();
  const double hMax = std::max(0.0, content.width() - roll_->width());
  const double vMax = std::max(0.0, content.height() - roll_->height());
  state_.timelineScroll->attach(roll_->width(), hMax);
  state_.pitchScroll->attach(roll_->height(), vMax);
  // Bars hold whole numbers. Unblocked, setting 121 for an offset of 120.6 would emit valueChanged
  // and jump the controller to 121, losing the fraction.
  const QSignalBlocker hb(hBar_);
  const QSignalBlocker vb(vBar_);
  hBar_->setRange(0, static_cast<int>(std::ceil(hMax)));
  hBar_->setPageStep(roll_->width());
  hBar_->setSingleStep(std::max(1, static_cast<int>(state_.zoomX)));
  hBar_->setValue(static_cast<int>(std::lround(state_.timelineScroll->offsetPx())));
  vBar_->setRange(0, static_cast<int>(std::ceil(vMax)));
  vBar_->setPageStep(roll_->height());
  vBar_->setSingleStep(std::max(1, static_cast<int>(state_.zoomY)));
  vBar_->setValue(static_cast<int>(std::lround(state_.pitchScroll->offsetPx())));
}

bool TimelineCanvasWidget::panHandlersInstalled() const { return state_.dragMode != DragMode::off || state_.isCutMode; }

// Wider than panHandlersInstalled: a note still being dragged locks scrolling too, even if the
// drag mode was switched off meanwhile.
bool TimelineCanvasWidget::scrollLocked() const {
  return state_.dragMode != DragMode::off || activeNoteIndex_.has_value() || state_.isCutMode;
}

// Brings everything shown into line with the state. The order matters: the pitch range and notes
// come first because the painters and scroll limits are derived from them.
void TimelineCanvasWidget::rebuild() {
  if (state_.isDisposed()) return;
  range_ = canvasPitchRange(state_.selectedStem);
  // Asks for contours over the view plus the cache margin on both sides, so the next render of the
  // cache seldom needs to fetch more.
  refreshNotes(scrollOffset().x() - kRollCacheMarginXPx, scrollOffset().x() + roll_->width() + kRollCacheMarginXPx);
  const bool drums = state_.selectedStem == QLatin1String("drums");

  AdvancedPianoRollPainter roll;
  roll.notes = notes_;
  roll.continuousXray = contourLine();
  roll.scrollOffset = state_.timelineScroll ? state_.timelineScroll->offsetPx() : 0.0;
  roll.viewportWidth = roll_->width();
  roll.zoomX = state_.zoomX;
  roll.zoomY = state_.zoomY;
  roll.minMidi = range_.minMidi;
  roll.maxMidi = range_.maxMidi;
  roll.isXrayMode = state_.isXrayMode;
  roll.isDrums = drums;
  roll.activeNoteIndex = activeNoteIndex_;
  roll.dragStartSemitoneShift = dragStartSemitoneShift_;
  roll.isDualContourActive = state_.isDualContourActive;
  if (const auto* cuts = state_.cutRegions.get(state_.selectedStem)) roll.selectedCutRegions = *cuts;
  roll.cutDragStartX = cutDragStartX_;
  roll.cutDragCurrentX = cutDragCurrentX_;
  roll.barLines = state_.barLines;
  // The cache has its own window; only what the roll shows decides a redraw.
  AdvancedPianoRollPainter probe = roll;
  probe.scrollOffset = rollPainter_.scrollOffset;
  probe.viewportWidth = rollPainter_.viewportWidth;
  // Has to run before rollPainter_ is replaced, as it compares the new painter with the one the
  // cached image was drawn from.
  if (probe.shouldRepaint(rollPainter_)) roll_->invalidateCache();
  rollPainter_ = std::move(roll);

  trimPainter_ = GlobalTrimPainter{state_.trimStart, state_.trimEnd, state_.zoomX};
  rebuildDualLayer();

  const bool locked = scrollLocked();
  hBar_->setEnabled(!locked);
  vBar_->setEnabled(!locked);
  attachScrolls();
  // During playback or a user scroll playhead_ is moved by others, and a rebuild in the middle
  // must not pull it back to the state's position.
  if (!state_.isPlaying && !state_.isUserScrolling) playhead_.setValue(state_.playheadPosition);
  roll_->movePlayhead(playhead_.value());
  roll_->update();
  keys_->refresh();
}

// Keeps the comparison layer in step with the state. Converting the contours is the costly part
// and happens when their JSON differs from the copy in dualSource_; zoom and range are set each
// time.
void TimelineCanvasWidget::rebuildDualLayer() {
  if (!state_.isDualContourActive) {
    dualPainter_.reset();
    return;
  }
  DualXRayContourPainter dual = dualPainter_.value_or(DualXRayContourPainter{});
  // The test for a missing painter comes first, so dualSource_ isn't indexed before it has been
  // filled. It also forces a fresh conversion after the layer was switched off and on.
  const bool changed = !dualPainter_ || dualSource_[0] != state_.dualContourA ||
                       dualSource_[1] != state_.dualContourB || dualSource_[2] != state_.identicalRegions;
  if (changed) {
    dualSource_ = Json::array({state_.dualContourA, state_.dualContourB, state_.identicalRegions});
    dual.dualContourA = buildContourLine(state_.dualContourA);
    dual.dualContourB = buildContourLine(state_.dualContourB);
    dual.identicalRegions = buildMatchRegions(state_.identicalRegions);
  }
  dual.zoomX = state_.zoomX;
  dual.zoomY = state_.zoomY;
  dual.maxMidi = range_.maxMidi;
  dualPainter_ = std::move(dual);
}

ContourWindow TimelineCanvasWidget::contourWindowAroundView() const {
  // The qualifier is needed: the bare name would find this member function itself.
  return timeline::contourWindowAroundView(state_.isXrayMode, scrollOffset().x(), roll_->width(), state_.zoomX);
}

// Called while the cache is being rendered, so it goes by rollPainter_ and its zoom rather than
// the state's. The division turns pixels into seconds, hence the check for a zero zoom.
void TimelineCanvasWidget::ensureContours(double fromPx, double toPx) {
  if (!notes_ || !rollPainter_.isXrayMode || rollPainter_.zoomX <= 0.0) return;
  if (notes_->contourWindow.covers(fromPx / rollPainter_.zoomX, toPx / rollPainter_.zoomX)) return;
  refreshNotes(fromPx, toPx);
  // The painter has its own reference to the notes; without this the render that asked for the
  // contours would still use the old ones.
  rollPainter_.notes = notes_;
}

// Brings notes_ up to date for a pixel range at the least cost: keep it, update the changed
// elements, or build it anew. The result depends on which list the stem has and on what its stamp
// says has changed.
void TimelineCanvasWidget::refreshNotes(double fromPx, double toPx) {
  const ContourWindow wanted = contourWindowAroundView();
  const QString& stem = state_.selectedStem;
  const Json* list = stem.isEmpty() ? nullptr : state_.allStemsNotes.get(stem);
  if (!list || !list->is_array()) {
    notes_ = buildDisplayNotes(state_.rawNotes(), wanted);
    // No stored list, so the stamp is emptied; a list that turns up later isn't taken for a
    // continuation of these notes.
    notesStamp_ = {};
    return;
  }
  // A stamp names one stem's list of one map: another stem's never matches it.
  const SharedJsonMap::Stamp stamp = state_.allStemsNotes.stamp(stem);
  if (notes_) {
    SharedJsonMap::Changes changes = state_.allStemsNotes.changesSince(stem, notesStamp_);
    if (!changes.whole) {
      // If no contours are wanted, the present notes must have none either; otherwise theirs must
      // cover the requested span in seconds.
      const bool contoursHold = wanted.isEmpty()
                                    ? notes_->contourWindow.isEmpty()
                                    : notes_->contourWindow.covers(fromPx / state_.zoomX, toPx / state_.zoomX);
      // With no change notes_ stays the same object, which lets KeyColumnWidget::refresh see that
      // the notes are as before.
      if (!changes.elements.empty() || !contoursHold)
        notes_ = updateDisplayNotes(*notes_, *list, std::move(changes.elements), wanted);
      notesStamp_ = stamp;
      return;
    }
  }
  notes_ = buildDisplayNotes(*list, wanted);
  notesStamp_ = stamp;
}

ContourLinePtr TimelineCanvasWidget::contourLine() {
  const SharedJsonMap::Stamp stamp = state_.allStemsContinuousXray.stamp(state_.selectedStem);
  // An absent list has the empty stamp and is converted every time: nothing to convert.
  if (line_ && stamp == lineStamp_ && stamp != SharedJsonMap::Stamp{}) return line_;
  line_ = buildContourLine(state_.continuousXray());
  lineStamp_ = stamp;
  return line_;
}

// Runs on each timer tick and hands the notes and range to sync_, which also got the state and the
// playhead at construction.
void TimelineCanvasWidget::syncFrame() {
  if (state_.isDisposed() || !notes_) return;
  sync_.tick(*notes_, range_);
}

void TimelineCanvasWidget::onHorizontalOffset(double px) {
  {
    // Keeps the rounded bar value from being sent back to the controller that has just reported
    // the exact one.
    const QSignalBlocker block(hBar_);
    hBar_->setValue(static_cast<int>(std::lround(px)));
  }
  // If the view is still inside the cached window, this repaint just copies the image at the new
  // offset.
  roll_->update();
}

void TimelineCanvasWidget::onVerticalOffset(double px) {
  {
    const QSignalBlocker block(vBar_);
    vBar_->setValue(static_cast<int>(std::lround(px)));
  }
  roll_->update();
  keys_->refresh();
}

void TimelineCanvasWidget::onPlayhead(double timeSec) {
  roll_->movePlayhead(timeSec);
  keys_->refresh();
}

// ---- Gestures

void TimelineCanvasWidget::tapDown(QPointF contentPx) {
  qInfo().noquote() << QStringLiteral("Tap registered. Current DragMode: %1").arg(dragModeName(state_.dragMode));
  // In cut mode the press itself deletes the regions of this stem that contain the pressed time;
  // it doesn't wait for the release.
  if (state_.isCutMode) {
    const double t = contentPx.x() / state_.zoomX;
    std::vector<CutRegion>* regions = state_.cutRegions.get(state_.selectedStem);
    if (!regions) return;
    state_.update([&] { std::erase_if(*regions, [&](const CutRegion& r) { return r.contains(t); }); });
    return;
  }
  if (state_.dragMode != DragMode::off) qInfo().noquote() << QStringLiteral("TAP GUARD BLOCKED ACTION");
}

void TimelineCanvasWidget::tapUp(QPointF contentPx) {
  // A click without movement opens the note; on a desktop a press that turns
  // into a drag pans the view instead.
  if (state_.isCutMode || state_.dragMode != DragMode::off || !notes_) return;
  // Returns the index of the note under the pointer, if there is one, in content coordinates; a
  // click on empty space opens nothing.
  const auto hit = hitTestNote(*notes_, contentPx, state_.zoomX, state_.zoomY, range_.maxMidi);
  if (hit && openInspector) openInspector(*hit);
}

// The ends are in content pixels, not seconds. The rebuild hands them to the roll painter so that
// the growing selection is visible; panEnd does the conversion.
void TimelineCanvasWidget::setCutEnds(std::optional<double> start, std::optional<double> current) {
  cutDragStartX_ = start;
  cutDragCurrentX_ = current;
  rebuild();
}

// Begins a cut selection or grabs a note. For a note it stores the starting shifts, and later
// moves are computed from these alone.
void TimelineCanvasWidget::panStart(QPointF contentPx) {
  state_.isUserScrolling = true;
  if (state_.isCutMode) {
    setCutEnds(contentPx.x(), contentPx.x());
    return;
  }
  if (state_.dragMode == DragMode::off || !notes_) return;
  const auto hit = hitTestNote(*notes_, contentPx, state_.zoomX, state_.zoomY, range_.maxMidi);
  if (!hit) return;
  const Json& notes = state_.rawNotes();
  // The hit comes from the display notes while the edit goes to the raw list, so the index is
  // checked against the latter.
  if (*hit >= static_cast<int>(notes.size())) return;
  // Taken once at the start of the drag and before the first change, so the many small edits that
  // follow share one snapshot.
  state_.registerUndoSnapshot();
  const NoteView note(notes[static_cast<size_t>(*hit)]);
  // From here on scrollLocked is true. The start values have to be set before rebuild, which
  // passes the semitone shift to the painter.
  activeNoteIndex_ = *hit;
  dragStartY_ = contentPx.y();
  dragStartSemitoneShift_ = static_cast<int>(roundHalfAway(note.semitoneShift()));
  dragStartCentsShift_ = static_cast<int>(roundHalfAway(note.centsShift()));
  rebuild();
  playPitchFeedback(note.effectivePitch());
}

void TimelineCanvasWidget::panUpdate(QPointF contentPx) {
  if (state_.isCutMode) {
    if (cutDragStartX_) setCutEnds(cutDragStartX_, contentPx.x());
    return;
  }
  if (!activeNoteIndex_) return;
  const Json& notes = state_.rawNotes();
  const auto index = static_cast<size_t>(*activeNoteIndex_);
  // Checked again on every move, as the list may have become shorter since the drag began.
  if (index >= notes.size()) return;
  const NoteView note(notes[index]);
  // The record to change is looked up at the change: the drag's snapshot
  // shares the list, and the first change gives the project its own copy.
  auto change = [&](const char* key, long long value) {
    state_.update([&] {
      // A record that is no object is drawn with the defaults but has no key to set.
      if (Json* record = state_.editRawNote(index); record && record->is_object()) (*record)[key] = value;
    });
  };
  const double d = contentPx.y() - dragStartY_;
  if (state_.dragMode == DragMode::semitone) {
    // y grows downwards, so dragging up raises the pitch. With 12 px rows, a starting shift of 1
    // and 28 px upwards, d / zoomY is -2.33, rounds to -2 and gives a shift of 3.
    const auto shift = dragStartSemitoneShift_ - roundHalfAway(d / state_.zoomY);
    // Most moves stay within the same step; returning here avoids a state update and a repeated
    // tone for each of them.
    if (static_cast<double>(shift) == note.semitoneShift()) return;
    change(note_keys::kSemitoneShift, static_cast<long long>(shift));
    playPitchFeedback(note.actualMidi() + static_cast<double>(shift) + dragStartCentsShift_ / 100.0);
  } else if (state_.dragMode == DragMode::microTuning) {
    // One row's height counts as 100 cents. With 12 px rows, 3 px upwards add 25, so a start of 90
    // gives 115 and is held at 100.
    const auto cents = std::clamp<long long>(dragStartCentsShift_ - roundHalfAway(d / state_.zoomY * 100.0),
                                             -kMaxCentsShift, kMaxCentsShift);
    if (static_cast<double>(cents) == note.centsShift()) return;
    change(note_keys::kCentsShift, static_cast<long long>(cents));
    playPitchFeedback(note.actualMidi() + dragStartSemitoneShift_ + static_cast<double>(cents) / 100.0);
  }
}

void TimelineCanvasWidget::panEnd() {
  state_.isUserScrolling = false;
  if (!state_.isCutMode) {
    // Releasing the note also unlocks scrolling; the rebuild enables the bars again.
    activeNoteIndex_.reset();
    rebuild();
    return;
  }
  if (cutDragStartX_ && cutDragCurrentX_) {
    // Taking the smaller end first allows dragging to the left: at zoomX 100, from 500 to 200 px
    // gives the region 2.0 to 5.0 s.
    const double s = std::min(*cutDragStartX_, *cutDragCurrentX_) / state_.zoomX;
    const double e = std::max(*cutDragStartX_, *cutDragCurrentX_) / state_.zoomX;
    // Very short selections are dropped as accidental; at zoomX 100 the limit of 0.05 s is 5 px.
    if (e - s > 0.05) {
      state_.update([&] {
        std::vector<CutRegion>* regions = state_.cutRegions.get(state_.selectedStem);
        if (!regions) {
          // A stem without cuts may have no entry yet, so an empty list is inserted and looked up
          // again before the region is added.
          state_.cutRegions.insertOrAssign(state_.selectedStem, {});
          regions = state_.cutRegions.get(state_.selectedStem);
        }
        regions->push_back(CutRegion{s, e});
      });
    }
  }
  setCutEnds(std::nullopt, std::nullopt);
}

// Like panEnd, but an unfinished cut is thrown away. Pitch changes made during a note drag were
// written as they happened and stay.
void TimelineCanvasWidget::panCancel() {
  state_.isUserScrolling = false;
  if (state_.isCutMode) {
    setCutEnds(std::nullopt, std::nullopt);
  } else {
    activeNoteIndex_.reset();
    rebuild();
  }
}

void TimelineCanvasWidget::playPitchFeedback(double midi) {
  // Fire and forget: the tone's own failures end in the log.
  launchDetached(state_.audio().playPreviewTone(midiToHz(midi)));
}

// ---- Scrubbing

void TimelineCanvasWidget::userScrollStart() {
  if (state_.dragMode != DragMode::off) return;
  // Makes a settle timer left from an earlier scroll out of date, so it can't end the scroll that
  // starts now.
  ++scrollGeneration_;
  state_.isUserScrolling = true;
}

void TimelineCanvasWidget::scrollUpdate(bool byUserDrag, double deltaPx) {
  if (state_.dragMode != DragMode::off) return;
  // Moves of up to 2 px don't begin a user scroll, but once one is running they still seek.
  if (byUserDrag && std::abs(deltaPx) > 2.0) {
    ++scrollGeneration_;
    state_.isUserScrolling = true;
  }
  if (state_.isUserScrolling && state_.isScrubEnabled) seekToScrollPosition();
}

void TimelineCanvasWidget::scrollEnd() {
  if (state_.dragMode != DragMode::off || !state_.isUserScrolling) return;
  // The timer keeps this number. If scrollEnd makes it 5 and a new scroll raises it to 6 before
  // the timer fires, the callback finds a mismatch and leaves the new scroll alone.
  const int generation = ++scrollGeneration_;
  QPointer<TimelineCanvasWidget> self(this);
  QTimer::singleShot(timings().scrollEndSettle, this, [self, generation] {
    if (!self || self->scrollGeneration_ != generation) return;
    TonvikDAWState& s = self->state_;
    s.isUserScrolling = false;
    // One last seek so that playback goes on from where the view came to rest.
    if (s.isPlaying && s.isScrubEnabled) self->seekToScrollPosition();
  });
}

// Turns the scroll position into a time and sets it in three places: the playhead shown, the state
// and the audio players. Assigning the state's field without update keeps scrubbing from asking
// for a notification at each step.
void TimelineCanvasWidget::seekToScrollPosition() {
  if (!state_.timelineScroll) return;
  const ScrollController& h = *state_.timelineScroll;
  const double t = scrubTimeSec(h.offsetPx(), h.viewportPx(), h.maxOffsetPx(), state_.zoomX, state_.songDuration);
  playhead_.setValue(t);
  state_.playheadPosition = t;
  state_.audio().seekAllPlayers(t);
}

}  // namespace tonvik::timeline
