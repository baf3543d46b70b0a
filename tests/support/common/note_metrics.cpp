/*
 * Scores found notes against truth notes. scoreNotes lists, for each truth note, the found notes
 * close enough to match, once by onset and pitch and once with the offset too; Matcher then finds
 * the largest one-to-one pairing for each of the two, and scoreOf turns the count into precision,
 * recall and F. PooledScores adds up the counts of several songs and goes through the same
 * scoreOf.
 */
#include "common/note_metrics.h"

#include <algorithm>
#include <cmath>

namespace tonvik::testfx {

namespace {

// Comparisons allow for the rounding of times that were computed, not typed.
constexpr double kSlack = 1e-9;

// Kuhn's augmenting paths: songs have tens of notes, so the simple form is plenty.
class Matcher {
 public:
  explicit Matcher(const std::vector<std::vector<int>>& candidates, int foundCount)
      : candidates_(candidates), owner_(static_cast<std::size_t>(foundCount), -1) {}

  int run() {
    int matched = 0;
    for (std::size_t t = 0; t < candidates_.size(); ++t) {
      seen_.assign(owner_.size(), false);
      if (augment(static_cast<int>(t))) ++matched;
    }
    return matched;
  }

 private:
  // Say truth 0 may take found 0 or 1, and truth 1 just found 0. Truth 0 takes 0 first; then truth
  // 1 asks for it, truth 0 moves to 1, and both are matched.
  bool augment(int truth) {
    for (int found : candidates_[static_cast<std::size_t>(truth)]) {
      const auto f = static_cast<std::size_t>(found);
      if (seen_[f]) continue;
      // Marked before the recursion, so a search visits a found note once and cannot loop.
      seen_[f] = true;
      if (owner_[f] < 0 || augment(owner_[f])) {
        owner_[f] = truth;
        return true;
      }
    }
    return false;
  }

  const std::vector<std::vector<int>>& candidates_;
  std::vector<int> owner_;
  std::vector<bool> seen_;
};

// Empty lists give 0, not a division by zero. With 8 matched of 10 truth and 16 found notes,
// precision is 0.5, recall 0.8 and F about 0.62.
MatchScore scoreOf(int matched, int truthCount, int foundCount) {
  MatchScore s;
  s.matched = matched;
  s.precision = foundCount > 0 ? static_cast<double>(matched) / foundCount : 0.0;
  s.recall = truthCount > 0 ? static_cast<double>(matched) / truthCount : 0.0;
  s.f = s.precision + s.recall > 0.0 ? 2.0 * s.precision * s.recall / (s.precision + s.recall) : 0.0;
  return s;
}

}  // namespace

NoteScores scoreNotes(const std::vector<ScoredNote>& truth, const std::vector<ScoredNote>& found,
                      const NoteTolerances& tolerances) {
  std::vector<std::vector<int>> onsetPairs(truth.size()), offsetPairs(truth.size());
  for (std::size_t t = 0; t < truth.size(); ++t) {
    const ScoredNote& ref = truth[t];
    // By default a 1 s note allows 0.2 s; a 0.1 s note would get 0.02 s, so the 0.05 s floor
    // applies.
    const double offsetTolSec = std::max(tolerances.minOffsetSec, tolerances.offsetRatio * (ref.endSec - ref.startSec));
    for (std::size_t e = 0; e < found.size(); ++e) {
      const ScoredNote& est = found[e];
      if (std::abs(est.startSec - ref.startSec) > tolerances.onsetSec + kSlack) continue;
      if (std::abs(est.midi - ref.midi) * 100.0 > tolerances.pitchCents + kSlack) continue;
      onsetPairs[t].push_back(static_cast<int>(e));
      if (std::abs(est.endSec - ref.endSec) <= offsetTolSec + kSlack) offsetPairs[t].push_back(static_cast<int>(e));
    }
  }
  NoteScores scores;
  scores.truthCount = static_cast<int>(truth.size());
  scores.foundCount = static_cast<int>(found.size());
  const int foundCount = scores.foundCount;
  scores.onset = scoreOf(Matcher(onsetPairs, foundCount).run(), scores.truthCount, foundCount);
  // Matched afresh, since the best onset pairing need not hold the most pairs that also agree in
  // offset.
  scores.onsetOffset = scoreOf(Matcher(offsetPairs, foundCount).run(), scores.truthCount, foundCount);
  return scores;
}

void PooledScores::add(const NoteScores& s) {
  truth_ += s.truthCount;
  found_ += s.foundCount;
  onset_ += s.onset.matched;
  onsetOffset_ += s.onsetOffset.matched;
}

double PooledScores::fOnset() const { return scoreOf(onset_, truth_, found_).f; }
double PooledScores::fOnsetOffset() const { return scoreOf(onsetOffset_, truth_, found_).f; }

}  // namespace tonvik::testfx
