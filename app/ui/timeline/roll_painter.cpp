// The roll. A 5-minute stem holds some 10 000 notes with a hundred contour
// points each, and the canvas repaints it on every scroll, so the painter
// draws only its window, fills the grid with precomputed opaque colours, and
// hands the notes' shapes to a batcher that merges shapes of one colour into
// one path while keeping every overlap of different colours in list order.
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "ui/timeline/paint_support.h"
#include "ui/timeline/painters.h"
#include "ui/timeline/palette.h"

namespace tonvik::timeline {

namespace {

using paint::PixelSnap;

constexpr double kBarLineMargin = 50.0;
constexpr double kContourMargin = 100.0;
constexpr double kNoteMargin = 50.0;
constexpr double kBodyRadius = 4.0;
constexpr double kBodyInset = 0.15;  // of a row, above and below a note's body

bool isBlackKey(int midi) {
  switch (((midi % 12) + 12) % 12) {
    case 1:
    case 3:
    case 6:
    case 8:
    case 10: return true;
    default: return false;
  }
}

// Remembers which pending shapes cover which part of the window, so a new shape
// can tell whether it overlaps a shape that would be drawn after it.
class OverlapGrid {
 public:
  OverlapGrid(double left, double top, double right, double bottom)
      : left_(left), top_(top), cols_(cellCount(right - left)), rows_(cellCount(bottom - top)) {
    heads_.assign(static_cast<std::size_t>(cols_) * rows_, -1);
    stamps_.assign(heads_.size(), 0);
  }

  // True when a pending shape of a batch drawn after `batch` intersects `r`.
  bool blocks(const QRectF& r, int batch) const {
    int c0, c1, r0, r1;
    cells(r, c0, c1, r0, r1);
    for (int row = r0; row <= r1; ++row) {
      for (int col = c0; col <= c1; ++col) {
        const std::size_t cell = static_cast<std::size_t>(row) * cols_ + col;
        if (stamps_[cell] != generation_) continue;
        for (int e = heads_[cell]; e >= 0; e = entries_[e].next) {
          if (entries_[e].batch > batch && entries_[e].rect.intersects(r)) return true;
        }
      }
    }
    return false;
  }

  void add(const QRectF& r, int batch) {
    int c0, c1, r0, r1;
    cells(r, c0, c1, r0, r1);
    for (int row = r0; row <= r1; ++row) {
      for (int col = c0; col <= c1; ++col) {
        const std::size_t cell = static_cast<std::size_t>(row) * cols_ + col;
        if (stamps_[cell] != generation_) {
          stamps_[cell] = generation_;
          heads_[cell] = -1;
        }
        entries_.push_back({r, batch, heads_[cell]});
        heads_[cell] = static_cast<int>(entries_.size()) - 1;
      }
    }
  }

  void clear() {
    ++generation_;
    entries_.clear();
  }

 private:
  static constexpr double kCell = 32.0;
  static int cellCount(double span) { return std::max(1, static_cast<int>(std::ceil(span / kCell)) + 1); }

  void cells(const QRectF& r, int& c0, int& c1, int& r0, int& r1) const {
    auto clampCol = [this](double x) {
      return std::clamp(static_cast<int>(std::floor((x - left_) / kCell)), 0, cols_ - 1);
    };
    auto clampRow = [this](double y) {
      return std::clamp(static_cast<int>(std::floor((y - top_) / kCell)), 0, rows_ - 1);
    };
    c0 = clampCol(r.left());
    c1 = clampCol(r.right());
    r0 = clampRow(r.top());
    r1 = clampRow(r.bottom());
  }

  struct Entry {
    QRectF rect;
    int batch;
    int next;
  };
  double left_, top_;
  int cols_, rows_;
  std::vector<int> heads_;
  std::vector<std::uint32_t> stamps_;
  std::vector<Entry> entries_;
  std::uint32_t generation_ = 1;
};

// Collects the notes' shapes into one batch per kind and colour. Batches are
// drawn in the order they were opened; a shape that overlaps a pending shape of
// a later batch first flushes everything, so overlapping shapes of different
// batches keep list order. Shapes of one batch are merged (same colour, one
// coverage), which is the only difference from drawing them one by one.
class ShapeBatcher {
 public:
  ShapeBatcher(QPainter& painter, OverlapGrid& grid) : p_(painter), grid_(grid) {}
  ~ShapeBatcher() { flush(); }

