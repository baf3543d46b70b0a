// The roll. A 5-minute stem holds some 10 000 notes with a hundred contour
// points each, and the canvas repaints it on every scroll, so the painter
// draws only its window, fills the grid with precomputed opaque colours, and
// renders each note (body, border, contour) into a small device-pixel sprite
// that is copied in list order: later notes cover earlier ones exactly, and no
// antialiased path goes through QPainter's span blending. A frame of many
// device pixels is painted in column bands on two threads (band_painting.h).
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ui/timeline/band_painting.h"
#include "ui/timeline/paint_support.h"
#include "ui/timeline/painters.h"
#include "ui/timeline/palette.h"

namespace tonvik::timeline {

namespace {

using paint::PixelSnap;

// Logical pixels past either side of the view in which bar lines are still drawn, so a line just
// outside can show its glow.
constexpr double kBarLineMargin = 50.0;
// Also sets how far the painted window itself reaches past the view, so it must not be smaller
// than the other margins.
constexpr double kContourMargin = 100.0;
// Notes are looked up and culled against the view widened by this: scrolled to 1000 px with an
// 800-px view, notes touching 950 to 1850 px are kept.
constexpr double kNoteMargin = 50.0;
constexpr double kBodyRadius = 4.0;
constexpr double kBodyInset = 0.15;  // of a row, above and below a note's body
// How far (logical px) a note's strokes and edge ramps reach past its time
// span; a note further than this outside the window draws nothing in it.
constexpr double kWindowSlack = 4.0;

// The label text and its bold width at one pixel size, per (display MIDI, deviation, edited).
struct LabelInfo {
  // Width and height are stored per pixel of font size, so one measurement serves every zoom: a
  // ratio of 3.2 gives 25.6 px at size 8.
  QString text;
  double boldWidthPerPx = 0.0;
  double blackHeightPerPx = 0.0;
};

// The cache is per thread, so bands painted in parallel need no lock. The returned reference holds
// only until a later call clears the map, so use it before asking for another label.
const LabelInfo& labelFor(const DisplayNote& note, int deviation) {
  thread_local std::unordered_map<std::uint64_t, LabelInfo> labels;
  // Bit 0 is the edited flag, bits 1 to 32 the deviation and the bits above them the MIDI number.
  // Going through uint32 first stops a negative deviation from sign-extending into the MIDI bits.
  const std::uint64_t key = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(note.displayMidi)) << 33) |
                            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(deviation)) << 1) |
                            (note.isEdited() ? 1u : 0u);
  auto it = labels.find(key);
  if (it != labels.end()) return it->second;
  // Dropping everything bounds the memory without tracking use; the labels still on screen are
  // simply measured again.
  if (labels.size() > 8192) labels.clear();
  LabelInfo info;
  info.text = noteLabel(note);
  info.boldWidthPerPx = paint::textSize(info.text, 100.0, QFont::Bold).width() / 100.0;
  info.blackHeightPerPx = paint::textSize(info.text, 100.0, QFont::Black).height() / 100.0;
  return labels.emplace(key, std::move(info)).first->second;
}

// The area to paint, in content coordinates: the view with its margin, cut down to the content and
// the painter's clip.
struct Window {
  double left, right, top, bottom;
};

// Sprites are reused between paints so their buffers keep their capacity.
paint::ShapeSprite& scratchSprite() {
  // One per thread, so two bands never share a buffer. Within a band the users take turns: the
  // X-Ray line is done with it before the notes begin.
  thread_local paint::ShapeSprite sprite;
  return sprite;
}

