/*
 * Paints two strips over a song's time axis and turns mouse input on them into playhead jumps. One
 * squeezes the whole song into the widget's width, the other runs at the canvas zoom. The minimap
 * copies the shared state into a MinimapPainter in rebuild(), while followView() refreshes just
 * the window frame and playhead; its envelope image is kept until the waves or the device size
 * change. The ruler reads the state again at paint time, so its rebuild() settles the width and
 * asks for a repaint. Pins on the ruler add a small press state: tap jumps, long press deletes,
 * dragging off scrubs.
 */
#include "ui/timeline/navigation_strips.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "core/timings.h"
#include "main/tonvik_daw_state.h"
#include "ui/timeline/canvas_geometry.h"
#include "ui/timeline/paint_support.h"
#include "ui/timeline/painters.h"
#include "ui/timeline/palette.h"

namespace tonvik::timeline {

namespace {

const QColor kMinimapBackground(0x07, 0x07, 0x0B);

bool isVocals(const QString& stem) { return stem == QLatin1String("vocals") || stem == QLatin1String("vocals2"); }

constexpr double kPinHeightPx = 18.0;
constexpr double kPinWidthPx = 16.0;
constexpr double kPinTopPx = 4.0;

// A location pin 18 px high whose left edge is at `left`.
QPainterPath pinPath(double left) {
  // Starts at the tip (y = 21), curves up the left side, runs clockwise over the top and mirrors
  // down the right. The curve ends exactly where the arc begins, at 180 degrees, so no stray
  // joining line appears. The small ellipse becomes a hole through the odd-even fill.
  QPainterPath path;
  const double cx = left + kPinWidthPx / 2.0;
  const double r = 5.5;
  const double cy = kPinTopPx + 1.5 + r;
  path.moveTo(cx, kPinTopPx + kPinHeightPx - 1.0);
  path.cubicTo(cx - 2.0, cy + r, cx - r - 1.0, cy + 2.0, cx - r - 1.0, cy);
  path.arcTo(QRectF(cx - r - 1.0, cy - r - 1.0, 2 * r + 2.0, 2 * r + 2.0), 180.0, -180.0);
  path.cubicTo(cx + r + 1.0, cy + 2.0, cx + 2.0, cy + r, cx, kPinTopPx + kPinHeightPx - 1.0);
  path.closeSubpath();
  path.addEllipse(QPointF(cx, cy), 2.2, 2.2);
  path.setFillRule(Qt::OddEvenFill);
  return path;
}

}  // namespace

QColor minimapStemColor(const QString& stem) {
  static const std::vector<std::pair<std::vector<const char*>, QRgb>> table = {
      {{"vocals", "vocals2"}, 0x00FFCC},
      {{"guitar", "acoustic"}, 0xFFB703},
      {{"drums", "kick", "snare", "hihat", "toms", "cymbals"}, 0xFF0055},
      {{"piano", "keys", "synth"}, 0x9D4EDD},
      {{"bass", "contrabass", "808"}, 0x3A86FF},
  };
  // The first list holding the exact name wins; names outside the table get the green below. The
  // table values carry no alpha, which QColor ignores here, so the colours come out opaque.
  for (const auto& [names, rgb] : table) {
    for (const char* name : names)
      if (stem == QLatin1String(name)) return QColor(rgb);
  }
  return QColor(0x38B000);
}

// Two passes over the stems keep their relative order within each group while moving vocals to the
// end. The filter comes afterwards, so a muted or unknown stem simply drops out without disturbing
// the order.
std::vector<MinimapPainter::Wave> MinimapPainter::wavesOf(TonvikDAWState& state) {
  std::vector<QString> order;
  for (const QString& stem : state.generatedStems)
    if (!isVocals(stem)) order.push_back(stem);
  for (const QString& stem : state.generatedStems)
    if (isVocals(stem)) order.push_back(stem);
  std::vector<Wave> waves;
  for (const QString& stem : order) {
    const ChannelState* channel = state.channelStates.get(stem);
    if (!channel || channel->isMuted || channel->rmsEnvelope.empty()) continue;
    waves.push_back({stem, channel->rmsEnvelope});
  }
  return waves;
}

void MinimapPainter::paint(QPainter& painter, QSize size) const {
  const double w = size.width();
  const double h = size.height();
  painter.fillRect(QRectF(0, 0, w, h), kMinimapBackground);
  // Written as a negation so that NaN is caught along with zero and negative lengths; the
  // divisions below need a positive duration. Leaving before save() also keeps save and restore
  // paired.
  if (!(durationSec > 0.0)) return;
  painter.save();
  if (!waves.empty()) {
    const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The prepared layer is used as it is, without checking that it matches `waves` or `size`;
    // keeping it current is the caller's job.
    if (wavesLayer && !wavesLayer->isNull()) {
      painter.drawImage(QRectF(0, 0, w, h), *wavesLayer);
    } else {
      painter.drawImage(QRectF(0, 0, w, h), renderWaves(waves, size, dpr));
    }
  }
  painter.setRenderHint(QPainter::Antialiasing, false);
  for (const CutRegion& cut : cutRegions) {
    // Either end of a cut may come first, so the rectangle is built from the smaller and larger x.
    const double x1 = cut.startSec / durationSec * w;
    const double x2 = cut.endSec / durationSec * w;
    paint::fillRect(painter, QRectF(QPointF(std::min(x1, x2), 0), QPointF(std::max(x1, x2), h)),
                    palette::withOpacity(palette::kRedAccent, 50));
  }
  // The view window in strip pixels. With a 200 s song on a 600 px strip, a view from 50 s
  // spanning 20 s gives x1 = 150 and x2 = 210, and the parts on both sides are shaded.
  const double x1 = viewStartSec / durationSec * w;
  const double x2 = x1 + viewSpanSec / durationSec * w;
  const QColor shade = palette::withOpacity(Qt::black, 55);
  if (x1 > 0.0) painter.fillRect(QRectF(0, 0, x1, h), shade);
  if (x2 < w) painter.fillRect(QRectF(QPointF(x2, 0), QPointF(w, h)), shade);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(palette::withOpacity(palette::kWhite, 90), 1.2));
  painter.drawRect(QRectF(QPointF(x1, 0.6), QPointF(x2, h - 0.6)));
  const double playX = playheadSec / durationSec * w;
  painter.setPen(QPen(palette::kYellowAccent, 1.8));
  painter.drawLine(QPointF(playX, 0), QPointF(playX, h));

