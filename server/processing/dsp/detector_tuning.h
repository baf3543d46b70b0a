#pragma once
// Tuning the AI-vocal detector's weights on labelled takes. A seeded random
// search: even trials draw feature weights across the whole range, odd ones
// near the best weights so far. Each trial is judged by the cross-validated
// F1 of the "machine" verdict (score of at least 50): the bias is fitted on
// the training folds only and the verdicts on the held-out folds are pooled,
// so a trial is scored the way it would judge takes it has not seen.
#include <cstdint>
#include <vector>

#include "dsp/ai_vocal_detector.h"

namespace tonvik::dsp {

struct LabelledTake {
  DetectorFeatures features;
  bool machine = false;
};

// F1 of the "machine" verdict with these weights; 0 when no take is called machine.
double verdictF1(const std::vector<LabelledTake>& takes, const DetectorWeights& weights);

// Stratified folds: as many as the smaller class allows, at most 5; 0 when a class has fewer than 2 takes.
int foldCount(const std::vector<LabelledTake>& takes);

struct TuningTrial {
  DetectorWeights weights;  // the drawn feature weights with the bias fitted on every take
  double crossValidatedF1 = 0.0;
};

// Trial `trialIndex` of the search. Its draw depends on the seed and the index
// alone, so a search continued later goes on where it stopped. `incumbent` is
// the best weights so far; the takes need foldCount() >= 2.
TuningTrial runTuningTrial(const std::vector<LabelledTake>& takes, const DetectorWeights& incumbent, std::uint64_t seed,
                           long long trialIndex);

}  // namespace tonvik::dsp
