#pragma once
// A heuristic detector of machine-made singing, built from what pitch
// correction and synthesis leave behind and trained voices rarely do. It is
// not a trained classifier: each feature measures one audible habit, in 0..1
// (1 = machine-like, 0.5 = no evidence either way), and a logistic
// combination of them with named weights gives the probability shown.
//
//   pitch_slew          moves between notes that are near-instant and alike
//                       (a voice slides over 40-200 ms, each time differently)
//   grid_lock           held pitch within a few cents of equal temperament
//                       (measured against the take's own tuning)
//   pitch_stillness     no drift and no jitter inside held notes
//   formant_decoupling  the spectral envelope moving without the pitch, or
//                       not moving with it (a voice's harmonics sweep through
//                       its formants whenever the pitch moves)
//
// The features are kept apart from the scoring so that the weights can be
// tuned on labelled takes without extracting anything twice.
#include <array>
#include <map>
#include <string>
#include <vector>

namespace tonvik::dsp {

inline constexpr std::array<const char*, 4> kDetectorFeatureNames = {"pitch_slew", "grid_lock", "pitch_stillness",
                                                                     "formant_decoupling"};
inline constexpr const char* kDetectorBiasName = "bias";

// A moment that tipped a feature towards "machine".
struct DetectorEvidence {
  double timeSec = 0.0;
  std::string metricKey;  // "pitch_slew", "grid_lock" or "formant_decoupling"
  double strength = 0.0;  // 0..1
  std::string detail;
};

struct DetectorFeatures {
  std::map<std::string, double> values;  // every name of kDetectorFeatureNames, 0..1
  std::vector<DetectorEvidence> evidence;
  std::size_t noteCount = 0;
  std::size_t confidentNoteCount = 0;  // notes whose pitch the tracker heard clearly
  std::size_t transitionCount = 0;     // moves measured for pitch_slew
  // Moves left out: from or to a note not heard clearly, or by an octave or a twelfth (a tracker's misreading).
  std::size_t doubtfulTransitionCount = 0;
  double voicedSec = 0.0;
};

// Named weights (kDetectorFeatureNames and kDetectorBiasName); a missing name weighs 0.
using DetectorWeights = std::map<std::string, double>;
const DetectorWeights& defaultDetectorWeights();

// `stemKey` sets the pitch range tracked; an unpitched stem gives neutral features and no evidence.
DetectorFeatures extractDetectorFeatures(const std::vector<float>& mono, int sampleRateHz,
                                         const std::string& stemKey = "vocals");

// The probability in percent (0..100): logistic of bias + sum of weight x (feature - 0.5).
double score(const DetectorFeatures& features, const DetectorWeights& weights);
// The logistic's argument: positive exactly when score() is above 50 (the verdict's "machine" side).
double scoreLogit(const DetectorFeatures& features, const DetectorWeights& weights);

}  // namespace tonvik::dsp