  void fill(const QPainterPath& shape, const QRectF& bounds, QColor colour) {
    Batch& b = open(Kind::fill, colour.rgba(), 0.0, bounds);
    b.path.addPath(shape);
  }
  void fillRoundedRect(const QRectF& r, double radius, QColor colour) {
    Batch& b = open(Kind::fill, colour.rgba(), 0.0, r.adjusted(-1, -1, 1, 1));
    b.path.addRoundedRect(r, radius, radius);
  }
  void fillEllipse(const QPointF& centre, double radius, QColor colour) {
    const QRectF r(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    Batch& b = open(Kind::fill, colour.rgba(), 0.0, r.adjusted(-1, -1, 1, 1));
    b.path.addEllipse(r);
  }
  void strokeRoundedRect(const QRectF& r, double radius, QColor colour, double width) {
    const double m = width / 2.0 + 1.0;
    Batch& b = open(Kind::stroke, colour.rgba(), width, r.adjusted(-m, -m, m, m));
    b.path.addRoundedRect(r, radius, radius);
  }
  // A polyline already built in `line`; `bounds` covers its points.
  void strokePolyline(const QPainterPath& line, const QRectF& bounds, QColor colour, double width) {
    const double m = width / 2.0 + 1.0;
    Batch& b = open(Kind::stroke, colour.rgba(), width, bounds.adjusted(-m, -m, m, m));
    b.path.addPath(line);
  }
  void text(QPointF topLeft, const QString& label, const paint::TextStyle& style, const QRectF& bounds) {
    Batch& b = open(Kind::text, 0, 0.0, bounds.adjusted(-2, -2, 2, 2));
    b.texts.push_back({topLeft, label, style});
  }

  void flush() {
    for (Batch& b : batches_) {
      switch (b.kind) {
        case Kind::fill: p_.fillPath(b.path, QColor::fromRgba(b.colour)); break;
        case Kind::stroke: {
          QPen pen(QColor::fromRgba(b.colour), b.width);
          pen.setCapStyle(Qt::RoundCap);
          pen.setJoinStyle(Qt::RoundJoin);
          p_.strokePath(b.path, pen);
          break;
        }
        case Kind::text:
          for (const auto& t : b.texts) paint::drawText(p_, t.topLeft, t.label, t.style);
          break;
      }
    }
    batches_.clear();
    grid_.clear();
  }

 private:
  enum class Kind { fill, stroke, text };
  struct PendingText {
    QPointF topLeft;
    QString label;
    paint::TextStyle style;
  };
  struct Batch {
    Kind kind;
    QRgb colour;
    double width;
    QPainterPath path;
    std::vector<PendingText> texts;
  };

  Batch& open(Kind kind, QRgb colour, double width, const QRectF& bounds) {
    int index = find(kind, colour, width);
    if (index >= 0 && grid_.blocks(bounds, index)) {
      flush();
      index = -1;
    }
    if (index < 0) {
      batches_.push_back({kind, colour, width, {}, {}});
      batches_.back().path.setFillRule(Qt::WindingFill);
      index = static_cast<int>(batches_.size()) - 1;
    }
    grid_.add(bounds, index);
    return batches_[index];
  }

  int find(Kind kind, QRgb colour, double width) const {
    for (std::size_t i = 0; i < batches_.size(); ++i) {
      const Batch& b = batches_[i];
      if (b.kind == kind && b.colour == colour && b.width == width) return static_cast<int>(i);
    }
    return -1;
  }

  QPainter& p_;
  OverlapGrid& grid_;
  std::vector<Batch> batches_;
};

// The label text and its bold width at one pixel size, per (display MIDI, deviation, edited).
struct LabelInfo {
  QString text;
  double boldWidthPerPx = 0.0;
  double blackHeightPerPx = 0.0;
};

const LabelInfo& labelFor(const DisplayNote& note, int deviation) {
  thread_local std::unordered_map<std::uint64_t, LabelInfo> labels;
  const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(note.displayMidi)) << 33) |
                            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(deviation)) << 1) |
                            (note.isEdited() ? 1u : 0u);
  auto it = labels.find(key);
  if (it != labels.end()) return it->second;
  if (labels.size() > 8192) labels.clear();
  LabelInfo info;
  info.text = noteLabel(note);
  info.boldWidthPerPx = paint::textSize(info.text, 100.0, QFont::Bold).width() / 100.0;
  info.blackHeightPerPx = paint::textSize(info.text, 100.0, QFont::Black).height() / 100.0;
  return labels.emplace(key, std::move(info)).first->second;
}

struct Window {
  double left, right, top, bottom;
};

}  // namespace