// `r` and `margin` are in device pixels. QRect's corner points are inclusive, hence the minus one:
// 10.3 to 20.6 with margin 1 gives pixels 9 to 21, a width of 13.
QRect deviceBounds(const QRectF& r, double margin) {
  const int left = static_cast<int>(std::floor(r.left() - margin));
  const int top = static_cast<int>(std::floor(r.top() - margin));
  const int right = static_cast<int>(std::ceil(r.right() + margin));
  const int bottom = static_cast<int>(std::ceil(r.bottom() + margin));
  return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

// Points the sprite draws straight into the painter's image while it lives.
class DirectDrawing {
 public:
  DirectDrawing(paint::ShapeSprite& sprite, QPainter& painter) : sprite_(sprite) { sprite_.drawDirectlyInto(painter); }
  // The sprite outlives the painter, so it has to be detached on every way out of the scope, early
  // returns included.
  ~DirectDrawing() { sprite_.detachTarget(); }
  DirectDrawing(const DirectDrawing&) = delete;
  DirectDrawing& operator=(const DirectDrawing&) = delete;

 private:
  paint::ShapeSprite& sprite_;
};

}  // namespace

// The stem's continuous pitch line in device pixels: runs of points joined
// while they are in the window and no more than kContourGapSec apart. Worked
// out once per paint and shared by the bands it is painted in.
struct XrayRuns {
  std::vector<QPointF> points;  // every run's points, one run after the other
  // Runs of three and two points give {0, 3, 5}, so run k spans runStarts[k] up to runStarts[k +
  // 1]. Empty when there is no run.
  std::vector<int> runStarts;   // where each run begins in `points`, then the end
};

