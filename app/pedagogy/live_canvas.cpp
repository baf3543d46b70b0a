/*
 * Draws a scrollable pitch grid: a key column on the left and, beside it, semitone rows, target
 * bars and the trace of the pitch history. setHistory stores the data in trace_, scrolls the
 * newest pitch towards the middle and requests a repaint. Grid::paintEvent later reads the same
 * trace_ from its owner, paints the keys and hands the remaining area to LivePitchPainter::paint.
 */
#include "pedagogy/live_canvas.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

#include "models/note_record.h"
#include "ui/flat_scroll_bar.h"
#include "ui/timeline/display_notes.h"
#include "ui/timeline/paint_support.h"
#include "ui/timeline/painters.h"
#include "ui/timeline/palette.h"

namespace tonvik::pedagogy {

namespace {

namespace paint = timeline::paint;

constexpr double kTracePenWidthPx = 3.0;

// The trace's buffers keep their capacity from one redraw to the next.
paint::ShapeSprite& traceSprite() {
  thread_local paint::ShapeSprite sprite;
  return sprite;
}

QColor traceColour(const LivePitchPainter& p, int k, double midi) {
  // Red stands for a pitch with nothing to compare against: no targets at all, or an entry that no
  // bar covers.
  if (!p.targets) return palette::kRedAccent;
  const std::optional<int> target = p.targetAt(k);
  if (!target) return palette::kRedAccent;
  // The sign is kept: 59.8 against a target of 60 gives -20.
  const int cents = static_cast<int>(roundHalfAway((midi - *target) * 100.0));
  return timeline::tuningColor(timeline::tuningClassOf(cents));
}

}  // namespace

std::optional<int> LivePitchPainter::targetAt(int k) const {
  if (!targets) return std::nullopt;
  for (const TargetBar& bar : *targets) {
    // The end is exclusive, so bars that meet at an entry do not both claim it; where bars
    // overlap, the first in the list wins.
    if (k >= bar.fromEntry && k < bar.toEntry) return bar.midi;
  }
  return std::nullopt;
}

void LivePitchPainter::paint(QPainter& painter, QSize size) const {
  const double width = size.width();
  double top = 0.0, bottom = size.height();
  if (painter.hasClipping()) {
    const QRectF clip = painter.clipBoundingRect();
    // One extra row on each side keeps rows that the clip cuts through, while the loop below skips
    // the rest in a partial repaint.
    top = std::max(top, clip.top() - rowHeight);
    bottom = std::min(bottom, clip.bottom() + rowHeight);
  }

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  const paint::PixelSnap snap(painter);
  QColor blackRow = palette::withOpacity(palette::kWhite, 2);
  QColor rowLine = palette::withOpacity(palette::kWhite, 5);
  if (background) {
    // Every row filled opaque in its blended colour: one plain fill per row
    // instead of a fill and a blend over it.
    blackRow = paint::blendOver(*background, blackRow);
    rowLine = paint::blendOver(*background, rowLine);
  }
  for (int midi = maxMidi; midi >= minMidi; --midi) {
    // Rows count down from maxMidi, so higher pitches lie nearer the top.
    const double y = (maxMidi - midi) * rowHeight;
    if (y > bottom || y + rowHeight < top) continue;
    const bool black = timeline::isBlackKey(midi);
    // Without a background only black-key rows are filled, and the others keep what is already
    // beneath them.
    if (black || background) {
      painter.fillRect(QRectF(0.0, y, width, rowHeight), black ? blackRow : *background);
    }
    paint::fillRect(painter, snap.hLineBelow(y, 0.0, width, 1.0), rowLine);
  }
  if (targets) {
    const QColor barFill = palette::withOpacity(palette::kWhite, 15);
    const QColor barEdge = palette::withOpacity(palette::kWhite, 40);
    for (const TargetBar& bar : *targets) {
      const double rowTop = (maxMidi - bar.midi) * rowHeight;
      // Positions scale with maxHistory, not with the entries present: at width 600 and maxHistory
      // 150, entries 10 to 20 span 40 to 80. The insets leave the bar 70 % of the row height.
      const QRectF body(QPointF(width / maxHistory * bar.fromEntry, rowTop + 0.15 * rowHeight),
                        QPointF(width / maxHistory * bar.toEntry, rowTop + 0.85 * rowHeight));
      paint::fillRect(painter, body, barFill);
      paint::fillRect(painter, snap.hLineBelow(body.top(), body.left(), body.right(), 1.0), barEdge);
      paint::fillRect(painter, snap.hLineAbove(body.bottom(), body.left(), body.right(), 1.0), barEdge);
    }
  }
  painter.restore();

  if (!history || history->empty()) return;
  paint::DeviceSpace device(painter);
  // Points are mapped through the device space, so the pen must scale too: 3 becomes 6 when
  // scaleY() is 2.
  const double penWidth = kTracePenWidthPx * device.scaleY();
  // Half the pen plus one pixel of margin, so the sprite's rectangle does not cut off the edge of
  // the stroke.
  const double reach = penWidth / 2.0 + 1.0;
  paint::ShapeSprite& sprite = traceSprite();
  const PitchHistory& h = *history;
  const int count = static_cast<int>(h.size());
  std::vector<QPointF> points;
  points.reserve(static_cast<std::size_t>(count));
  // Pieces of one colour: consecutive valued entries, split where the colour
  // changes; a split point belongs to both pieces so the line stays whole.
  auto flush = [&](const QColor& colour) {
    // A single point makes no line, so a lone valued entry between two gaps draws nothing.
    if (points.size() >= 2) {
      // The first and last points give the horizontal extent, which relies on x growing along the
      // piece; y has no such order and needs the scan.
      double lo = points.front().y(), hi = lo;
      for (const QPointF& p : points) {
        lo = std::min(lo, p.y());
        hi = std::max(hi, p.y());
      }
      const int left = static_cast<int>(std::floor(points.front().x() - reach));
      const int right = static_cast<int>(std::ceil(points.back().x() + reach));
      const int y0 = static_cast<int>(std::floor(lo - reach));
      const int y1 = static_cast<int>(std::ceil(hi + reach));
      sprite.begin(left, y0, right - left, y1 - y0);
      sprite.strokeMonotonicPolyline(points.data(), static_cast<int>(points.size()), penWidth, colour);
      sprite.drawTo(painter);
    }
    points.clear();
  };
  QColor colour;
  for (int k = 0; k < count; ++k) {
    if (!h[static_cast<std::size_t>(k)]) {
      // A gap ends the piece so that no line bridges it. Before the first valued entry there are
      // no points, so the unset colour is not used.
      flush(colour);
      continue;
    }
    const double value = *h[static_cast<std::size_t>(k)];
    const QPointF at = device.map(QPointF(xOfEntry(k, width), yOfPitch(value)));
    const QColor own = traceColour(*this, k, value);
    if (!points.empty() && own != colour) {
      // Saved before flush, which clears the points. The segment from the joint to the new point
      // takes the new point's colour.
      const QPointF joint = points.back();
      flush(colour);
      points.push_back(joint);
    }
    colour = own;
    points.push_back(at);
  }
  // The last piece has no later gap or colour change to close it.
  flush(colour);
}

std::optional<int> litKeyOf(const PitchHistory& history) {
  // Only the newest entry counts: a gap there lights no key, even when earlier entries hold a
  // pitch.
  if (history.empty() || !history.back()) return std::nullopt;
  return static_cast<int>(roundHalfAway(*history.back()));
}

class LiveScrollingCanvas::Grid : public QWidget {
 public:
  Grid(LiveScrollingCanvas& owner, QWidget* parent) : QWidget(parent), owner_(owner) {
    setFixedHeight(LiveGeometry::kGridHeightPx);
    // Qt does not erase the widget before painting, so paintEvent has to cover the exposed area
    // itself, through the key column fill and the opaque rows that trace_.background enables.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    painter.setClipRect(event->rect());
    const LivePitchPainter& trace = owner_.trace_;

    timeline::PianoKeysPainter keys;
    keys.minMidi = trace.minMidi;
    keys.maxMidi = trace.maxMidi;
    keys.zoomY = trace.rowHeight;
    keys.isDrums = false;
    keys.playheadTime = 0.5;
    auto notes = std::make_shared<timeline::DisplayNotes>();
    if (trace.history && !trace.history->empty() && trace.history->back()) {
      // The current pitch as a note sounding across the playhead, so the key
      // column lights its key in the tuning colour of its distance.
      timeline::DisplayNote note;
      note.startSec = 0.0;
      note.endSec = 1.0;
      note.actualMidi = *trace.history->back();
      // The condition above guarantees a value here. A pitch of 60.3 gives key 60, while
      // actualMidi keeps the fraction.
      note.displayMidi = *litKeyOf(*trace.history);
      notes->notes.push_back(note);
      notes->longestSec = 1.0;
    }
    keys.notes = std::move(notes);
    painter.save();
    // setClipRect replaces the current clip, so the exposed rectangle must be intersected again or
    // painting would spill beyond it.
    const QRect keyColumn = QRect(0, 0, LiveGeometry::kKeyColumnWidthPx, height()).intersected(event->rect());
    painter.setClipRect(keyColumn);
    // Black keys are 87 % opaque: they show the background through.
    painter.fillRect(keyColumn, palette::kRollBackground);
    keys.paint(painter, QSize(LiveGeometry::kKeyColumnWidthPx, height()));
    painter.restore();

    const QRect traceArea(LiveGeometry::kKeyColumnWidthPx, 0, width() - LiveGeometry::kKeyColumnWidthPx, height());
    // Set before the translation, because the rectangle is in widget coordinates while the trace
    // paints from its own origin.
    painter.setClipRect(traceArea.intersected(event->rect()));
    painter.translate(traceArea.topLeft());
    trace.paint(painter, traceArea.size());
  }

