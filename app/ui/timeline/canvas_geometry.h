#pragma once
// The canvas's arithmetic, kept apart from its widgets so each rule can be
// checked on its own: the pitch range per stem, the content size, the note
// hit test, the scrub time of a scroll offset and the meter levels.
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <optional>
#include <vector>

#include "core/json.h"
#include "ui/timeline/display_notes.h"

namespace tonvik::timeline {

struct PitchRange {
  int minMidi = 36;
  int maxMidi = 84;
  int rows() const { return maxMidi - minMidi + 1; }
};

// The canvas's own range by stem name ("drums" has one; the state's getters do not).
PitchRange canvasPitchRange(const QString& stem);

// W = max(window width, duration × zoomX), H = rows × zoomY; a duration or zoom
// that is not a positive number counts as 30 s, 50 px/s and 8 px.
QSizeF canvasContentSize(double windowWidthPx, double songDurationSec, double zoomX, double zoomY, PitchRange range);

// Extra picture the roll keeps around the view, so following playback or a
// short scroll reuses the cache instead of drawing the roll again.
inline constexpr double kRollCacheMarginXPx = 256.0;
inline constexpr double kRollCacheMarginYPx = 128.0;

// The notes whose X-Ray contours a rebuild reads: the view and twice the
// roll's cache margin on either side, so the cache moves about twice before
// the records are read again. Empty when X-Ray mode is off (nothing draws them).
ContourWindow contourWindowAroundView(bool isXrayMode, double viewLeftPx, double viewWidthPx, double zoomX);

// Grab slack above and below a note's row: small rows are still easy to hit.
inline constexpr double kNoteHitSlackPx = 24.0;

// The first note, in list order, under a point of the roll; hidden notes and
// X-Ray lines cannot be hit.
std::optional<int> hitTestNote(const DisplayNotes& notes, QPointF rollPx, double zoomX, double zoomY, int maxMidi);

// The time a user scroll points at: the left edge near the start, a quarter
// of the view in the middle, sliding to the right edge at the end of the range.
double scrubTimeSec(double offsetPx, double viewportPx, double maxExtentPx, double zoomX, double durationSec);

// A meter level from a loudness envelope of 10 RMS values per second: the
// −48..0 dB range mapped onto 0..1.
double calculateAudioLevel(const std::vector<double>& envelope, double tSec);
// The amplitude of the first audible note sounding at `tSec`, 0 when none.
double calculateSynthLevel(const Json& notes, double tSec);

// Where the view should ease to: the median pitch sounding at `tSec` centred
// vertically; none when nothing sounds.
std::optional<double> verticalFollowTargetPx(const DisplayNotes& notes, double tSec, double zoomY, int maxMidi,
                                             double viewportPx, double maxExtentPx);

}  // namespace tonvik::timeline