void AdvancedPianoRollPainter::paint(QPainter& painter, QSize size) const {
  const double contentWidth = size.width();
  const double height = size.height();
  Window win{std::max(0.0, scrollOffset - kContourMargin),
             std::min(contentWidth, scrollOffset + viewportWidth + kContourMargin), 0.0, height};
  if (painter.hasClipping()) {
    const QRectF clip = painter.clipBoundingRect();
    win.left = std::max(win.left, std::floor(clip.left()) - 1.0);
    win.right = std::min(win.right, std::ceil(clip.right()) + 1.0);
    win.top = std::max(win.top, std::floor(clip.top()) - 1.0);
    win.bottom = std::min(win.bottom, std::ceil(clip.bottom()) + 1.0);
  }
  if (win.right <= win.left || win.bottom <= win.top || zoomY <= 0.0) return;

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(Qt::NoPen);
  const PixelSnap snap(painter);
  const double winWidth = win.right - win.left;

  // 1. Grid: opaque fills only, the blends worked out once.
  const QColor plainRow = palette::kRollBackground;
  const QColor blackRow = paint::blendOver(plainRow, palette::withOpacity(palette::kWhite, 2));
  const QColor plainLine = paint::blendOver(plainRow, palette::withOpacity(palette::kWhite, 5));
  const QColor blackLine = paint::blendOver(blackRow, palette::withOpacity(palette::kWhite, 5));
  painter.fillRect(QRectF(win.left, win.top, winWidth, win.bottom - win.top), plainRow);
  for (int midi = maxMidi; midi >= minMidi; --midi) {
    const double y = (maxMidi - midi) * zoomY;
    if (y > win.bottom || y + zoomY < win.top) continue;
    const bool black = !isDrums && isBlackKey(midi);
    if (black) painter.fillRect(QRectF(win.left, y, winWidth, zoomY), blackRow);
    painter.fillRect(snap.hLineBelow(y, win.left, win.right, 1.0), black ? blackLine : plainLine);
  }

  // 2. Bar lines.
  const QColor barGlow = palette::withOpacity(palette::kCyanAccent, 8);
  const QColor barCore = palette::withOpacity(palette::kCyanAccent, 25);
  const double barLeft = scrollOffset - kBarLineMargin;
  const double barRight = scrollOffset + viewportWidth + kBarLineMargin;
  for (double bar : barLines) {
    const double x = bar * zoomX;
    if (x < barLeft || x > barRight) continue;
    painter.fillRect(snap.vLine(x, win.top, win.bottom, 4.0), barGlow);
    painter.fillRect(snap.vLine(x, win.top, win.bottom, 1.0), barCore);
  }

  painter.setRenderHint(QPainter::Antialiasing, true);
  const double deviceScale = snap.scale();
  // Points closer than a device pixel add nothing visible to a 2-px line.
  const double minStep = 1.0 / std::max(deviceScale, 1e-6);

  // 3. The continuous X-Ray line.
  if (isXrayMode && !isDrums && !isDualContourActive && continuousXray && !continuousXray->empty()) {
    const double left = scrollOffset - kContourMargin;
    const double right = scrollOffset + viewportWidth + kContourMargin;
    QPainterPath line;
    bool penUp = true;
    bool havePrev = false;
    double prevTime = 0.0;
    double lastX = 0.0;
    std::optional<QPointF> held;  // skipped point that ends the current run if nothing follows
    for (const ContourPoint& pt : *continuousXray) {
      const double x = pt.timeSec * zoomX;
      const bool gap = havePrev && pt.timeSec - prevTime > kContourGapSec;
      havePrev = true;
      prevTime = pt.timeSec;
      if (x < left || x > right) {
        if (held) line.lineTo(*held);
        held.reset();
        penUp = true;
        continue;
      }
      const QPointF at(x, (maxMidi - pt.midi) * zoomY + zoomY / 2.0);
      if (penUp || gap) {
        if (held) line.lineTo(*held);
        held.reset();
        line.moveTo(at);
        lastX = x;
        penUp = false;
      } else if (std::abs(x - lastX) < minStep) {
        held = at;
      } else {
        held.reset();
        line.lineTo(at);
        lastX = x;
      }
    }
    if (held) line.lineTo(*held);
    QPen pen(palette::withOpacity(palette::kTealAccent, 35), 2.0);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.strokePath(line, pen);
  }

  // 4. Cut regions and the cut being dragged.
  painter.setRenderHint(QPainter::Antialiasing, false);
  const QColor cutFill = palette::withOpacity(palette::kRedAccent, 15);
  const QColor cutEdge = palette::withOpacity(palette::kRedAccent, 50);
  for (const CutRegion& cut : selectedCutRegions) {
    const double x1 = std::min(cut.startSec, cut.endSec) * zoomX;
    const double x2 = std::max(cut.startSec, cut.endSec) * zoomX;
    if (x2 < win.left - 1.0 || x1 > win.right + 1.0) continue;
    const QRectF leftEdge = snap.vLine(x1, win.top, win.bottom, 1.0);
    const QRectF rightEdge = snap.vLine(x2, win.top, win.bottom, 1.0);
    // The shade runs under both edge lines, so the edges look alike on either side.
    painter.fillRect(QRectF(QPointF(std::max(leftEdge.left(), win.left - 1.0), win.top),
                            QPointF(std::min(rightEdge.right(), win.right + 1.0), win.bottom)),
                     cutFill);
    painter.fillRect(leftEdge, cutEdge);
    painter.fillRect(rightEdge, cutEdge);
  }
  if (cutDragStartX && cutDragCurrentX) {
    const double x1 = std::min(*cutDragStartX, *cutDragCurrentX);
    const double x2 = std::max(*cutDragStartX, *cutDragCurrentX);
    painter.fillRect(QRectF(QPointF(x1, 0.0), QPointF(x2, height)), palette::withOpacity(palette::kWhite, 15));
    const QColor outline = palette::kWhite;
    painter.fillRect(snap.vLine(x1, 0.0, height, 1.5), outline);
    painter.fillRect(snap.vLine(x2, 0.0, height, 1.5), outline);
    painter.fillRect(snap.hLine(0.0, x1, x2, 1.5), outline);
    painter.fillRect(snap.hLine(height, x1, x2, 1.5), outline);
  }

  // 5. Notes.
  painter.setRenderHint(QPainter::Antialiasing, true);
  if (notes && !notes->notes.empty()) {
    const double noteLeft = scrollOffset - kNoteMargin;
    const double noteRight = scrollOffset + viewportWidth + kNoteMargin;
    OverlapGrid grid(win.left - kNoteMargin, win.top - zoomY, win.right + kNoteMargin, win.bottom + zoomY);
    ShapeBatcher batch(painter, grid);
    const QColor ghostFill = palette::withOpacity(palette::kWhite, 15);
    const QColor ghostEdge = palette::withOpacity(palette::kWhite, 40);
    const QColor editedEdge = palette::withOpacity(palette::kWhite, 85);
    const QColor contourWhite = palette::kWhite;
    const QColor contourFaint = palette::withOpacity(palette::kWhite, 30);
    const double fontSize = std::clamp(0.6 * zoomY, 6.0, 14.0);
    const std::vector<float>& cents = notes->contourCents;
    const int count = static_cast<int>(notes->notes.size());
    QPainterPath contour;

    for (int i = 0; i < count; ++i) {
      const DisplayNote& n = notes->notes[i];
      if (n.isHidden()) continue;
      const double x1 = n.startSec * zoomX;
      const double x2 = n.drawnEndSec() * zoomX;
      if (std::max(x1, x2) < noteLeft || std::min(x1, x2) > noteRight) continue;
      const double yTop = (maxMidi - n.effectivePitch()) * zoomY;
      if (yTop > win.bottom + 3.0 * zoomY || yTop + zoomY < win.top - 3.0 * zoomY) continue;
      const double a = n.amplitude;

      if (isDrums || n.kind == NoteKind::drumHit) {
        const double radius = (0.15 + 0.4 * a) * zoomY;
        if (radius <= 0.0) continue;
        const double opacity = std::clamp(0.3 + 0.7 * a, 0.0, 1.0);
        batch.fillEllipse(QPointF(x1 + radius, yTop + zoomY / 2.0), radius,
                          palette::withOpacity(palette::kDeepOrangeAccent, opacity * 100.0));
        continue;
      }

      const bool active = activeNoteIndex && *activeNoteIndex == i;
      const bool quiet = a < 0.15;
      if (n.kind != NoteKind::xrayLine) {
        const double left = std::min(x1, x2);
        const double right = std::max(x1, x2);
        if (active) {
          const double ghostTop = (maxMidi - (n.actualMidi + dragStartSemitoneShift + n.centsShift / 100.0)) * zoomY;
          const QRectF ghost(QPointF(left, ghostTop + kBodyInset * zoomY),
                             QPointF(right, ghostTop + (1.0 - kBodyInset) * zoomY));
          batch.fillRoundedRect(ghost, kBodyRadius, ghostFill);
          batch.strokeRoundedRect(ghost, kBodyRadius, ghostEdge, 1.0);
        }
        const int deviation = tuningDeviationCents(n);
        QColor colour = n.isMuted ? palette::withOpacity(palette::kGrey, 30) : tuningColor(tuningClassOf(deviation));
        if (active) colour = palette::withOpacity(colour, 70);
        if (quiet) {
          colour = palette::withOpacity(colour, 35);
        } else if (isXrayMode && !active) {
          colour = palette::withOpacity(colour, 40);
        }
        const QRectF body(QPointF(left, yTop + kBodyInset * zoomY), QPointF(right, yTop + (1.0 - kBodyInset) * zoomY));
        batch.fillRoundedRect(body, kBodyRadius, colour);
        if (n.isEdited()) batch.strokeRoundedRect(body, kBodyRadius, editedEdge, 1.5);

        const double freeWidth = (x2 - x1) - 6.0;
        if (freeWidth > 10.0 && zoomY > 10.0) {
          const LabelInfo& label = labelFor(n, deviation);
          double size = fontSize;
          const double measured = label.boldWidthPerPx * size;
          if (measured > freeWidth) size *= freeWidth / measured;
          if (size >= 4.5) {
            const double textHeight = label.blackHeightPerPx * size;
            const QPointF at(x1 + 3.0, yTop + zoomY / 2.0 - textHeight / 2.0);
            paint::TextStyle style;
            style.pixelSize = size;
            style.weight = QFont::Black;
            style.fill = quiet ? palette::withOpacity(Qt::black, 25) : QColor(Qt::black);
            style.outline = quiet ? palette::withOpacity(palette::kWhite, 25) : palette::kWhite;
            style.outlineWidth = 2.0;
            // Black glyphs run a little wider than the bold measurement.
            batch.text(at, label.text, style, QRectF(at, QSizeF(label.boldWidthPerPx * size * 1.2 + 4.0, textHeight)));
          }
        }
      }

      // Per-note contour over the body.
      if (isXrayMode && n.contourCount > 0) {
        const int pts = n.contourCount;
        const double step = (x2 - x1) / std::max(pts - 1, 1);
        // One point per device pixel at most; the last point always stays.
        const int stride = std::max(1, static_cast<int>(std::floor(minStep / std::max(std::abs(step), 1e-9))));
        const double base = static_cast<double>(roundHalfAway(n.actualMidi)) + n.semitoneShift;
        const float* c = cents.data() + n.contourBegin;
        auto pointAt = [&](int j) {
          const double pitch = base + (c[j] * n.vibratoScale + n.centsShift) / 100.0;
          return QPointF(x1 + j * step, (maxMidi - pitch) * zoomY + zoomY / 2.0);
        };
        contour.clear();
        QPointF p0 = pointAt(0);
        double top = p0.y(), bottom = p0.y();
        contour.moveTo(p0);
        for (int j = stride; j < pts; j += stride) {
          const QPointF pj = pointAt(j);
          top = std::min(top, pj.y());
          bottom = std::max(bottom, pj.y());
          contour.lineTo(pj);
        }
        if ((pts - 1) % stride != 0) {
          const QPointF last = pointAt(pts - 1);
          top = std::min(top, last.y());
          bottom = std::max(bottom, last.y());
          contour.lineTo(last);
        }
        if (pts > 1) {
          const QRectF bounds(QPointF(std::min(x1, x2), top), QPointF(std::max(x1, x2), bottom));
          batch.strokePolyline(contour, bounds, n.kind == NoteKind::xrayLine ? contourFaint : contourWhite, 2.0);
        }
      }
    }
  }
  painter.restore();
}

bool AdvancedPianoRollPainter::shouldRepaint(const AdvancedPianoRollPainter& old) const {
  return notes != old.notes || continuousXray != old.continuousXray || scrollOffset != old.scrollOffset ||
         viewportWidth != old.viewportWidth || zoomX != old.zoomX || zoomY != old.zoomY || minMidi != old.minMidi ||
         maxMidi != old.maxMidi || isXrayMode != old.isXrayMode || isDrums != old.isDrums ||
         activeNoteIndex != old.activeNoteIndex || dragStartSemitoneShift != old.dragStartSemitoneShift ||
         isDualContourActive != old.isDualContourActive || selectedCutRegions != old.selectedCutRegions ||
         cutDragStartX != old.cutDragStartX || cutDragCurrentX != old.cutDragCurrentX || barLines != old.barLines;
}

}  // namespace tonvik::timeline