namespace {

// Needs a non-null line. It cuts to the view with its margin and not to the clip, so that every
// band strokes the same runs.
XrayRuns xrayRuns(const AdvancedPianoRollPainter& r, QPainter& painter) {
  XrayRuns out;
  const double left = r.scrollOffset - kContourMargin;
  const double right = r.scrollOffset + r.viewportWidth + kContourMargin;
  paint::DeviceSpace device(painter);
  std::vector<QPointF>& points = out.points;
  std::vector<int>& runStarts = out.runStarts;
  bool penUp = true;
  bool havePrev = false;
  double prevTime = 0.0;
  std::optional<QPointF> held;  // a point within a device pixel of the last one, kept only if the run ends on it
  // Closes the current run on its true last point and lifts the pen, so the next point in view
  // opens a new run.
  auto endRun = [&] {
    if (held) points.push_back(*held);
    held.reset();
    // A run of one point draws nothing.
    if (!runStarts.empty() && static_cast<int>(points.size()) - runStarts.back() < 2) points.resize(runStarts.back());
    // Forgets the start of a run that was just emptied: with starts {0, 4} and five points, the
    // lone point goes, four remain, and the start 4 is removed.
    if (!runStarts.empty() && runStarts.back() == static_cast<int>(points.size())) runStarts.pop_back();
    penUp = true;
  };
  for (const ContourPoint& pt : *r.continuousXray) {
    const double x = pt.timeSec * r.zoomX;
    // The time is remembered for points outside the view too, so a gap is measured between
    // neighbours in the list, not between drawn points.
    const bool gap = havePrev && pt.timeSec - prevTime > kContourGapSec;
    havePrev = true;
    prevTime = pt.timeSec;
    if (x < left || x > right) {
      if (!penUp) endRun();
      continue;
    }
    // Half a row is added to reach the row's centre: with maxMidi 84 and zoomY 8, pitch 60.5 lies
    // at 23.5 × 8 + 4 = 192.
    const QPointF at = device.map(QPointF(x, (r.maxMidi - pt.midi) * r.zoomY + r.zoomY / 2.0));
    // Must come before the pen test: ending the run lifts the pen, so this same point starts the
    // next one.
    if (!penUp && gap) endRun();
    if (penUp) {
      runStarts.push_back(static_cast<int>(points.size()));
      points.push_back(at);
      penUp = false;
    } else if (std::abs(at.x() - points.back().x()) < 1.0 && std::abs(at.y() - points.back().y()) < 1.0) {
      // The distance is taken from the last kept point, not the previous one, so a slow drift
      // still adds a point once it amounts to a device pixel.
      held = at;
    } else {
      held.reset();
      points.push_back(at);
    }
  }
  if (!penUp) endRun();
  // The closing end index lets readers treat the last run like the others; it is added only when
  // there is a run.
  if (!runStarts.empty()) runStarts.push_back(static_cast<int>(points.size()));
  return out;
}

// The runs swept as strokes. Into a separate sprite, the runs go in tiles of
// 64 device columns so each copy stays small and the tiles meet without seams.
void paintXrayLine(const XrayRuns& runs, QPainter& painter, const Window& win) {
  if (runs.runStarts.empty()) return;
  const std::vector<QPointF>& points = runs.points;
  const std::vector<int>& runStarts = runs.runStarts;
  paint::DeviceSpace device(painter);
  const double penWidth = 2.0 * device.scaleY();
  paint::ShapeSprite& sprite = scratchSprite();
  DirectDrawing direct(sprite, painter);
  constexpr int kTile = 64;
  // Half the pen plus one pixel for the antialiased edge: at a vertical scale of 2 the pen is 4
  // wide and the reach is 3.
  const double reach = penWidth / 2.0 + 1.0;
  const QPointF winTopLeft = device.map(QPointF(win.left, win.top));
  const QPointF winBottomRight = device.map(QPointF(win.right, win.bottom));
  const int firstColumn = static_cast<int>(std::floor(winTopLeft.x() - reach));
  const int lastColumn = static_cast<int>(std::ceil(winBottomRight.x() + reach));
  // Drawing straight into the image copies nothing, so a single tile spans the window; the minimum
  // of 1 keeps the loop's step positive.
  const int tileWidth = sprite.isDirect() ? std::max(1, lastColumn - firstColumn) : kTile;
  const QColor colour = palette::withOpacity(palette::kTealAccent, 35);
  // A stretch of one run that touches the current tile, as an index into `points` and a number of
  // points.
  struct Piece {
    int begin, count;
  };
  std::vector<Piece> pieces;
  for (int tileLeft = firstColumn; tileLeft < lastColumn; tileLeft += tileWidth) {
    const double from = tileLeft - reach;
    const double to = tileLeft + tileWidth + reach;
    pieces.clear();
    // Inverted limits, so the first point sets both.
    double top = 1e300, bottom = -1e300;
    for (std::size_t k = 0; k + 1 < runStarts.size(); ++k) {
      const QPointF* first = points.data() + runStarts[k];
      const QPointF* last = points.data() + runStarts[k + 1];  // one past
      // Reading the last point relies on no run being empty. This test and the two searches below
      // need x to rise along a run.
      if ((last - 1)->x() < from || first->x() > to) continue;
      // The points that reach the tile and one more on either side.
      const QPointF* lo = std::lower_bound(first, last, from, [](const QPointF& p, double x) { return p.x() < x; });
      const QPointF* hi = std::upper_bound(lo, last, to, [](double x, const QPointF& p) { return x < p.x(); });
      // A segment can cross the tile with both ends outside it. With points at 0, 50 and 150 and
      // limits 62 and 130, both searches stop at 150; stepping out by one on each side keeps the
      // segment from 50 to 150.
      if (lo > first) --lo;
      if (hi < last) ++hi;
      if (hi - lo < 2) continue;
      for (const QPointF* p = lo; p < hi; ++p) {
        top = std::min(top, p->y());
        bottom = std::max(bottom, p->y());
      }
      pieces.push_back({static_cast<int>(lo - points.data()), static_cast<int>(hi - lo)});
    }
    if (pieces.empty()) continue;
    // The sprite is only as tall as the points in this tile need, not as tall as the whole line.
    const int y0 = static_cast<int>(std::floor(top - reach));
    const int y1 = static_cast<int>(std::ceil(bottom + reach));
    sprite.begin(tileLeft, y0, tileWidth, y1 - y0);
    for (const Piece& piece : pieces) {
      sprite.strokeMonotonicPolyline(points.data() + piece.begin, piece.count, penWidth, colour);
    }
    sprite.drawTo(painter);
  }
}

// Needs non-null notes. Each note passes from coarse to fine culling and is then drawn in order:
// ghost, body, border, label, contour. Drum hits and X-Ray lines leave the loop early with their
// own simpler shapes.
void paintNotes(const AdvancedPianoRollPainter& r, QPainter& painter, const Window& win) {
  const double zoomY = r.zoomY;
  const double noteLeft = r.scrollOffset - kNoteMargin;
  const double noteRight = r.scrollOffset + r.viewportWidth + kNoteMargin;
  paint::DeviceSpace device(painter);
  const double sx = device.scaleX();
  const double sy = device.scaleY();
  // One point per device pixel at most: closer points add nothing visible to a 2-px line.
  const double minStep = 1.0 / std::max(sx, 1e-6);
  const QColor ghostFill = palette::withOpacity(palette::kWhite, 15);
  const QColor ghostEdge = palette::withOpacity(palette::kWhite, 40);
  const QColor editedEdge = palette::withOpacity(palette::kWhite, 85);
  const QColor contourWhite = palette::kWhite;
  const QColor contourFaint = palette::withOpacity(palette::kWhite, 30);
  // Six tenths of a row, held between 6 and 14 px: a 16-px row gives 9.6, a 30-px row 14.
  const double fontSize = std::clamp(0.6 * zoomY, 6.0, 14.0);
  const std::vector<float>& cents = r.notes->contourCents;
  paint::ShapeSprite& sprite = scratchSprite();
  DirectDrawing direct(sprite, painter);
  std::vector<QPointF> contour;

  // The window is turned into seconds to narrow the search. Without a positive zoom that division
  // has no meaning, so the whole list is walked; the tests in the loop still decide what is drawn.
  const auto [first, last] = r.zoomX > 0.0 ? r.notes->indicesAround(noteLeft / r.zoomX, noteRight / r.zoomX)
                                           : std::pair{0, static_cast<int>(r.notes->notes.size())};
  for (int i = first; i < last; ++i) {
    const DisplayNote& n = r.notes->notes[i];
    if (n.isHidden()) continue;
    const double x1 = n.startSec * r.zoomX;
    const double x2 = n.drawnEndSec() * r.zoomX;
    // The ends are ordered first, so a note whose drawn end lies before its start is still culled
    // correctly.
    if (std::max(x1, x2) < noteLeft || std::min(x1, x2) > noteRight) continue;
    const double yTop = (r.maxMidi - n.effectivePitch()) * zoomY;
    // Three rows of slack on either side, because a contour may swing out of the row its note's
    // body lies in.
    if (yTop > win.bottom + 3.0 * zoomY || yTop + zoomY < win.top - 3.0 * zoomY) continue;
    const double a = n.amplitude;

    if (r.isDrums || n.kind == NoteKind::drumHit) {
      // Louder hits are larger and more opaque: with 8-px rows, amplitude 0 gives a radius of 1.2
      // px at 30 per cent and amplitude 1 gives 4.4 px at 100.
      const double radius = (0.15 + 0.4 * a) * zoomY;
      if (radius <= 0.0) continue;
      // The circle starts at the onset and its width depends on the radius, not on the note's end,
      // so it needs its own test.
      if (x1 + 2.0 * radius + kWindowSlack < win.left || x1 - kWindowSlack > win.right) continue;
      const double opacity = std::clamp(0.3 + 0.7 * a, 0.0, 1.0);
      const QPointF centre = device.map(QPointF(x1 + radius, yTop + zoomY / 2.0));
      const double deviceRadius = radius * sy;
      const QRect box = deviceBounds(
          QRectF(centre.x() - deviceRadius, centre.y() - deviceRadius, 2 * deviceRadius, 2 * deviceRadius), 1.0);
      sprite.begin(box.left(), box.top(), box.width(), box.height());
      sprite.fillCircle(centre, deviceRadius, palette::withOpacity(palette::kDeepOrangeAccent, opacity * 100.0));
      sprite.drawTo(painter);
      continue;
    }

    // `activeNoteIndex` counts in the full note list, as `i` does, not among the visible notes.
    const bool active = r.activeNoteIndex && *r.activeNoteIndex == i;
    const bool quiet = a < 0.15;
    const double left = std::min(x1, x2);
    const double right = std::max(x1, x2);
    // The earlier test used the view; this one uses the window, which a clip can make much
    // narrower, as when a frame is split into bands.
    if (right + kWindowSlack < win.left || left - kWindowSlack > win.right) continue;

    // Contour points in device pixels, decimated to about one per device pixel.
    contour.clear();
    if (r.isXrayMode && n.contourCount > 1) {
      const int pts = n.contourCount;
      // The points are spread evenly from start to end; the check for more than one point keeps
      // this from dividing by zero.
      const double step = (x2 - x1) / (pts - 1);
      // Skips points that would share a device pixel: 101 points over 50 px lie 0.5 px apart, so
      // at scale 1 every second one is taken. The tiny lower limit guards against a note of no
      // length.
      const int stride = std::max(1, static_cast<int>(std::floor(minStep / std::max(std::abs(step), 1e-9))));
      // Contour values are cents from the rounded pitch, so the fractional part of `actualMidi`
      // must not be added again here.
      const double base = static_cast<double>(roundHalfAway(n.actualMidi)) + n.semitoneShift;
      const float* c = cents.data() + n.contourBegin;
      auto pointAt = [&](int j) {
        // The vibrato scale acts on the stored deviation alone and the cents shift moves the whole
        // line: base 60, 20 cents, scale 0.5 and shift 10 give 60.2.
        const double pitch = base + (c[j] * n.vibratoScale + n.centsShift) / 100.0;
        return device.map(QPointF(x1 + j * step, (r.maxMidi - pitch) * zoomY + zoomY / 2.0));
      };
      for (int j = 0; j < pts; j += stride) contour.push_back(pointAt(j));
      // The line must reach the note's end even if the stride steps over it: of 101 points with
      // stride 3 the loop stops at 99, and point 100 is added.
      if ((pts - 1) % stride != 0) contour.push_back(pointAt(pts - 1));
    }
    QRectF contourBox;
    if (!contour.empty()) {
      double top = contour.front().y(), bottom = top;
      for (const QPointF& p : contour) {
        top = std::min(top, p.y());
        bottom = std::max(bottom, p.y());
      }
      // The first and last points bound x because the steps all go one way; normalizing covers a
      // note that runs backwards.
      contourBox = QRectF(QPointF(contour.front().x(), top), QPointF(contour.back().x(), bottom)).normalized();
    }
    // Half of the 2-px contour pen in device pixels, and one more for the soft edge.
    const double contourReach = sy + 1.0;

    // This kind has no body or label, so outside X-Ray mode, where no contour is built, it draws
    // nothing.
    if (n.kind == NoteKind::xrayLine) {
      if (contour.empty()) continue;
      const QRect box = deviceBounds(contourBox, contourReach);
      sprite.begin(box.left(), box.top(), box.width(), box.height());
      sprite.strokeMonotonicPolyline(contour.data(), static_cast<int>(contour.size()), 2.0 * sy, contourFaint);
      sprite.drawTo(painter);
      continue;
    }

    // The ghost marks the active note's pitch at `dragStartSemitoneShift`, while the body follows
    // its current pitch. It is drawn first, so the body covers it where they overlap.
    if (active) {
      const double ghostTop = (r.maxMidi - (n.actualMidi + r.dragStartSemitoneShift + n.centsShift / 100.0)) * zoomY;
      const QRectF ghost(device.map(QPointF(left, ghostTop + kBodyInset * zoomY)),
                         device.map(QPointF(right, ghostTop + (1.0 - kBodyInset) * zoomY)));
      const QRect box = deviceBounds(ghost, sx + 1.0);
      sprite.begin(box.left(), box.top(), box.width(), box.height());
      sprite.fillRoundedRect(ghost, kBodyRadius * sx, ghostFill);
      sprite.strokeRoundedRect(ghost, kBodyRadius * sx, 1.0 * sx, ghostEdge);
      sprite.drawTo(painter);
    }

    const int deviation = tuningDeviationCents(n);
    // withOpacity() replaces the alpha instead of multiplying it, so the last rule that applies
    // decides: a note both active and quiet ends at 35 per cent, and an active muted one at 70
    // unless it is quiet.
    QColor colour = n.isMuted ? palette::withOpacity(palette::kGrey, 30) : tuningColor(tuningClassOf(deviation));
    if (active) colour = palette::withOpacity(colour, 70);
    if (quiet) {
      colour = palette::withOpacity(colour, 35);
    } else if (r.isXrayMode && !active) {
      colour = palette::withOpacity(colour, 40);
    }
    const QRectF body(device.map(QPointF(left, yTop + kBodyInset * zoomY)),
                      device.map(QPointF(right, yTop + (1.0 - kBodyInset) * zoomY)));
    // Body and contour share one sprite, so its box has to hold both; the contour may rise well
    // above or below the body.
    QRect box = deviceBounds(body, 1.5 * sx + 1.0);
    if (!contour.empty()) box = box.united(deviceBounds(contourBox, contourReach));
    sprite.begin(box.left(), box.top(), box.width(), box.height());
    sprite.fillRoundedRect(body, kBodyRadius * sx, colour);
    if (n.isEdited()) sprite.strokeRoundedRect(body, kBodyRadius * sx, 1.5 * sx, editedEdge);

    // Three pixels of padding at each end. A note running backwards gives a negative width and so
    // gets no label.
    const double freeWidth = (x2 - x1) - 6.0;
    if (freeWidth > 10.0 && zoomY > 10.0) {
      const LabelInfo& label = labelFor(n, deviation);
      double size = fontSize;
      const double measured = label.boldWidthPerPx * size;
      // Shrinks the text to fit: a label 4 px wide per pixel of size measures 38.4 at 9.6; with 30
      // free, the size becomes 7.5. Below 4.5 it is left out.
      if (measured > freeWidth) size *= freeWidth / measured;
      if (size >= 4.5) {
        paint::TextStyle style;
        style.pixelSize = size;
        style.weight = QFont::Black;
        style.fill = quiet ? palette::withOpacity(Qt::black, 25) : QColor(Qt::black);
        style.outline = quiet ? palette::withOpacity(palette::kWhite, 25) : palette::kWhite;
        style.outlineWidth = 2.0;
        QPointF origin;
        // Without a picture the note goes on unlabelled, with body and contour still together in
        // the sprite.
        if (const QImage* text = paint::textImage(label.text, style, sy, origin)) {
          // The label goes over the body and under the contour.
          sprite.drawTo(painter);
          // Centres the text on the row by its measured height; `origin` then shifts from the
          // text's corner to the picture's.
          const QPointF at =
              device.map(QPointF(x1 + 3.0, yTop + zoomY / 2.0 - label.blackHeightPerPx * size / 2.0)) + origin;
          painter.drawImage(QPoint(static_cast<int>(std::lround(at.x())), static_cast<int>(std::lround(at.y()))),
                            *text);
          // The body has already been drawn above, so without a contour nothing is left to do for
          // this note.
          if (contour.empty()) continue;
          const QRect lineBox = deviceBounds(contourBox, contourReach);
          // Starts the sprite afresh with the contour alone; keeping the body in it would paint
          // over the label and blend a translucent body twice.
          sprite.begin(lineBox.left(), lineBox.top(), lineBox.width(), lineBox.height());
        }
      }
    }
    if (!contour.empty()) {
      sprite.strokeMonotonicPolyline(contour.data(), static_cast<int>(contour.size()), 2.0 * sy, contourWhite);
    }
    sprite.drawTo(painter);
  }
}

}  // namespace

