#pragma once
// Standard note-transcription scores, as the MIR community computes them: a
// found note matches a truth note when its onset is within 50 ms and its
// pitch within 50 cents ("onset" F), and for the stricter score also when its
// offset is within 20 % of the truth note's length or 50 ms, whichever is
// larger ("onset+offset", COnPOff). Each truth note is matched at most once,
// through a maximum bipartite matching, so the score does not depend on the
// order of the notes.
#include <vector>

namespace tonvik::testfx {

struct ScoredNote {
  double startSec = 0.0;
  double endSec = 0.0;
  double midi = 0.0;
};

struct NoteTolerances {
  double onsetSec = 0.05;
  double pitchCents = 50.0;
  double offsetRatio = 0.2;
  double minOffsetSec = 0.05;
};

struct MatchScore {
  int matched = 0;
  double precision = 0.0;
  double recall = 0.0;
  double f = 0.0;
};

struct NoteScores {
  int truthCount = 0;
  int foundCount = 0;
  MatchScore onset;        // onset and pitch
  MatchScore onsetOffset;  // onset, pitch and offset
};

NoteScores scoreNotes(const std::vector<ScoredNote>& truth, const std::vector<ScoredNote>& found,
                      const NoteTolerances& tolerances = {});

// Scores of a set of songs as one: matches, truth and found notes summed before the F is taken.
class PooledScores {
 public:
  void add(const NoteScores& s);
  double fOnset() const;
  double fOnsetOffset() const;

 private:
  int truth_ = 0, found_ = 0, onset_ = 0, onsetOffset_ = 0;
};

}  // namespace tonvik::testfx
