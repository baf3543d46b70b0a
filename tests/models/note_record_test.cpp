/*
 * Checks how stored JSON records are read and written back. NoteView derives pitch, displayed row,
 * length and flags from a note, and a key that is missing falls back to a fixed default instead of
 * failing. The smaller records are read with fromJson, compared by value and turned back with
 * toJson.
 */
#include <gtest/gtest.h>

#include "models/note_record.h"

using namespace tonvik;

struct PitchCase {
  const char* note;
  double effective;
  int displayMidi;
};

class NotePitch : public ::testing::TestWithParam<PitchCase> {};

TEST_P(NotePitch, EffectivePitchAndDisplayedRow) {
  const Json note = Json::parse(GetParam().note);
  NoteView v(note);
  EXPECT_DOUBLE_EQ(v.effectivePitch(), GetParam().effective);
  EXPECT_EQ(v.displayMidi(), GetParam().displayMidi);
  EXPECT_EQ(withDisplayMidi(note)["display_midi"].get<int>(), GetParam().displayMidi);
}

// The effective pitch is actual_midi plus semitone_shift plus cents_shift / 100: 60 + 2 + 0.5 =
// 62.5 and 60 - 1 - 0.5 = 58.5. The displayed row rounds these halves up, to 63 and 59. A text or
// null value counts as missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotePitch,
    ::testing::Values(PitchCase{R"({"actual_midi":64.3})", 64.3, 64},
                      PitchCase{R"({})", 60.0, 60},  // no pitch sits at 60
                      PitchCase{R"({"actual_midi":60,"semitone_shift":2,"cents_shift":50})", 62.5, 63},
                      PitchCase{R"({"actual_midi":60,"semitone_shift":-1,"cents_shift":-50})", 58.5, 59},
                      PitchCase{R"({"actual_midi":"x","semitone_shift":null})", 60.0, 60}));

TEST(NoteView, DefaultsForMissingKeys) {
  const Json note = Json::parse(R"({"start_time":1.0,"end_time":1.5})");
  NoteView v(note);
  EXPECT_DOUBLE_EQ(v.timeRatio(), 1.0);
  EXPECT_DOUBLE_EQ(v.vibratoScale(), 1.0);
  EXPECT_DOUBLE_EQ(v.driftScale(), 1.0);
  EXPECT_DOUBLE_EQ(v.amplitude(), 0.8);
  EXPECT_FALSE(v.isMuted());
  EXPECT_FALSE(v.isDeleted());
  EXPECT_FALSE(v.hasContour());
  EXPECT_TRUE(v.contour().empty());
  EXPECT_DOUBLE_EQ(v.xrayCents(), 0.0);
  EXPECT_DOUBLE_EQ(v.drawnDuration(), 0.5);
}

TEST(NoteView, DerivedValuesFollowTheRecord) {
  const Json note =
      Json::parse(R"({"start_time":2,"end_time":3,"actual_midi":61.7,"time_ratio":1.5,"contour":[1,-2.5,"bad"],)"
                  R"("forensics":{"is_analyzed":true,"tuning_probability":0.9},"type":"drum_hit"})");
  NoteView v(note);
  EXPECT_NEAR(v.xrayCents(), -30.0, 1e-9);  // 61.7 is 30 cents below 62
  // The note lasts 1 s, from 2 to 3, and is stretched by its time_ratio of 1.5.
  EXPECT_DOUBLE_EQ(v.drawnDuration(), 1.5);
  // An element that is not a number becomes 0.0 instead of being dropped, so the contour keeps its
  // length.
  EXPECT_EQ(v.contour(), (std::vector<double>{1.0, -2.5, 0.0}));
  EXPECT_TRUE(v.isAnalyzed());
  EXPECT_DOUBLE_EQ(v.tuningProbability(), 0.9);
  EXPECT_TRUE(v.isDrumHit());
  EXPECT_FALSE(v.isXrayLine());
}

// A missing time reads as 0 and a missing pitch as 60; null is treated like an empty array.
TEST(ContourPoint, MissingElementsDefault) {
  EXPECT_EQ(ContourPoint::fromJson(Json::parse("[1.5, 61.25]")), (ContourPoint{1.5, 61.25}));
  EXPECT_EQ(ContourPoint::fromJson(Json::parse("[2]")), (ContourPoint{2.0, 60.0}));
  EXPECT_EQ(ContourPoint::fromJson(Json::parse("[]")), (ContourPoint{0.0, 60.0}));
  EXPECT_EQ(ContourPoint::fromJson(Json::parse("null")), (ContourPoint{0.0, 60.0}));
  EXPECT_EQ((ContourPoint{1.0, 62.0}).toJson().dump(), "[1.0,62.0]");
}

TEST(Records, MarkerTempoAndCutRegionReadDefaultsAndRoundTrip) {
  const Marker m = Marker::fromJson(Json::parse(R"({"id":"mk_5","time":3,"label":"Chorus"})"));
  EXPECT_EQ(m, (Marker{QStringLiteral("mk_5"), 3.0, QStringLiteral("Chorus")}));
  // The time is held as a double, so the 3 that was read is written as 3.0: the value survives the
  // round trip, the exact text need not.
  EXPECT_EQ(m.toJson().dump(), R"({"id":"mk_5","time":3.0,"label":"Chorus"})");
  EXPECT_EQ(m.copyWith({.timeSec = 4.0}).timeSec, 4.0);
  EXPECT_EQ(Marker::idForEpochMs(1700000000000), QStringLiteral("mk_1700000000000"));

  const TempoRecord t = TempoRecord::fromJson(Json::parse(R"({"time":8})"));
  EXPECT_EQ(t, (TempoRecord{8.0, 120.0, 4.0}));
  EXPECT_EQ(TempoRecord::fromJson(t.toJson()), t);

  const CutRegion r = CutRegion::fromJson(Json::parse(R"({"start":1,"end":2.5})"));
  EXPECT_TRUE(r.contains(2.0));
  EXPECT_FALSE(r.contains(2.6));
  EXPECT_EQ(r.toJson().dump(), R"({"start":1.0,"end":2.5})");
}