  // Numbers follow time, not the order in the state, so a copy is sorted. The stable sort keeps
  // markers at equal times in their given order, which keeps their numbers steady between
  // repaints.
  std::vector<Marker> sorted = markers;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Marker& a, const Marker& b) { return a.timeSec < b.timeSec; });
  QFont font = painter.font();
  font.setPixelSize(9);
  font.setBold(true);
  painter.setFont(font);
  const QFontMetricsF metrics(font);
  std::optional<double> lastNumberEnd;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const double x = sorted[i].timeSec / durationSec * w;
    painter.setPen(QPen(palette::kOrangeAccent, 1.5));
    painter.drawLine(QPointF(x, 0), QPointF(x, h));
    const QString number = QString::number(i + 1);
    // Crowded markers keep their line but lose their number. If the last number ended at 30, a
    // marker at 50 is left blank and one at 51 is labelled. The count still advances, so the
    // numbers shown may skip.
    if (lastNumberEnd && x <= *lastNumberEnd + 20.0) continue;
    painter.drawText(QPointF(x + 3.0, 2.0 + metrics.ascent()), number);
    lastNumberEnd = x + metrics.horizontalAdvance(number);
  }
  painter.restore();
}

QImage MinimapPainter::renderWaves(const std::vector<Wave>& waves, QSize size, double dpr) {
  const int width = std::max(1, static_cast<int>(std::lround(size.width() * dpr)));
  const int height = std::max(1, static_cast<int>(std::lround(size.height() * dpr)));
  QImage layer(width, height, QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  for (const Wave& wave : waves) {
    const std::size_t n = wave.envelope.size();
    if (n == 0) continue;
    const QColor colour = palette::withOpacity(minimapStemColor(wave.stem), isVocals(wave.stem) ? 95 : 70);
    const double alpha = colour.alphaF();
    const double r = colour.red() * alpha, g = colour.green() * alpha, b = colour.blue() * alpha;
    for (int x = 0; x < width; ++x) {
      // The envelope at the column's centre, between its two nearest values.
      const double at = n > 1 ? (x + 0.5) / width * static_cast<double>(n - 1) : 0.0;
      // With 11 values over 100 columns, column 49 lies at 49.5 / 100 * 10 = 4.95: k is 4 and the
      // value is 5 % of envelope[4] plus 95 % of envelope[5]. A single value is used for the whole
      // width.
      const std::size_t k = std::min(static_cast<std::size_t>(at), n - 1);
      const double frac = at - static_cast<double>(k);
      const double v = k + 1 < n ? wave.envelope[k] * (1.0 - frac) + wave.envelope[k + 1] * frac : wave.envelope[k];
      // Silence still fills 15 % of the height, so a quiet stem stays visible; v = 0.5 gives 0.8,
      // and values from about 0.654 up reach the full height.
      const double d = std::clamp(1.3 * v + 0.15, 0.0, 1.0);
      const double top = height - d * height;
      for (int y = std::max(0, static_cast<int>(std::floor(top))); y < height; ++y) {
        // For height 24 and d = 0.8, top is 4.8: row 4 is covered by 0.2 and the rows from 5 down
        // fully. This softens the edge without antialiased path drawing.
        const double cover = std::min(1.0, y + 1.0 - top);
        const double a = alpha * cover;
        auto* px = reinterpret_cast<quint32*>(layer.scanLine(y)) + x;
        const double keep = 1.0 - a;
        // Source-over blending on premultiplied values: r, g and b already contain alpha, so they
        // are scaled by coverage alone, and what lies beneath is kept by 1 - a. The cap at 255
        // stops a channel spilling into its neighbour's bits.
        auto channel = [&](int shift, double source) {
          return static_cast<quint32>(std::lround(std::min(255.0, source * cover + ((*px >> shift) & 0xFF) * keep)))
                 << shift;
        };
        *px = channel(24, 255.0 * alpha) | channel(16, r) | channel(8, g) | channel(0, b);
      }
    }
  }
  // Set after the pixels are written in device units; from here the image reports its size in
  // logical pixels.
  layer.setDevicePixelRatio(dpr);
  return layer;
}

// ---- Minimap widget

MacroMinimapWidget::MacroMinimapWidget(TonvikDAWState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("macroMinimap"));
  setFixedHeight(kHeightPx);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setToolTip(QStringLiteral("Macro Minimap"));
  rebuild();
}

