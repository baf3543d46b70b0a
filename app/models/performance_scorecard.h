#pragma once
// The intonation grade of one stem's analysed notes, computed in the client
// from the note records alone: average error in cents, the sharp/flat
// tendency, the three accuracy bands and the grade with its phrase.
#include <QString>
#include <array>

#include "core/json.h"

namespace tonvik {

// Absolute errors up to 10 cents are studio precision, above 25 off-pitch,
// broadcast acceptable between.
enum class AccuracyBand { studio = 0, broadcast = 1, off = 2 };
AccuracyBand accuracyBandFor(double absoluteErrorCents);

struct NoteError {
  double signedCents = 0.0;
  double absoluteCents = 0.0;
};
// A note with contour values is judged by them (cents_shift does not apply);
// otherwise by its distance from the nearest semitone after its shifts.
NoteError noteIntonationError(const Json& note);
// Deleted notes, continuous-line records and notes landing on MIDI 36 (the
// analysis' floor) are left out.
bool isScoredNote(const Json& note);

// A note whose pitch the analysis itself doubts is no verdict on the singer: it was not heard clearly (its pitch
// confidence is under kConfidentPitch), or its sung line lies more than kImplausibleCents from the note's own
// pitch (a partial or a neighbour read as the note).
inline constexpr double kConfidentPitch = 0.5;
inline constexpr double kImplausibleCents = 100.0;
bool isDetectionDoubt(const Json& note);

struct PerformanceScore {
  int noteCount = 0;        // the notes graded: scored and not in doubt
  int consideredCount = 0;  // every scored note, doubts included
  int doubtCount() const { return consideredCount - noteCount; }
  double averageAbsoluteCents = 0.0;  // E
  double averageSignedCents = 0.0;    // S
  std::array<int, 3> bandCounts{};    // by AccuracyBand
  double bandPercent(AccuracyBand band) const;
  // Fewer than two graded notes grade nothing.
  bool isGradable() const { return noteCount >= 2; }
};
PerformanceScore scorePerformance(const Json& notes);

QString gradeFor(double averageAbsoluteCents);              // "A+" … "F"
QString getForensicPitchDescription(const QString& grade);  // the phrase shown for a grade
// "Tends Sharp (+3.1¢)", "Tends Flat (-4.0¢)" or "Centered Pitch".
QString tendencyText(double averageSignedCents);
// "Based on 4 of 7 notes (3 detection doubts left out)", or "Based on 7 of 7 notes".
QString basedOnText(const PerformanceScore& score);
bool isOffCentre(double averageSignedCents);  // |S| > 3

}  // namespace tonvik
