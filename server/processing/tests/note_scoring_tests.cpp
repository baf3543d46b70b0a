// The note scorer the quality tests and the note benchmark share, on cases small enough to check by hand.
#include <gtest/gtest.h>

#include <vector>

#include "common/note_metrics.h"

using tonvik::testfx::ScoredNote;
using tonvik::testfx::scoreNotes;

namespace {

struct ScoreCase {
  const char* what;
  std::vector<ScoredNote> truth;
  std::vector<ScoredNote> found;
  int onsetMatches;
  int onsetOffsetMatches;
};

}  // namespace

TEST(NoteScores, CountMatchesByOnsetPitchAndOffset) {
  const std::vector<ScoreCase> cases{
      {"identical", {{1.0, 2.0, 60}}, {{1.0, 2.0, 60}}, 1, 1},
      {"onset 49 ms late", {{1.0, 2.0, 60}}, {{1.049, 2.0, 60}}, 1, 1},
      {"onset 51 ms early", {{1.0, 2.0, 60}}, {{0.949, 2.0, 60}}, 0, 0},
      {"pitch 49 cents sharp", {{1.0, 2.0, 60}}, {{1.0, 2.0, 60.49}}, 1, 1},
      {"pitch 60 cents flat", {{1.0, 2.0, 60}}, {{1.0, 2.0, 59.4}}, 0, 0},
      {"a semitone off", {{1.0, 2.0, 60}}, {{1.0, 2.0, 61}}, 0, 0},
      // Offsets may miss by 20 % of the truth note's length, or by 50 ms for short notes.
      {"long note, offset 0.15 s early", {{1.0, 2.0, 60}}, {{1.0, 1.85, 60}}, 1, 1},
      {"long note, offset 0.25 s late", {{1.0, 2.0, 60}}, {{1.0, 2.25, 60}}, 1, 0},
      {"short note, offset 40 ms late", {{1.0, 1.1, 60}}, {{1.0, 1.14, 60}}, 1, 1},
      {"short note, offset 70 ms late", {{1.0, 1.1, 60}}, {{1.0, 1.17, 60}}, 1, 0},
      {"two found on one truth note", {{1.0, 2.0, 60}}, {{1.0, 1.5, 60}, {1.02, 2.0, 60}}, 1, 1},
      {"one found between two truth notes", {{1.0, 1.5, 60}, {1.04, 2.0, 60}}, {{1.02, 2.0, 60}}, 1, 1},
      // Pairing each found note with its nearest truth note would give the first to the
      // second truth note and match one; the maximum matching pairs both.
      {"maximum pairing", {{1.0, 1.5, 60}, {1.03, 1.5, 60}}, {{1.04, 1.5, 60}, {1.075, 1.5, 60}}, 2, 2},
      {"nothing found", {{1.0, 2.0, 60}}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    const auto s = scoreNotes(c.truth, c.found);
    EXPECT_EQ(s.onset.matched, c.onsetMatches) << c.what;
    EXPECT_EQ(s.onsetOffset.matched, c.onsetOffsetMatches) << c.what;
    EXPECT_EQ(s.truthCount, static_cast<int>(c.truth.size())) << c.what;
    EXPECT_EQ(s.foundCount, static_cast<int>(c.found.size())) << c.what;
  }
}

TEST(NoteScores, PrecisionRecallAndF) {
  // Three truth notes, four found: two right, one a semitone off, one extra.
  const std::vector<ScoredNote> truth{{0.0, 0.5, 60}, {0.5, 1.0, 62}, {1.0, 1.5, 64}};
  const std::vector<ScoredNote> found{{0.01, 0.5, 60}, {0.5, 0.6, 62}, {1.0, 1.5, 65}, {1.2, 1.5, 64}};
  const auto s = scoreNotes(truth, found);
  EXPECT_EQ(s.onset.matched, 2);
  EXPECT_DOUBLE_EQ(s.onset.precision, 0.5);
  EXPECT_DOUBLE_EQ(s.onset.recall, 2.0 / 3.0);
  EXPECT_NEAR(s.onset.f, 2.0 * 0.5 * (2.0 / 3.0) / (0.5 + 2.0 / 3.0), 1e-12);
  // The second found note ends 0.4 s early: right onset, wrong offset.
  EXPECT_EQ(s.onsetOffset.matched, 1);
  EXPECT_DOUBLE_EQ(scoreNotes({}, {}).onset.f, 0.0);
}

TEST(NoteScores, ASetOfSongsIsScoredAsOne) {
  tonvik::testfx::PooledScores pooled;
  pooled.add(scoreNotes({{0.0, 1.0, 60}}, {{0.0, 1.0, 60}}));
  pooled.add(scoreNotes({{0.0, 1.0, 60}, {1.0, 2.0, 62}}, {{0.0, 0.5, 61}}));
  // One match of three truth notes and two found: P 1/2, R 1/3, F 0.4 (the mean of the songs' F would be 0.5).
  EXPECT_NEAR(pooled.fOnset(), 0.4, 1e-12);
  EXPECT_NEAR(pooled.fOnsetOffset(), 0.4, 1e-12);
}