 private:
  LiveScrollingCanvas& owner_;
};

LiveScrollingCanvas::LiveScrollingCanvas(int maxHistory, QWidget* parent) : QScrollArea(parent) {
  trace_.maxHistory = maxHistory;
  trace_.background = palette::kRollBackground;
  setObjectName(QStringLiteral("liveScrollingCanvas"));
  setFrameShape(QFrame::NoFrame);
  // The grid follows the viewport's width, but its fixed height stays, so scrolling is vertical
  // only.
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ui::makeFlat(verticalScrollBar());
  setWidget(new Grid(*this, this));
}

void LiveScrollingCanvas::setHistory(std::shared_ptr<const PitchHistory> history,
                                     std::shared_ptr<const std::vector<TargetBar>> targets) {
  trace_.history = std::move(history);
  trace_.targets = std::move(targets);
  if (trace_.history) {
    // Searching from the back passes over trailing gaps, so the last heard pitch stays in view; if
    // there is none, the scroll position is left alone.
    const auto latest = std::find_if(trace_.history->rbegin(), trace_.history->rend(),
                                     [](const std::optional<double>& e) { return e.has_value(); });
    if (latest != trace_.history->rend()) {
      // Zero when the viewport is taller than the grid, which keeps the upper bound of the clamp
      // from falling below its lower one.
      const int extentPx = std::max(0, LiveGeometry::kGridHeightPx - viewport()->height());
      // With maxMidi 84, a pitch of 74, rows of 20 and a viewport of 300 this is 200 - 150 + 10 =
      // 60, which puts the row's middle, 210, at the viewport's middle.
      const double centred =
          (trace_.maxMidi - **latest) * trace_.rowHeight - viewport()->height() / 2.0 + trace_.rowHeight / 2.0;
      verticalScrollBar()->setValue(static_cast<int>(std::clamp(centred, 0.0, static_cast<double>(extentPx))));
    }
  }
  // Runs for a null history too, so that an old trace is cleared from the screen.
  widget()->update();
}

}  // namespace tonvik::pedagogy