void MacroMinimapWidget::rebuild() {
  MinimapPainter p;
  p.durationSec = state_.songDuration;
  p.playheadSec = state_.playheadPosition;
  p.waves = MinimapPainter::wavesOf(state_);
  if (const auto* cuts = state_.cutRegions.get(state_.selectedStem)) p.cutRegions = *cuts;
  p.markers = state_.markers;
  const double dpr = devicePixelRatioF();
  const QSize devicePx(static_cast<int>(std::lround(width() * dpr)), static_cast<int>(std::lround(height() * dpr)));
  // Names are compared as well as envelopes because the stem name decides colour and opacity.
  // Comparing the values costs far less than filling the columns again.
  const bool sameWaves = layerWaves_.size() == p.waves.size() &&
                         std::equal(p.waves.begin(), p.waves.end(), layerWaves_.begin(), [](const auto& a, const auto& b) {
                           return a.stem == b.stem && a.envelope == b.envelope;
                         });
  if (!sameWaves || wavesLayer_.size() != devicePx) {
    wavesLayer_ = MinimapPainter::renderWaves(p.waves, size(), dpr);
    layerWaves_ = p.waves;
  }
  // The move empties p, so layerWaves_ has to be copied first. The assignment also overwrites
  // wavesLayer with p's null pointer, hence the pointer to the member image is set again after it.
  painter_ = std::move(p);
  painter_.wavesLayer = &wavesLayer_;
  followView();
}

void MacroMinimapWidget::followView() {
  const ScrollController* scroll = state_.timelineScroll.get();
  // zoomX is pixels per second: an offset of 300 px at zoom 100 starts the frame at 3 s. With no
  // attached scroll view or no usable zoom, the frame spans the whole song.
  if (scroll && scroll->hasClients() && state_.zoomX > 0.0) {
    painter_.viewStartSec = scroll->offsetPx() / state_.zoomX;
    painter_.viewSpanSec = scroll->viewportPx() / state_.zoomX;
  } else {
    painter_.viewStartSec = 0.0;
    painter_.viewSpanSec = state_.songDuration;
  }
  painter_.playheadSec = state_.playheadPosition;
  update();
}

void MacroMinimapWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  painter_.paint(p, size());
}

void MacroMinimapWidget::handleInteraction(double x) {
  if (width() <= 0) return;
  // During a drag the widget keeps receiving moves outside its edges, so x can be negative or past
  // the width; clamping pins those to the song's start or end.
  const double clamped = std::clamp(x, 0.0, static_cast<double>(width()));
  state_.jumpToTimelinePosition(clamped / width() * state_.songDuration);
}

void MacroMinimapWidget::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) handleInteraction(event->position().x());
}

void MacroMinimapWidget::mouseMoveEvent(QMouseEvent* event) {
  // Move events report no single button, so the held-button set is tested instead.
  if (event->buttons() & Qt::LeftButton) handleInteraction(event->position().x());
}

// ---- Ruler

TimelineRulerWidget::TimelineRulerWidget(TonvikDAWState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("timelineRuler"));
  setFixedHeight(kHeightPx);
  setAttribute(Qt::WA_OpaquePaintEvent);
  longPress_.setSingleShot(true);
  // Fires while a pin is still held. The id is copied before the pin is cleared, and clearing it
  // keeps the later release from also jumping; longPressed_ makes further moves do nothing until
  // the next press.
  connect(&longPress_, &QTimer::timeout, this, [this] {
    if (!pressedPin_) return;
    longPressed_ = true;
    const QString id = pressedPin_->id;
    pressedPin_.reset();
    state_.deleteMarker(id);
  });
  if (parentWidget()) parentWidget()->installEventFilter(this);
  rebuild();
}

