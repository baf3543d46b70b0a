// The strips around the roll: the key column, the ruler and the trim shading.
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "ui/timeline/paint_support.h"
#include "ui/timeline/painters.h"
#include "ui/timeline/palette.h"

namespace tonvik::timeline {

namespace {

using paint::PixelSnap;

}  // namespace

// Several drum notes share one name. A number with no case gives an empty string, which
// PianoKeysPainter::paint takes as a row without a label.
QString drumRowLabel(int midi) {
  switch (midi) {
    case 36: return QStringLiteral("KICK");
    case 38: return QStringLiteral("SNARE");
    case 41:
    case 43:
    case 45:
    case 47:
    case 50: return QStringLiteral("TOM");
    case 42: return QStringLiteral("CH HAT");
    case 46: return QStringLiteral("OH HAT");
    case 49:
    case 55:
    case 57: return QStringLiteral("CRASH");
    case 51:
    case 53:
    case 59: return QStringLiteral("RIDE");
    default: return {};
  }
}

// Seconds between ruler ticks for a zoom in pixels per second. The step grows as the zoom shrinks
// so that ticks don't crowd: at 80 a 1 s step is 80 px, at 30 a 5 s step is 150 px.
double rulerTickStep(double zoomX) {
  if (zoomX >= 80.0) return 1.0;
  if (zoomX >= 30.0) return 5.0;
  return 10.0;
}

// Rounds to a whole second before splitting, so 59.6 becomes 60 and reads "01:00", not "00:60".
// Minutes don't roll over into hours: 3725 s reads "62:05".
QString rulerTimeLabel(double seconds) {
  const long long total = roundHalfAway(seconds);
  return QStringLiteral("%1:%2").arg(total / 60, 2, 10, QLatin1Char('0')).arg(total % 60, 2, 10, QLatin1Char('0'));
}

// Finds the bar's tempo by exact equality of times, so a record applies when its timeSec is the
// very same double as the bar line. With no map or no match the label falls back to 4/4 at 120, as
// in "B3 [4/4] 120.0".
QString barMarkerLabel(int k, double barTime, const std::vector<TempoRecord>* tempoMap) {
  int beats = 4;
  double bpm = 120.0;
  if (tempoMap) {
    const auto it = std::find_if(tempoMap->begin(), tempoMap->end(),
                                 [barTime](const TempoRecord& t) { return t.timeSec == barTime; });
    if (it != tempoMap->end()) {
      beats = static_cast<int>(it->timeSig);
      bpm = it->bpm;
    }
  }
  return QStringLiteral("B%1 [%2/4] %3").arg(k).arg(beats).arg(bpm, 0, 'f', 1);
}

// Draws from the top row, maxMidi, downwards in content coordinates: with maxMidi 84 and zoomY 12,
// key 60 starts at y = 24 * 12 = 288. Fills go down first and names are gathered on the way for a
// second pass.
void PianoKeysPainter::paint(QPainter& painter, QSize size) const {
  // An inverted range would make rows zero or negative, and a negative count turns into a huge
  // vector size below.
  if (maxMidi < minMidi || zoomY <= 0.0) return;
  const double width = size.width();
  const int rows = maxMidi - minMidi + 1;

  // Lit keys, worst tuning class per key.
  std::vector<int> lit(static_cast<std::size_t>(rows), -1);
  if (!isDrums && notes) {
    // litKeys can report keys beyond the shown range; they are dropped here because midi - minMidi
    // would index outside lit.
    for (const auto& [midi, cls] : litKeys(*notes, playheadTime, activeNoteIndex)) {
      if (midi >= minMidi && midi <= maxMidi) lit[static_cast<std::size_t>(midi - minMidi)] = static_cast<int>(cls);
    }
  }

  // Rows outside the clip are skipped in the loop below, with a pixel of slack at both ends. This
  // is what makes repainting a few changed rows cheap.
  double top = 0.0, bottom = size.height();
  if (painter.hasClipping()) {
    const QRectF clip = painter.clipBoundingRect();
    top = std::max(top, clip.top() - 1.0);
    bottom = std::min(bottom, clip.bottom() + 1.0);
  }

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  const PixelSnap snap(painter);
  const bool labelled = zoomY >= 5.0;
  struct KeyLabel {
    QPointF topLeft;
    QString text;
    QColor ink;
  };
  // Names wait until the fills are done. At small zooms a name can be taller than its row, and the
  // next row's fill would cut it off.
  std::vector<KeyLabel> labels;
  // Three quarters of the row height, held between 5 and 10 px: a 5 px row gives 3.75 and is
  // raised to 5, an 8 px row gives 6, a 20 px row stops at 10.
  const double fontSize = std::clamp(0.75 * zoomY, 5.0, 10.0);
  for (int midi = maxMidi; midi >= minMidi; --midi) {
    const double y = (maxMidi - midi) * zoomY;
    if (y > bottom || y + zoomY < top) continue;
    const int litClass = lit[static_cast<std::size_t>(midi - minMidi)];
    const bool black = isBlackKey(midi);
    QColor fill;
    if (isDrums) {
      fill = (midi % 2 != 0) ? palette::kGrey900 : palette::kGrey850;
    } else if (litClass >= 0) {
      fill = tuningColor(static_cast<TuningClass>(litClass));
    } else {
      fill = black ? palette::kBlack87 : palette::kWhite;
    }
    paint::fillRect(painter, QRectF(0.0, y, width, zoomY), fill);
    // White keys share one fill colour, so without this line at the row's lower edge two
    // neighbours such as E and F would merge.
    if (!isDrums && !black) painter.fillRect(snap.hLineAbove(y + zoomY, 0.0, width, 1.0), palette::kGrey400);

    if (!labelled) continue;
    const QString label = isDrums ? drumRowLabel(midi) : midiNoteName(midi);
    if (label.isEmpty()) continue;
    QColor ink = QColor(Qt::black);
    if (isDrums) {
      ink = palette::kAmberAccent;
    } else if (black && litClass < 0) {
      // A lit black key keeps black ink, since its fill is then the tuning colour and no longer
      // dark.
      ink = palette::kWhite;
    }
    const QSizeF text = paint::textSize(label, fontSize, QFont::Bold);
    labels.push_back({QPointF(width - 2.0 - text.width(), y + zoomY / 2.0 - text.height() / 2.0), label, ink});
  }
  // The names go on in one pass in device pixels: one transform change instead of two per key.
  if (!labels.empty()) {
    paint::DeviceSpace device(painter);
    paint::TextStyle style;
    style.pixelSize = fontSize;
    style.weight = QFont::Bold;
    for (const KeyLabel& l : labels) {
      style.fill = l.ink;
      QPointF origin;
      const QImage* image = paint::textImage(l.text, style, device.scaleY(), origin);
      if (!image) continue;
      // topLeft is logical while the painter now works in device pixels, so the point is mapped
      // first and then rounded to a whole pixel, which keeps the text image from being resampled.
      const QPointF at = device.map(l.topLeft) + origin;
      painter.drawImage(QPoint(static_cast<int>(std::lround(at.x())), static_cast<int>(std::lround(at.y()))), *image);
    }
  }
  painter.restore();
}

bool PianoKeysPainter::shouldRepaint(const PianoKeysPainter& old) const {
  return playheadTime != old.playheadTime || activeNoteIndex != old.activeNoteIndex || notes != old.notes ||
         zoomY != old.zoomY || minMidi != old.minMidi || maxMidi != old.maxMidi || isDrums != old.isDrums;
}

// Paints the rectangles of the region one by one, each under its own clip. PianoKeysPainter::paint
// reads that clip to skip rows, so two distant changed rows don't pull in the rows between them.
void paintKeyColumn(QPainter& painter, const PianoKeysPainter& keys, double offsetPx, QSize size,
                    const QRegion& region) {
  const double contentHeight = std::max(0, keys.maxMidi - keys.minMidi + 1) * keys.zoomY;
  for (const QRect& rect : region) {
    painter.save();
    painter.setClipRect(rect, Qt::IntersectClip);
    painter.fillRect(rect, palette::kRollBackground);
    painter.translate(0.0, -offsetPx);
    keys.paint(painter, QSize(size.width() - 2, static_cast<int>(std::ceil(contentHeight))));
    // Back to widget coordinates, so the black edge on the right spans the column's height at any
    // scroll offset.
    painter.translate(0.0, offsetPx);
    painter.fillRect(QRectF(size.width() - 2, 0, 2, size.height()), Qt::black);
    painter.restore();
  }
}

// Compares two sets of lit keys and returns the rows to repaint, in widget coordinates. The first
// pass finds keys that went dark or changed class, the second finds newly lit ones: from {60} to
// {62} both rows are returned.
QRegion changedKeyRows(const std::map<int, TuningClass>& before, const std::map<int, TuningClass>& after,
                       const PianoKeysPainter& keys, double offsetPx, int width) {
  // Half a row either side (and a pixel, for edges between device pixels at
  // fractional ratios) takes in whatever a key's name may draw past its row.
  const double margin = std::ceil(keys.zoomY / 2.0) + 1.0;
  QRegion rows;
  auto addRow = [&](int midi) {
    if (midi < keys.minMidi || midi > keys.maxMidi) return;
    // With maxMidi 84, key 60, zoomY 12 and offset 100, top is 288 - 100 = 188 and the margin is
    // 7, so the rectangle runs from 181 to 207. Floor and ceil round outwards to keep partly
    // covered pixels in.
    const double top = (keys.maxMidi - midi) * keys.zoomY - offsetPx;
    const int from = static_cast<int>(std::floor(top - margin));
    const int to = static_cast<int>(std::ceil(top + keys.zoomY + margin));
    rows += QRect(0, from, width, to - from);
  };
  for (const auto& [midi, cls] : before) {
    const auto it = after.find(midi);
    if (it == after.end() || it->second != cls) addRow(midi);
  }
  for (const auto& [midi, cls] : after) {
    if (!before.contains(midi)) addRow(midi);
  }
  return rows;
}

// Draws time ticks first and bar markers over them. The clip limits the work, but tick positions
// are counted from zero, so a partial repaint lands on the same pixels as a full one.
void RulerGridPainter::paint(QPainter& painter, QSize size) const {
  if (zoomX <= 0.0) return;
  const double width = size.width();
  const double h = size.height();
  double left = 0.0, right = width;
  if (painter.hasClipping()) {
    const QRectF clip = painter.clipBoundingRect();
    left = std::max(left, clip.left());
    right = std::min(right, clip.right());
  }

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  const PixelSnap snap(painter);
  const double step = rulerTickStep(zoomX);
  const QColor tick = palette::withOpacity(palette::kWhite, 30);
  paint::TextStyle timeStyle;
  timeStyle.pixelSize = 10.0;
  timeStyle.fill = palette::kGrey400;
  // Labels reach up to about 40 px right of their tick.
  const double labelReach = 40.0;
  // Time is computed as k * step and not by adding up, so no rounding error builds up along a long
  // song. The loop ends at the song's end or past the right edge, whichever comes first.
  for (long long k = 0;; ++k) {
    const double t = k * step;
    if (t > songDuration) break;
    const double x = t * zoomX;
    if (x > right + labelReach) break;
    if (x < left - labelReach) continue;
    // Every fifth tick is major. With a 1 s step the labels stand at 0, 5 and 10 s; with a 5 s
    // step the major ticks are 25 s apart, but the next test labels the minor ones too.
    const bool major = std::fmod(t, 5.0 * step) < 0.001;
    paint::fillRect(painter, snap.vLine(x, h - (major ? 18.0 : 8.0), h, 1.0), tick);
    if (major || step >= 5.0) paint::drawText(painter, QPointF(x + 4.0, h - 35.0), rulerTimeLabel(t), timeStyle);
  }

  if (barLines) {
    paint::TextStyle barStyle;
    barStyle.pixelSize = 9.0;
    barStyle.weight = QFont::Bold;
    barStyle.fill = palette::kCyanAccent;
    painter.setRenderHint(QPainter::Antialiasing, true);
    const int count = static_cast<int>(barLines->size());
    for (int k = 1; k <= count; ++k) {
      // Bars are numbered from 1 by their place in the list, hence k - 1 for the index.
      const double bar = (*barLines)[static_cast<std::size_t>(k - 1)];
      const double x = bar * zoomX;
      if (x < 0.0 || x > width) continue;
      // The marker's text runs to the right of its line, so a bar up to 200 px left of the clip is
      // still drawn. Skipping with continue means the list need not be sorted.
      if (x < left - 200.0 || x > right) continue;
      painter.fillRect(snap.vLine(x, h - 12.0, h, 1.5), palette::kCyanAccent);
      paint::drawText(painter, QPointF(x + 3.0, h - 22.0), barMarkerLabel(k, bar, tempoMap.get()), barStyle);
    }
  }
  painter.restore();
}

// tempoMap is a smart pointer and is compared by address: a new map is noticed, an edit inside the
// same one is not.
bool RulerGridPainter::shouldRepaint(const RulerGridPainter& old) const {
  return zoomX != old.zoomX || songDuration != old.songDuration || barLines != old.barLines || tempoMap != old.tempoMap;
}

void GlobalTrimPainter::paint(QPainter& painter, QSize size) const {
  if (zoomX <= 0.0) return;
  const double width = size.width();
  const double height = size.height();
  const QColor shade = palette::withOpacity(Qt::black, 65);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  const PixelSnap snap(painter);
  if (trimStart > 0.0) {
    const double x = trimStart * zoomX;
    paint::fillRect(painter, QRectF(0.0, 0.0, x, height), shade);
    painter.fillRect(snap.vLine(x, 0.0, height, 2.0), palette::kOrangeAccent);
  }
  // An end of zero means no end trim, and an end at or past the content's edge has nothing to
  // shade. At zoomX 50 and width 1000 the edge is 20 s: an end of 15 shades from x = 750 to 1000.
  if (trimEnd > 0.0 && trimEnd < width / zoomX) {
    const double x = trimEnd * zoomX;
    paint::fillRect(painter, QRectF(QPointF(x, 0.0), QPointF(width, height)), shade);
    painter.fillRect(snap.vLine(x, 0.0, height, 2.0), palette::kOrangeAccent);
  }
  painter.restore();
}

bool GlobalTrimPainter::shouldRepaint(const GlobalTrimPainter& old) const {
  return trimStart != old.trimStart || trimEnd != old.trimEnd || zoomX != old.zoomX;
}

}  // namespace tonvik::timeline