// The X-Ray runs are worked out before the frame is split, and the bands only read them. In the
// modes that show no such line they stay empty, and the line's painter returns at once.
int AdvancedPianoRollPainter::paint(QPainter& painter, QSize size) const {
  XrayRuns xray;
  if (isXrayMode && !isDrums && !isDualContourActive && continuousXray && !continuousXray->empty()) {
    xray = xrayRuns(*this, painter);
  }
  return paint::paintInColumnBands(painter, twoBandMinDevicePixels,
                                   [&](QPainter& band) { paintWindow(band, size, xray); });
}

// May run on two threads at once, so it only reads the members; what it needs to change is local
// or kept per thread. Layers are laid down from back to front.
void AdvancedPianoRollPainter::paintWindow(QPainter& painter, QSize size, const XrayRuns& xray) const {
  const double contentWidth = size.width();
  const double height = size.height();
  // Scrolled to 1000 px with an 800-px view, this spans 900 to 1900 px, cut to the content at
  // either end.
  Window win{std::max(0.0, scrollOffset - kContourMargin),
             std::min(contentWidth, scrollOffset + viewportWidth + kContourMargin), 0.0, height};
  // The clip is widened to whole pixels and one more, so rounding leaves no unpainted edge; the
  // painter's own clip still trims the excess.
  if (painter.hasClipping()) {
    const QRectF clip = painter.clipBoundingRect();
    win.left = std::max(win.left, std::floor(clip.left()) - 1.0);
    win.right = std::min(win.right, std::ceil(clip.right()) + 1.0);
    win.top = std::max(win.top, std::floor(clip.top()) - 1.0);
    win.bottom = std::min(win.bottom, std::ceil(clip.bottom()) + 1.0);
  }
  // Has to stay ahead of save(), so that leaving early needs no restore().
  if (win.right <= win.left || win.bottom <= win.top || zoomY <= 0.0) return;

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(Qt::NoPen);
  const PixelSnap snap(painter);
  const double winWidth = win.right - win.left;

  // 1. Grid: opaque fills only, the blends worked out once.
  const QColor plainRow = palette::kRollBackground;
  // Flattening the tint into an opaque colour gives the same look as blending it over the
  // background at every paint.
  const QColor blackRow = paint::blendOver(plainRow, palette::withOpacity(palette::kWhite, 2));
  const QColor plainLine = paint::blendOver(plainRow, palette::withOpacity(palette::kWhite, 5));
  const QColor blackLine = paint::blendOver(blackRow, palette::withOpacity(palette::kWhite, 5));
  // Each pixel is written once: rows in their own colour, the rest in the plain one.
  std::vector<paint::ScanlineGrid::Fill> rows;
  // Where the lowest row ends: MIDI 36 to 84 is 49 rows, or 392 px at 8 px each. The maximum turns
  // a reversed range into no rows, and the whole window is filled plain.
  const double rowsBottom = std::max(0, maxMidi - minMidi + 1) * zoomY;
  if (rowsBottom < win.bottom) {
    rows.push_back(
        {QRectF(QPointF(win.left, std::max(win.top, rowsBottom)), QPointF(win.right, win.bottom)), plainRow});
  }
  for (int midi = maxMidi; midi >= minMidi; --midi) {
    const double y = (maxMidi - midi) * zoomY;
    if (y > win.bottom || y + zoomY < win.top) continue;
    // Drum rows stand for kit pieces, not piano keys, so none is tinted.
    const bool black = !isDrums && isBlackKey(midi);
    rows.push_back({QRectF(win.left, y, winWidth, zoomY), black ? blackRow : plainRow});
    // The line follows its row in the list because later fills cover earlier ones when they are
    // painted one by one below.
    rows.push_back({snap.hLineBelow(y, win.left, win.right, 1.0), black ? blackLine : plainLine});
  }

  // 2. Bar lines.
  std::vector<paint::ScanlineGrid::Fill> bars;
  const QColor barGlow = palette::withOpacity(palette::kCyanAccent, 8);
  const QColor barCore = palette::withOpacity(palette::kCyanAccent, 25);
  const double barLeft = scrollOffset - kBarLineMargin;
  const double barRight = scrollOffset + viewportWidth + kBarLineMargin;
  for (double bar : barLines) {
    const double x = bar * zoomX;
    if (x < barLeft || x > barRight) continue;
    // The wide glow goes in first, so the thin core is blended on top of it.
    bars.push_back({snap.vLine(x, win.top, win.bottom, 4.0), barGlow});
    bars.push_back({snap.vLine(x, win.top, win.bottom, 1.0), barCore});
  }
  // If the grid cannot be prepared for this painter, the same fills are painted singly in the same
  // order: opaque rows, then translucent bars.
  if (const auto grid = paint::ScanlineGrid::prepare(painter, rows, bars)) {
    grid->draw();
  } else {
    for (const paint::ScanlineGrid::Fill& f : rows) painter.fillRect(f.rect, f.colour);
    for (const paint::ScanlineGrid::Fill& f : bars) paint::fillRect(painter, f.rect, f.colour);
  }

  // 3. The continuous X-Ray line.
  paintXrayLine(xray, painter, win);

  // 4. Cut regions and the cut being dragged.
  const QColor cutFill = palette::withOpacity(palette::kRedAccent, 15);
  const QColor cutEdge = palette::withOpacity(palette::kRedAccent, 50);
  for (const CutRegion& cut : selectedCutRegions) {
    // A region may be stored with its end before its start, so the ends are ordered before scaling
    // from seconds.
    const double x1 = std::min(cut.startSec, cut.endSec) * zoomX;
    const double x2 = std::max(cut.startSec, cut.endSec) * zoomX;
    // One pixel of slack keeps an edge line whose region ends just outside the window.
    if (x2 < win.left - 1.0 || x1 > win.right + 1.0) continue;
    const QRectF leftEdge = snap.vLine(x1, win.top, win.bottom, 1.0);
    const QRectF rightEdge = snap.vLine(x2, win.top, win.bottom, 1.0);
    // The shade runs under both edge lines, so the edges look alike on either side.
    paint::fillRect(painter,
                    QRectF(QPointF(std::max(leftEdge.left(), win.left - 1.0), win.top),
                           QPointF(std::min(rightEdge.right(), win.right + 1.0), win.bottom)),
                    cutFill);
    paint::fillRect(painter, leftEdge, cutEdge);
    paint::fillRect(painter, rightEdge, cutEdge);
  }
  // Unlike the stored regions, the drag's ends are already content pixels, so they are not
  // multiplied by the zoom. The box appears only once both ends are set.
  if (cutDragStartX && cutDragCurrentX) {
    const double x1 = std::min(*cutDragStartX, *cutDragCurrentX);
    const double x2 = std::max(*cutDragStartX, *cutDragCurrentX);
    paint::fillRect(painter, QRectF(QPointF(x1, 0.0), QPointF(x2, height)), palette::withOpacity(palette::kWhite, 15));
    const QColor outline = palette::kWhite;
    painter.fillRect(snap.vLine(x1, 0.0, height, 1.5), outline);
    painter.fillRect(snap.vLine(x2, 0.0, height, 1.5), outline);
    painter.fillRect(snap.hLine(0.0, x1, x2, 1.5), outline);
    painter.fillRect(snap.hLine(height, x1, x2, 1.5), outline);
  }

  // 5. Notes.
  if (notes && !notes->notes.empty()) paintNotes(*this, painter, win);
  painter.restore();
}

// The notes and the X-Ray line are compared as pointers, so a change inside the same object goes
// unseen and an owner must hand over a new one. Bar lines and cut regions are compared by content.
// `twoBandMinDevicePixels` is left out because it does not alter the picture.
bool AdvancedPianoRollPainter::shouldRepaint(const AdvancedPianoRollPainter& old) const {
  return notes != old.notes || continuousXray != old.continuousXray || scrollOffset != old.scrollOffset ||
         viewportWidth != old.viewportWidth || zoomX != old.zoomX || zoomY != old.zoomY || minMidi != old.minMidi ||
         maxMidi != old.maxMidi || isXrayMode != old.isXrayMode || isDrums != old.isDrums ||
         activeNoteIndex != old.activeNoteIndex || dragStartSemitoneShift != old.dragStartSemitoneShift ||
         isDualContourActive != old.isDualContourActive || selectedCutRegions != old.selectedCutRegions ||
         cutDragStartX != old.cutDragStartX || cutDragCurrentX != old.cutDragCurrentX || barLines != old.barLines;
}

}  // namespace tonvik::timeline
