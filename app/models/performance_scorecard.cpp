/*
 * Reduces an array of JSON note records to average errors in cents, band counts and the texts that
 * present them. scorePerformance drives the pass: isScoredNote drops records outright,
 * isDetectionDoubt sets others aside while they still count as considered, and noteIntonationError
 * measures the rest. The grade and tendency functions take the resulting averages as plain
 * numbers, and nothing is kept between calls.
 */
#include "models/performance_scorecard.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "models/note_record.h"

namespace tonvik {

namespace {
constexpr double kStudioLimitCents = 10.0;
constexpr double kOffPitchLimitCents = 25.0;
constexpr double kTendencyLimitCents = 3.0;
constexpr int kFloorMidi = 36;
}  // namespace

AccuracyBand accuracyBandFor(double e) {
  if (e <= kStudioLimitCents) return AccuracyBand::studio;
  if (e > kOffPitchLimitCents) return AccuracyBand::off;
  return AccuracyBand::broadcast;
}

bool isScoredNote(const Json& note) {
  if (!note.is_object()) return false;
  const NoteView v(note);
  if (v.isDeleted() || v.isXrayLine()) return false;
  // The shift is added before rounding, so a note at 37.2 shifted by -1 becomes 36.2, rounds to 36
  // and is left out.
  return roundHalfAway(v.actualMidi() + v.semitoneShift()) != kFloorMidi;
}

bool isDetectionDoubt(const Json& note) {
  const NoteView v(note);
  if (v.pitchConfidence() < kConfidentPitch) return true;
  std::vector<double> contour = v.contour();
  if (contour.empty()) return false;
  auto middle = contour.begin() + static_cast<std::ptrdiff_t>(contour.size() / 2);
  // Only the middle value is read, so a partial ordering is enough. With an even count it is the
  // upper of the two middle values: -20, 5, 130, 140 gives 130, which is a doubt.
  std::nth_element(contour.begin(), middle, contour.end());
  return std::abs(*middle) > kImplausibleCents;
}

NoteError noteIntonationError(const Json& note) {
  const NoteView v(note);
  const std::vector<double> contour = v.contour();
  NoteError e;
  if (contour.empty()) {
    const double midi = v.actualMidi() + v.semitoneShift();
    // The cents shift comes after rounding and cannot move the note to another semitone: 60.4 with
    // a shift of 20 gives 40 + 20 = 60, not -40.
    e.signedCents = (midi - static_cast<double>(roundHalfAway(midi))) * 100.0 + v.centsShift();
    e.absoluteCents = std::abs(e.signedCents);
    return e;
  }
  for (double c : contour) {
    e.signedCents += c;
    // Kept apart from the signed sum because opposite errors cancel there: -10 and 10 average to 0
    // signed but 10 absolute.
    e.absoluteCents += std::abs(c);
  }
  e.signedCents /= static_cast<double>(contour.size());
  e.absoluteCents /= static_cast<double>(contour.size());
  return e;
}

double PerformanceScore::bandPercent(AccuracyBand band) const {
  if (noteCount == 0) return 0.0;
  return bandCounts[static_cast<size_t>(band)] * 100.0 / noteCount;
}

PerformanceScore scorePerformance(const Json& notes) {
  PerformanceScore score;
  if (!notes.is_array()) return score;
  double absoluteSum = 0.0;
  double signedSum = 0.0;
  for (const Json& note : notes) {
    if (!isScoredNote(note)) continue;
    // Counted before the doubt check, so that doubtCount() can be the plain difference of the two
    // counters.
    ++score.consideredCount;
    if (isDetectionDoubt(note)) continue;
    const NoteError e = noteIntonationError(note);
    ++score.noteCount;
    absoluteSum += e.absoluteCents;
    signedSum += e.signedCents;
    ++score.bandCounts[static_cast<size_t>(accuracyBandFor(e.absoluteCents))];
  }
  if (score.noteCount > 0) {
    score.averageAbsoluteCents = absoluteSum / score.noteCount;
    score.averageSignedCents = signedSum / score.noteCount;
  }
  return score;
}

QString gradeFor(double e) {
  // Upper bounds are exclusive, unlike those of accuracyBandFor: an error of exactly 25.0 is a D
  // here but still in the broadcast band.
  if (e < 8.0) return QStringLiteral("A+");
  if (e < 12.0) return QStringLiteral("A");
  if (e < 18.0) return QStringLiteral("B");
  if (e < 25.0) return QStringLiteral("C");
  if (e < 35.0) return QStringLiteral("D");
  return QStringLiteral("F");
}

QString getForensicPitchDescription(const QString& grade) {
  if (grade == QLatin1String("A+")) return QStringLiteral("Mechanically Precise (Possible Pitch Correction)");
  if (grade == QLatin1String("A")) return QStringLiteral("Extremely Accurate (Studio Standard)");
  if (grade == QLatin1String("B")) return QStringLiteral("Highly Accurate (Natural Human Variance)");
  if (grade == QLatin1String("C")) return QStringLiteral("Average Expressive Pitch (Standard Variance)");
  if (grade == QLatin1String("D")) return QStringLiteral("Loose Pitch (Stylistic or Pitchy)");
  if (grade == QLatin1String("F")) return QStringLiteral("Highly Variable (Raw / Unrestrained Phrasing)");
  return QStringLiteral("Unknown Pitch Variance");
}

QString basedOnText(const PerformanceScore& score) {
  const QString base = QStringLiteral("Based on %1 of %2 notes").arg(score.noteCount).arg(score.consideredCount);
  const int doubts = score.doubtCount();
  if (doubts == 0) return base;
  return base + (doubts == 1 ? QStringLiteral(" (1 detection doubt left out)")
                             : QStringLiteral(" (%1 detection doubts left out)").arg(doubts));
}

bool isOffCentre(double s) { return std::abs(s) > kTendencyLimitCents; }

QString tendencyText(double s) {
  // The limit itself is centred, and the test precedes rounding, so 3.04 shows as +3.0. The flat
  // text needs no sign because the number brings its own.
  if (s > kTendencyLimitCents) return QStringLiteral("Tends Sharp (+%1¢)").arg(s, 0, 'f', 1);
  if (s < -kTendencyLimitCents) return QStringLiteral("Tends Flat (%1¢)").arg(s, 0, 'f', 1);
  return QStringLiteral("Centered Pitch");
}

}  // namespace tonvik
