// The intonation grade computed from note records: which notes count, each
// note's error, the bands, the grade boundaries and the tendency wording.
#include <gtest/gtest.h>

#include "models/performance_scorecard.h"

using namespace tonvik;

namespace {

Json note(double midi, Json extra = Json::object()) {
  Json n{{"start_time", 0.0}, {"end_time", 1.0}, {"actual_midi", midi}};
  for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
  return n;
}

// The pitch after shifts is what counts: 36.3 is out, 36.3 + 1 = 37.3 is in, and 37 - 1 = 36 is
// out again. A record without a pitch counts as 60 and is scored. A deleted note and an xray_line
// record are left out at a pitch that would otherwise count.
TEST(PerformanceScorecard, WhichNotesAreScored) {
  struct Case {
    const char* name;
    Json note;
    bool scored;
  };
  const std::vector<Case> cases = {
      {"Plain", note(60.1), true},
      {"OnTheFloorAt36_3", note(36.3), false},
      {"ShiftedOffTheFloor", note(36.3, {{"semitone_shift", 1}}), true},
      {"ShiftedOntoTheFloor", note(37.0, {{"semitone_shift", -1}}), false},
      {"Deleted", note(60.0, {{"isDeleted", true}}), false},
      {"ContinuousLineRecord", note(60.0, {{"type", "xray_line"}}), false},
      {"MissingPitchIs60", Json{{"start_time", 0.0}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(isScoredNote(c.note), c.scored) << c.name;
}

// Without a contour the error is the distance to the nearest semitone after cents_shift: 60.2 -
// 0.2 = 60.0 gives 0, and 59.85 gives -15. With a contour it is the mean of the points, once
// signed and once by magnitude: -30 and 30 give 0 and 30. cents_shift is then left out: 5 and 15
// give 10 despite a shift of 50.
TEST(PerformanceScorecard, NoteErrorsAndBands) {
  struct Case {
    const char* name;
    Json note;
    double signedCents;
    double absoluteCents;
    AccuracyBand band;
  };
  const std::vector<Case> cases = {
      {"CentsShiftCancelsTheOffset", note(60.2, {{"cents_shift", -20}}), 0.0, 0.0, AccuracyBand::studio},
      {"FortyCentsIsOffPitch", note(60.4), 40.0, 40.0, AccuracyBand::off},
      {"FlatNote", note(59.85), -15.0, 15.0, AccuracyBand::broadcast},
      {"ContourMeanOfMagnitudes", note(60.0, {{"contour", {-30, 30}}}), 0.0, 30.0, AccuracyBand::off},
      {"ContourIgnoresCentsShift", note(60.0, {{"contour", {5, 15}}, {"cents_shift", 50}}), 10.0, 10.0,
       AccuracyBand::studio},
      {"EmptyContourFallsBackToPitch", note(60.2, {{"contour", Json::array()}}), 20.0, 20.0, AccuracyBand::broadcast},
  };
  for (const Case& c : cases) {
    const NoteError e = noteIntonationError(c.note);
    EXPECT_NEAR(e.signedCents, c.signedCents, 1e-9) << c.name;
    EXPECT_NEAR(e.absoluteCents, c.absoluteCents, 1e-9) << c.name;
    EXPECT_EQ(accuracyBandFor(e.absoluteCents), c.band) << c.name;
  }
  // An upper limit belongs to the better band: 10 is still studio and 25 still broadcast.
  EXPECT_EQ(accuracyBandFor(10.0), AccuracyBand::studio);
  EXPECT_EQ(accuracyBandFor(25.0), AccuracyBand::broadcast);
  EXPECT_EQ(accuracyBandFor(25.0001), AccuracyBand::off);
}

TEST(PerformanceScorecard, GradesAtTheirBoundaries) {
  const std::vector<std::pair<double, const char*>> cases = {{7.99, "A+"}, {8.0, "A"},   {11.99, "A"}, {12.0, "B"},
                                                             {18.0, "C"},  {24.99, "C"}, {25.0, "D"},  {35.0, "F"}};
  for (const auto& [e, grade] : cases) EXPECT_EQ(gradeFor(e), grade) << e;
  EXPECT_EQ(getForensicPitchDescription("A+"), "Mechanically Precise (Possible Pitch Correction)");
  EXPECT_EQ(getForensicPitchDescription("D"), "Loose Pitch (Stylistic or Pitchy)");
  EXPECT_EQ(getForensicPitchDescription("Z"), "Unknown Pitch Variance");
}

// The limit of 3 cents is inclusive and is tested on the unrounded value: 3.04 prints as +3.0 and
// still counts as sharp.
TEST(PerformanceScorecard, TendencyWording) {
  EXPECT_EQ(tendencyText(3.0), "Centered Pitch");
  EXPECT_FALSE(isOffCentre(3.0));
  EXPECT_EQ(tendencyText(3.04), "Tends Sharp (+3.0¢)");
  EXPECT_TRUE(isOffCentre(3.04));
  EXPECT_EQ(tendencyText(-4.0), "Tends Flat (-4.0¢)");
  EXPECT_EQ(tendencyText(-3.0), "Centered Pitch");
}

// The note at 36.1 and the deleted one drop out, leaving errors of 5, 20 and 40 cents, one in each
// band. All three are sharp, so the signed and the absolute mean agree at about 21.7.
TEST(PerformanceScorecard, WholeStem) {
  const Json notes = Json::array({note(60.05), note(60.2), note(60.4), note(36.1), note(61.0, {{"isDeleted", true}})});
  const PerformanceScore s = scorePerformance(notes);
  ASSERT_EQ(s.noteCount, 3);
  EXPECT_NEAR(s.averageAbsoluteCents, (5.0 + 20.0 + 40.0) / 3.0, 1e-9);
  EXPECT_NEAR(s.averageSignedCents, (5.0 + 20.0 + 40.0) / 3.0, 1e-9);
  EXPECT_EQ(s.bandCounts, (std::array<int, 3>{1, 1, 1}));
  EXPECT_NEAR(s.bandPercent(AccuracyBand::off), 100.0 / 3.0, 1e-9);
  EXPECT_TRUE(s.isGradable());
  // One scorable note grades nothing.
  EXPECT_FALSE(scorePerformance(Json::array({note(60.1), note(36.0)})).isGradable());
}

// A note is in doubt when its pitch_confidence is below 0.5 or when its contour as a whole lies
// far from it. The mean cannot be the measure: 5, 400 and 8 average about 138 and pass, while a
// line averaging -125 is doubted. The middle values, 8 and -125, do tell the two apart.
TEST(PerformanceScorecard, DetectionDoubtsAreNoVerdictOnTheSinger) {
  struct Case {
    const char* name;
    Json note;
    bool doubt;
  };
  const Json partialLine = Json::array({480.0, 491.0, 502.0, 495.0, 488.0});  // a partial read as the note
  const std::vector<Case> cases = {
      {"NoConfidenceSentIsTrusted", note(60.1), false},
      {"Confident", note(60.1, {{"pitch_confidence", 0.9}}), false},
      {"ConfidentAtTheLimit", note(60.1, {{"pitch_confidence", 0.5}}), false},
      {"NotHeardClearly", note(60.1, {{"pitch_confidence", 0.49}}), true},
      {"LineFarFromTheNote", note(60.0, {{"contour", partialLine}}), true},
      {"LineBelowTheNote", note(60.0, {{"contour", Json::array({-130.0, -120.0, -125.0})}}), true},
      {"WideVibratoAroundTheNote", note(60.0, {{"contour", Json::array({-90.0, 95.0, -80.0, 90.0, 10.0})}}), false},
      {"AnOutlierPointIsNoDoubt", note(60.0, {{"contour", Json::array({5.0, 400.0, 8.0})}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isDetectionDoubt(c.note), c.doubt) << c.name;

  // An in-tune take with two misread notes: they used to make it "32 % off-pitch".
  const Json notes = Json::array({note(60.05, {{"pitch_confidence", 0.9}}), note(60.07), note(59.92),
                                  note(60.0, {{"contour", partialLine}}),
                                  note(60.45, {{"pitch_confidence", 0.2}})});
  // The last two notes are doubts, one by its line and one by its confidence of 0.2, and add
  // nothing to the average. The other three are off by 5, 7 and 8 cents.
  const PerformanceScore s = scorePerformance(notes);
  // consideredCount includes the doubts and noteCount does not; doubtCount matches the difference,
  // 5 - 3 = 2.
  EXPECT_EQ(s.consideredCount, 5);
  EXPECT_EQ(s.noteCount, 3);
  EXPECT_EQ(s.doubtCount(), 2);
  EXPECT_NEAR(s.averageAbsoluteCents, (5.0 + 7.0 + 8.0) / 3.0, 1e-9);
  EXPECT_EQ(s.bandCounts, (std::array<int, 3>{3, 0, 0}));
  EXPECT_EQ(basedOnText(s), "Based on 3 of 5 notes (2 detection doubts left out)");
  EXPECT_EQ(basedOnText(scorePerformance(Json::array({note(60.1), note(60.2), note(60.1, {{"pitch_confidence", 0.1}})}))),
            "Based on 2 of 3 notes (1 detection doubt left out)");
  // With no doubts the part in brackets is left out.
  EXPECT_EQ(basedOnText(scorePerformance(Json::array({note(60.1), note(60.2)}))), "Based on 2 of 2 notes");
  // Doubts alone grade nothing.
  EXPECT_FALSE(scorePerformance(Json::array({note(60.1, {{"pitch_confidence", 0.1}}),
                                             note(60.2, {{"pitch_confidence", 0.3}})}))
                   .isGradable());
}

}  // namespace