namespace tonvik::timeline {

// Input that is no array gives an empty list, not a null pointer. A region lacking "start" or
// "end" gets 0.0 for it.
std::shared_ptr<const std::vector<std::pair<double, double>>> buildMatchRegions(const Json& identicalRegions) {
  auto out = std::make_shared<std::vector<std::pair<double, double>>>();
  if (!identicalRegions.is_array()) return out;
  for (const Json& r : identicalRegions) out->emplace_back(json::number(r, "start", 0.0), json::number(r, "end", 0.0));
  return out;
}

// Draws in content coordinates, so the caller has to translate the painter by the scroll.
// scrollOffset and viewportWidth serve to leave out contour points far from the view; the match
// regions are drawn in full.
void DualXRayContourPainter::paint(QPainter& painter, QSize size) const {
  painter.save();
  if (identicalRegions) {
    const QColor fill = palette::withOpacity(palette::kGreenAccent, 25);
    for (const auto& [start, end] : *identicalRegions)
      painter.fillRect(QRectF(start * zoomX, 0, (end - start) * zoomX, size.height()), fill);
  }
  painter.setRenderHint(QPainter::Antialiasing);
  const double left = scrollOffset - 100.0;
  const double right = scrollOffset + viewportWidth + 100.0;
  auto trace = [&](const ContourLinePtr& contour, QColor colour) {
    if (!contour || contour->empty()) return;
    QPen pen(palette::withOpacity(colour, 35), 2.0);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    QPainterPath path;
    bool penUp = true;
    // Read once the pen is down, and by then it holds the time of the last drawn point, so this
    // starting value has no effect.
    double previousSec = 0.0;
    for (const ContourPoint& point : *contour) {
      const double x = point.timeSec * zoomX;
      // A point out of range lifts the pen, so the line starts afresh where it comes back instead
      // of crossing the skipped stretch. The 100 px of slack puts that break beyond the visible
      // edge for closely spaced points.
      if (x < left || x > right) {
        penUp = true;
        continue;
      }
      // The half row centres the point in its key's row: with maxMidi 84, zoomY 10 and pitch 60, y
      // is 240 + 5 = 245.
      const QPointF at(x, (maxMidi - point.midi) * zoomY + zoomY / 2.0);
      if (penUp || point.timeSec - previousSec > kContourGapSec) {
        path.moveTo(at);
      } else {
        path.lineTo(at);
      }
      penUp = false;
      previousSec = point.timeSec;
    }
    painter.drawPath(path);
  };
  trace(dualContourA, QColor(0x00, 0xE5, 0xFF));
  trace(dualContourB, QColor(0xFF, 0x00, 0x7F));
  painter.restore();
}

bool DualXRayContourPainter::shouldRepaint(const DualXRayContourPainter& old) const {
  return dualContourA != old.dualContourA || dualContourB != old.dualContourB ||
         identicalRegions != old.identicalRegions || scrollOffset != old.scrollOffset || zoomX != old.zoomX ||
         zoomY != old.zoomY;
}

}  // namespace tonvik::timeline