void TimelineRulerWidget::rebuild() {
  const QSizeF content = canvasContentSize(parentWidget() ? parentWidget()->width() : width(), state_.songDuration,
                                           state_.zoomX, state_.zoomY, canvasPitchRange(state_.selectedStem));
  const int w = static_cast<int>(std::ceil(content.width()));
  // Setting the width only on a real change avoids needless layout work, since rebuild() also runs
  // on parent resizes.
  if (w != width()) setFixedWidth(w);
  update();
}

bool TimelineRulerWidget::event(QEvent* event) {
  // ParentAboutToChange arrives while the old parent is still set, ParentChange once the new one
  // is. The filter therefore moves from one to the other, and the width is worked out again for
  // the new view.
  if (event->type() == QEvent::ParentAboutToChange && parentWidget()) parentWidget()->removeEventFilter(this);
  if (event->type() == QEvent::ParentChange && parentWidget()) {
    parentWidget()->installEventFilter(this);
    rebuild();
  }
  return QWidget::event(event);
}

bool TimelineRulerWidget::eventFilter(QObject* watched, QEvent* event) {
  // The parent already has its new width when this event is delivered. The event is passed on, not
  // swallowed.
  if (watched == parentWidget() && event->type() == QEvent::Resize) rebuild();
  return QWidget::eventFilter(watched, event);
}

std::optional<Marker> TimelineRulerWidget::pinAt(QPointF p) const {
  // Later pins are drawn over earlier ones, so the last one under the point wins.
  for (auto it = state_.markers.rbegin(); it != state_.markers.rend(); ++it) {
    // The same offset as in paintEvent, half the pin width, keeps the hit box on the drawn pin. A
    // marker at 2 s with zoom 100 is hit from x = 192 to 208 and y = 4 to 22.
    const double left = it->timeSec * state_.zoomX - 8.0;
    if (QRectF(left, kPinTopPx, kPinWidthPx, kPinHeightPx).contains(p)) return *it;
  }
  return std::nullopt;
}

void TimelineRulerWidget::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.setClipRect(event->rect());
  p.fillRect(event->rect(), palette::kRollBackground);
  if (state_.isLoopEnabled) {
    p.fillRect(QRectF(state_.loopStart * state_.zoomX, 0, (state_.loopEnd - state_.loopStart) * state_.zoomX, height()),
               palette::withOpacity(palette::kBlueAccent, 15));
  }
  RulerGridPainter grid;
  grid.zoomX = state_.zoomX;
  grid.songDuration = state_.songDuration;
  grid.barLines = std::make_shared<const std::vector<double>>(state_.barLines);
  grid.tempoMap = std::make_shared<const std::vector<TempoRecord>>(state_.tempoMap);
  grid.paint(p, size());
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(palette::kAmberAccent);
  for (const Marker& m : state_.markers) p.drawPath(pinPath(m.timeSec * state_.zoomX - 8.0));
}

void TimelineRulerWidget::scrubTo(double x) {
  if (!(state_.zoomX > 0.0)) return;
  // The ruler can be wider than the song, so a press past the end lands on the end. The inner max
  // keeps the upper bound from falling below the lower one, which std::clamp requires.
  state_.jumpToTimelinePosition(std::clamp(x / state_.zoomX, 0.0, std::max(0.0, state_.songDuration)));
}

void TimelineRulerWidget::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  longPressed_ = false;
  // A press on a pin does not move the playhead yet: it may turn out to be a tap, a long press or
  // a drag, and the timer and the later events decide.
  pressedPin_ = pinAt(event->position());
  if (pressedPin_) {
    longPress_.start(timings().longPress);
    return;
  }
  scrubTo(event->position().x());
}

void TimelineRulerWidget::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton) || longPressed_) return;
  if (pressedPin_) {
    // A pin pressed and dragged off is a scrub, not a tap.
    if (pinAt(event->position()) && pinAt(event->position())->id == pressedPin_->id) return;
    longPress_.stop();
    pressedPin_.reset();
  }
  scrubTo(event->position().x());
}

void TimelineRulerWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // Stopped first so that a short tap can't delete the marker later.
  longPress_.stop();
  if (pressedPin_ && !longPressed_) {
    // Copied because the pin is cleared before the jump, leaving no pressed pin while the state
    // reacts.
    const Marker marker = *pressedPin_;
    pressedPin_.reset();
    if (!marker.label.isEmpty()) QToolTip::showText(event->globalPosition().toPoint(), marker.label, this);
    state_.jumpToTimelinePosition(marker.timeSec);
  }
  pressedPin_.reset();
}

}  // namespace tonvik::timeline
