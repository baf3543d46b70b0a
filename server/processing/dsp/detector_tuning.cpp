/*
 * Searches for detector weights by random trials scored with cross-validation. A trial draws
 * feature weights, fits a bias on the training folds, judges the held-out takes and pools those
 * verdicts into one F1. The bias is then fitted again on all takes for the weights it returns.
 * Trials share no state, and each depends only on its arguments.
 */
#include "dsp/detector_tuning.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace tonvik::dsp {

namespace {

constexpr int kMaxFolds = 5;
// Range of a drawn feature weight; a negative one would read a machine habit as evidence of a voice.
constexpr double kMaxDrawnWeight = 8.0;
// Above kMaxDrawnWeight, so a step from an incumbent weight near 8 can still go upwards.
constexpr double kMaxWeight = 10.0;
// Spread of a draw around the incumbent.
constexpr double kLocalStep = 1.0;

struct Counts {
  int truePositive = 0, falsePositive = 0, falseNegative = 0;
  void add(bool predicted, bool actual) {
    if (predicted && actual) ++truePositive;
    if (predicted && !actual) ++falsePositive;
    if (!predicted && actual) ++falseNegative;
  }
  // With 3 true positives, 1 false positive and 2 false negatives this is 6 / 9 = 0.67. Returning
  // 0 without true positives also avoids 0 / 0.
  double f1() const {
    const int denominator = 2 * truePositive + falsePositive + falseNegative;
    return truePositive == 0 ? 0.0 : 2.0 * truePositive / denominator;
  }
};

// Machines and voices are dealt out separately, so each fold gets its share of both. With 2 folds,
// machine, machine, voice, machine, voice become 0, 1, 0, 0, 1.
std::vector<int> foldsOf(const std::vector<LabelledTake>& takes, int folds) {
  std::vector<int> fold(takes.size());
  int machines = 0, voices = 0;
  for (std::size_t i = 0; i < takes.size(); ++i) fold[i] = (takes[i].machine ? machines++ : voices++) % folds;
  return fold;
}

// The bias that gives the best F1 on `members` (a threshold between two takes' logits); of equally good
// ones the smallest, which keeps the detector's calibration where the data does not ask to move it.
double fittedBias(const std::vector<LabelledTake>& takes, const std::vector<std::size_t>& members,
                  const DetectorWeights& featureWeights) {
  std::vector<std::pair<double, bool>> logits;
  for (std::size_t i : members) logits.emplace_back(scoreLogit(takes[i].features, featureWeights), takes[i].machine);
  std::sort(logits.begin(), logits.end());
  // The outer thresholds call every take or no take a machine. `members` must not be empty, and
  // featureWeights must carry a zero bias, or the fitted one would be off by it.
  std::vector<double> thresholds{logits.front().first - 1.0, logits.back().first + 1.0};
  for (std::size_t k = 1; k < logits.size(); ++k)
    if (logits[k].first > logits[k - 1].first) thresholds.push_back((logits[k].first + logits[k - 1].first) / 2.0);
  double bestF1 = -1.0, bestThreshold = 0.0;
  for (double threshold : thresholds) {
    Counts counts;
    for (const auto& [logit, machine] : logits) counts.add(logit >= threshold, machine);
    const double f1 = counts.f1();
    if (f1 > bestF1 + 1e-12 || (std::abs(f1 - bestF1) <= 1e-12 && std::abs(threshold) < std::abs(bestThreshold))) {
      bestF1 = f1;
      bestThreshold = threshold;
    }
  }
  // Logits -1 (voice), 0.5 and 2 (machines) split best at -0.25, giving bias 0.25: logit >=
  // threshold becomes logit + bias >= 0, the 50 percent verdict.
  return -bestThreshold;
}

DetectorWeights drawnFeatureWeights(const DetectorWeights& incumbent, std::uint64_t seed, long long trialIndex) {
  // Seeding from the trial index makes a trial repeatable alone and in any order.
  std::mt19937_64 random(seed + static_cast<std::uint64_t>(trialIndex) * 0x9E3779B97F4A7C15ull);
  // Odd trials refine the incumbent, even ones explore the full range.
  const bool nearIncumbent = trialIndex % 2 == 1 && !incumbent.empty();
  std::uniform_real_distribution<double> anywhere(0.0, kMaxDrawnWeight);
  std::normal_distribution<double> step(0.0, kLocalStep);
  DetectorWeights weights;
  for (const char* name : kDetectorFeatureNames) {
    const auto it = incumbent.find(name);
    const double from = it == incumbent.end() ? 0.0 : it->second;
    weights[name] = nearIncumbent ? std::clamp(from + step(random), 0.0, kMaxWeight) : anywhere(random);
  }
  weights[kDetectorBiasName] = 0.0;
  return weights;
}

}  // namespace

double verdictF1(const std::vector<LabelledTake>& takes, const DetectorWeights& weights) {
  Counts counts;
  for (const auto& take : takes) counts.add(score(take.features, weights) >= 50.0, take.machine);
  return counts.f1();
}

// Limited by the rarer kind, so every fold can hold one of each: 3 machines and 12 voices give 3
// folds, 8 and 9 give 5, and a single machine gives 0.
int foldCount(const std::vector<LabelledTake>& takes) {
  const auto machines = std::count_if(takes.begin(), takes.end(), [](const LabelledTake& t) { return t.machine; });
  const auto smaller = std::min<long>(machines, static_cast<long>(takes.size()) - machines);
  return smaller < 2 ? 0 : static_cast<int>(std::min<long>(smaller, kMaxFolds));
}

TuningTrial runTuningTrial(const std::vector<LabelledTake>& takes, const DetectorWeights& incumbent, std::uint64_t seed,
                           long long trialIndex) {
  DetectorWeights weights = drawnFeatureWeights(incumbent, seed, trialIndex);
  const int folds = std::max(2, foldCount(takes));
  const std::vector<int> fold = foldsOf(takes, folds);
  Counts heldOut;
  for (int f = 0; f < folds; ++f) {
    std::vector<std::size_t> training;
    for (std::size_t i = 0; i < takes.size(); ++i)
      if (fold[i] != f) training.push_back(i);
    // A copy, so that `weights` keeps its zero bias for the next fold and the final fit.
    DetectorWeights fitted = weights;
    fitted[kDetectorBiasName] = fittedBias(takes, training, weights);
    for (std::size_t i = 0; i < takes.size(); ++i)
      if (fold[i] == f) heldOut.add(score(takes[i].features, fitted) >= 50.0, takes[i].machine);
  }
  std::vector<std::size_t> everyTake(takes.size());
  for (std::size_t i = 0; i < takes.size(); ++i) everyTake[i] = i;
  weights[kDetectorBiasName] = fittedBias(takes, everyTake, weights);
  // The F1 comes from the per-fold biases, not from the final bias returned beside it.
  return TuningTrial{std::move(weights), heldOut.f1()};
}

}  // namespace tonvik::dsp
