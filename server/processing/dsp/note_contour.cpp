/*
 * Turns a stem's frame-by-frame pitch track into curves for single notes and a line for the whole
 * stem. notePitchCurve cuts out a note's frames and fills the unvoiced gaps; smoothedPitch
 * averages such a curve, and noteContour resamples it into evenly spaced cents. Frame i of a track
 * stands for the time i * hopSec throughout, and an empty curve tells callers that there was
 * nothing to measure.
 */
#include "dsp/note_contour.h"

#include <algorithm>
#include <cmath>

namespace tonvik::dsp {

namespace {

// The scale is the number of steps per unit: with 10, 12.34 becomes 12.3.
double roundTo(double value, double scale) { return std::round(value * scale) / scale; }

}  // namespace

NotePitchCurve notePitchCurve(const StemPitchTrack& track, const NoteSpan& note) {
  NotePitchCurve curve;
  curve.hopSec = track.hopSec;
  if (track.frames.empty() || track.hopSec <= 0.0 || note.endSec <= note.startSec) return curve;
  const auto last = static_cast<long long>(track.frames.size()) - 1;
  // Rounding the start up and the end down keeps to frames inside the note: at a hop of 0.01 s, a
  // note from 0.123 to 0.158 s takes frames 13 to 15.
  const long long from = std::clamp(static_cast<long long>(std::ceil(note.startSec / track.hopSec)), 0LL, last);
  // The lower bound of `from` gives a note that falls between two frames one frame, the next after
  // its start, instead of a negative count.
  const long long to = std::clamp(static_cast<long long>(std::floor(note.endSec / track.hopSec)), from, last);
  curve.firstFrameSec = static_cast<double>(from) * track.hopSec;
  const auto count = static_cast<std::size_t>(to - from + 1);
  std::vector<char> voiced(count, 0);
  curve.midi.assign(count, 0.0);
  for (std::size_t i = 0; i < count; ++i) {
    const PitchFrame& frame = track.frames[static_cast<std::size_t>(from) + i];
    if (!frame.voiced) continue;
    voiced[i] = 1;
    curve.midi[i] = frame.midi;
    ++curve.voicedCount;
  }
  if (curve.voicedCount == 0) {
    curve.midi.clear();
    return curve;
  }
  // Gaps take the nearer voiced neighbour: holding the pitch across a
  // consonant reads as the singer does, a ramp would invent a glide.
  std::vector<long long> previous(count, -1), next(count, -1);
  // `seen` holds the index plus one so that 0 can mean "none yet" in an unsigned type; taking one
  // off turns that into -1.
  for (std::size_t i = 0, seen = 0; i < count; ++i) {
    if (voiced[i]) seen = i + 1;
    previous[i] = static_cast<long long>(seen) - 1;
  }
  for (std::size_t k = count, seen = 0; k-- > 0;) {
    if (voiced[k]) seen = k + 1;
    next[k] = static_cast<long long>(seen) - 1;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (voiced[i]) continue;
    const long long a = previous[i], b = next[i];
    // With voiced frames at 2 and 6, frames 3 and 4 take 2 and frame 5 takes 6; a tie goes to the
    // earlier one. At least one side exists, because a note without voiced frames has already
    // returned.
    const long long pick = a < 0   ? b
                           : b < 0 ? a
                                   : (static_cast<long long>(i) - a <= b - static_cast<long long>(i) ? a : b);
    curve.midi[i] = curve.midi[static_cast<std::size_t>(pick)];
  }
  return curve;
}

std::vector<double> smoothedPitch(const NotePitchCurve& curve, double windowSec) {
  const std::size_t n = curve.midi.size();
  std::vector<double> smooth(n, 0.0);
  if (n == 0) return smooth;
  // Half the window in frames, at least one: 0.18 s at a hop of 0.01 s gives 9, so a full window
  // spans 19 frames.
  const auto half = static_cast<std::size_t>(std::max(1.0, std::round(windowSec / curve.hopSec / 2.0)));
  std::vector<double> prefix(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + curve.midi[i];
  for (std::size_t i = 0; i < n; ++i) {
    // A symmetric window keeps a vibrato's cycles balanced; at the edges it shrinks on both sides.
    const std::size_t reach = std::min({half, i, n - 1 - i});
    // The prefix sums make each mean a single subtraction however wide the window is. The first
    // and last frames have a reach of 0 and keep their own value.
    smooth[i] = (prefix[i + reach + 1] - prefix[i - reach]) / static_cast<double>(2 * reach + 1);
  }
  return smooth;
}

NoteContour noteContour(const StemPitchTrack& track, const NoteSpan& note, double pointSpacingSec) {
  NoteContour contour;
  const NotePitchCurve curve = notePitchCurve(track, note);
  if (curve.midi.empty()) return contour;
  // Cents count from the whole semitone, so for a note at 60.3 a sung 60.4 reads as 40, not 10.
  const double reference = std::round(note.midi);
  const double lengthSec = note.endSec - note.startSec;
  // At least two points, since the spacing below divides by points - 1. A note of 1 s at 0.01 s
  // gets 101, with both ends included.
  const auto points = static_cast<std::size_t>(std::max(2.0, std::round(lengthSec / pointSpacingSec) + 1.0));
  contour.cents.reserve(points);
  const double lastIndex = static_cast<double>(curve.midi.size() - 1);
  for (std::size_t j = 0; j < points; ++j) {
    const double t = note.startSec + lengthSec * static_cast<double>(j) / static_cast<double>(points - 1);
    // Times before the first frame or after the last hold that frame's pitch rather than
    // extrapolate.
    const double position = std::clamp((t - curve.firstFrameSec) / curve.hopSec, 0.0, lastIndex);
    const auto k = static_cast<std::size_t>(position);
    const std::size_t k2 = std::min(k + 1, curve.midi.size() - 1);
    const double w = position - static_cast<double>(k);
    const double midi = curve.midi[k] * (1.0 - w) + curve.midi[k2] * w;
    contour.cents.push_back(roundTo((midi - reference) * 100.0, 10.0));
  }
  std::vector<double> voiced;
  // Recovers the track index of the curve's first frame; rounding absorbs the error of multiplying
  // by the hop and dividing again.
  const auto from = static_cast<std::size_t>(std::llround(curve.firstFrameSec / curve.hopSec));
  for (std::size_t i = 0; i < curve.midi.size(); ++i)
    if (track.frames[from + i].voiced) voiced.push_back((track.frames[from + i].midi - reference) * 100.0);
  // Only frames voiced in the track are in here, so held gap values do not weigh on the median. A
  // curve that is not empty has at least one such frame; an even count takes the upper of the two
  // middle values.
  std::nth_element(voiced.begin(), voiced.begin() + static_cast<long>(voiced.size() / 2), voiced.end());
  contour.xrayCents = roundTo(voiced[voiced.size() / 2], 10.0);
  contour.measured = true;
  return contour;
}

std::vector<std::pair<double, double>> continuousPitchLine(const StemPitchTrack& track) {
  std::vector<std::pair<double, double>> line;
  // Unvoiced frames leave a jump in time between neighbouring points. Times are rounded to 0.1 ms
  // and pitches to a tenth of a cent.
  for (std::size_t i = 0; i < track.frames.size(); ++i)
    if (track.frames[i].voiced)
      line.emplace_back(roundTo(static_cast<double>(i) * track.hopSec, 1e4), roundTo(track.frames[i].midi, 1e3));
  return line;
}

}  // namespace tonvik::dsp
