/*
 * Turns stem names, scroll offsets, zooms and times into the numbers the canvas needs, and works
 * out meter levels and the note under a point. The functions keep no state, so they can be called
 * in any order. Horizontal pixels are seconds times zoomX, and vertical pixels count down from the
 * range's maxMidi in steps of zoomY. Bad input such as an empty list, a NaN time or a zero zoom
 * ends in a fallback value, a zero level or an empty result.
 */
#include "ui/timeline/canvas_geometry.h"

#include <algorithm>
#include <cmath>

#include "models/note_record.h"

namespace tonvik::timeline {

// Names match exactly and by case; any other name ends at 36 to 84, the same span as a default
// PitchRange.
PitchRange canvasPitchRange(const QString& stem) {
  if (stem == QLatin1String("drums")) return {35, 59};
  if (stem == QLatin1String("bass") || stem == QLatin1String("contrabass") || stem == QLatin1String("tuba"))
    return {21, 72};
  if (stem == QLatin1String("violin") || stem == QLatin1String("flute")) return {55, 108};
  if (stem == QLatin1String("piano") || stem == QLatin1String("original")) return {21, 108};
  return {36, 84};
}

namespace {
// The finite test comes with the sign test because infinity would pass `> 0` and stretch the
// canvas without limit.
double positiveOr(double value, double fallback) { return std::isfinite(value) && value > 0.0 ? value : fallback; }
}  // namespace

// With 180 s at 50 px/s, 49 rows and 8 px a row, the content is 9000 by 392 px; a song shorter
// than the window still fills its width.
QSizeF canvasContentSize(double windowWidthPx, double songDurationSec, double zoomX, double zoomY, PitchRange range) {
  const double duration = positiveOr(songDurationSec, 30.0);
  const double zx = positiveOr(zoomX, 50.0);
  const double zy = positiveOr(zoomY, 8.0);
  return {std::max(windowWidthPx, duration * zx), range.rows() * zy};
}

std::optional<int> hitTestNote(const DisplayNotes& notes, QPointF rollPx, double zoomX, double zoomY, int maxMidi) {
  const double px = rollPx.x();
  const double py = rollPx.y();
  for (int i = 0; i < static_cast<int>(notes.notes.size()); ++i) {
    const DisplayNote& n = notes.notes[static_cast<size_t>(i)];
    if (n.isHidden() || n.kind == NoteKind::xrayLine) continue;
    const double x1 = n.startSec * zoomX;
    const double x2 = n.drawnEndSec() * zoomX;
    // The right edge is exclusive, so where two notes touch, the shared pixel belongs to the later
    // one.
    if (px < x1 || px >= x2) continue;
    const double c = (maxMidi - n.effectivePitch()) * zoomY;
    // With 8 px rows the target reaches 28 px either way from the pitch line, so targets of nearby
    // rows overlap and list order decides between them.
    if (py >= c - zoomY / 2 - kNoteHitSlackPx && py < c + zoomY / 2 + kNoteHitSlackPx) return i;
  }
  return std::nullopt;
}

double scrubTimeSec(double offsetPx, double viewportPx, double maxExtentPx, double zoomX, double durationSec) {
  const double o = std::clamp(offsetPx, 0.0, std::max(0.0, maxExtentPx));
  const double v = viewportPx;
  const double m = maxExtentPx;
  // The anchor is continuous across the three zones. With an 800 px view and an extent of 4000,
  // offset 100 anchors at 100, offsets 200 to 3400 at 200, and offset 4000 at 800, the right edge.
  double anchor = v / 4;
  if (o < v / 4) {
    anchor = o;
  } else if (o > m - 3 * v / 4) {
    anchor = v / 4 + (o - (m - 3 * v / 4));
  }
  const double t = (o + anchor) / positiveOr(zoomX, 50.0);
  return std::clamp(t, 0.0, std::max(0.0, durationSec));
}

double calculateAudioLevel(const std::vector<double>& envelope, double tSec) {
  // Written as a negated comparison so that a NaN time is refused too, before it is cast to an
  // index.
  if (envelope.empty() || !(tSec >= 0.0)) return 0.0;
  const auto index = static_cast<size_t>(std::floor(tSec * 10.0));
  if (index >= envelope.size()) return 0.0;
  const double value = envelope[index];
  // Keeps zero and negative values away from the logarithm; 0.001 is −60 dB, already below the −48
  // dB floor.
  if (value <= 0.001) return 0.0;
  const double db = 20.0 * std::log10(value);
  if (db <= -48.0) return 0.0;
  // An RMS of 0.5 is about −6 dB and reads as 0.87; values above 1 stay at full scale.
  return std::clamp((db + 48.0) / 48.0, 0.0, 1.0);
}

double calculateSynthLevel(const Json& notes, double tSec) {
  if (!notes.is_array()) return 0.0;
  for (const Json& note : notes) {
    const NoteView n(note);
    if (n.isDeleted() || n.isMuted()) continue;
    if (n.startTime() <= tSec && tSec <= n.startTime() + n.drawnDuration()) return n.amplitude();
  }
  return 0.0;
}

std::optional<double> verticalFollowTargetPx(const DisplayNotes& notes, double tSec, double zoomY, int maxMidi,
                                             double viewportPx, double maxExtentPx) {
  std::vector<int> pitches;
  for (const DisplayNote& n : notes.notes) {
    if (n.isDeleted) continue;
    if (n.startSec <= tSec && tSec <= n.endSec) pitches.push_back(n.displayMidi);
  }
  if (pitches.empty()) return std::nullopt;
  std::sort(pitches.begin(), pitches.end());
  // With an even count this takes the upper of the two middle pitches: 60 and 64 give 64, always a
  // pitch that is sounding.
  const int median = pitches[pitches.size() / 2];
  const double target = (maxMidi - median) * zoomY + zoomY / 2 - viewportPx / 2;
  return std::clamp(target, 0.0, std::max(0.0, maxExtentPx));
}

ContourWindow contourWindowAroundView(bool isXrayMode, double viewLeftPx, double viewWidthPx, double zoomX) {
  if (!isXrayMode || !(zoomX > 0.0)) return ContourWindow::none();
  // At 50 px/s, a view from 1000 px and 800 px wide gives 512 px of margin and a window of 9.76 to
  // 46.24 s.
  const double marginPx = 2.0 * kRollCacheMarginXPx;
  return ContourWindow{(viewLeftPx - marginPx) / zoomX, (viewLeftPx + viewWidthPx + marginPx) / zoomX};
}

}  // namespace tonvik::timeline
