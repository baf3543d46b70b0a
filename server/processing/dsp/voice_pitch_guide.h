#pragma once
// The predominant voice's fundamental, followed frame by frame through a mix,
// so that the separation can hand the voice its whole harmonic comb in any
// register instead of a fixed band (a low male voice's fundamental lies where
// the bass plays).
//
// Each frame's salience is a harmonic sum over candidate fundamentals on a
// 20-cent grid (after Salamon & Gomez 2012): the spectrum of what may be voice
// (the separation's centred, harmonic, non-steady part) in decibels above a
// floor 40 dB under the frame's peak, each harmonic weighted by
// harmonicDecay^(h-1), less what lies half-way between the harmonics, which is
// the evidence that the true fundamental is an octave lower. Loud, rich,
// centred partials win over a bass line's few ones and a pad's steady ones.
// A Viterbi decoder over the candidates and one unvoiced state, decided
// lagFrames late (fixed-lag smoothing), keeps the track on the voice through
// consonants and drum hits and stops it jumping by octaves; a frame is voiced
// only when its best comb stands out from the frame and is near the level of
// the loudest voice of the last seconds.
#include <cstddef>
#include <vector>

namespace tonvik::dsp {

struct VoiceGuideConfig {
  double minHz = 70.0;  // a bass singer's low E2 is 82 Hz
  double maxHz = 1100.0;
  double stepCents = 20.0;
  int maxHarmonics = 20;
  double maxHarmonicHz = 5000.0;
  double harmonicDecay = 0.85;
  double floorDb = 40.0;  // the dB scale starts this far under the frame's peak
  // Below this a bass line's few loud partials would outweigh a voice's many: a low voice is followed by its
  // partials above it, which a bass line seldom has.
  double lowestPartialHz = 180.0;
  // Weight of the level half-way between harmonics: at 1 a flat spectrum (noise, a cymbal) has no salience.
  double interHarmonicPenalty = 1.0;
  double jumpCostPerStep = 0.08;   // per 20-cent step between two frames, in log-probability
  double voicingSwitchCost = 4.0;  // entering or leaving the unvoiced state
  double voicedSalience = 0.22;    // share of the best possible comb a voiced frame reaches
  // A candidate yields (its salience times subharmonicYield) to one an octave or a twelfth lower that fits the
  // partials it can see at least subharmonicRatio as well.
  double subharmonicRatio = 1.0;
  double subharmonicYield = 0.5;
  double loudnessWindowSec = 4.0;  // the loudest voice of this long ...
  double minLoudnessDb = -30.0;    // ... minus this: quieter frames are unvoiced
  int lagFrames = 24;
};

// Fed one frame at a time, in order; reports each frame's decision lagFrames later.
// Not thread-safe; one instance per separation.
class VoicePitchGuide {
 public:
  VoicePitchGuide(std::size_t bins, double binHz, double framesPerSec, const VoiceGuideConfig& config = {});

  // The next frame's magnitudes of what may be voice (bins values).
  void push(const float* magnitude);
  // A frame past the end of the audio.
  void pushSilence();
  // Frames pushed so far.
  long long pushed() const { return pushed_; }
  // The fundamental of frame `frame` in Hz, 0 when unvoiced. `frame` must lie within lagFrames of the newest frame
  // pushed; the answer is that of the best path ending at the newest frame.
  double decided(long long frame) const;

  // Share of each bin that belongs to the harmonic comb of f0Hz (0 or 1 with soft edges), for bins at or above
  // three quarters of f0Hz. The tolerance grows with the harmonic number, as vibrato widens the upper partials.
  static void combWeights(double f0Hz, double binHz, std::size_t bins, std::vector<float>& out);

 private:
  void decode(const std::vector<float>& emission, double unvoicedEmission);
  double stateHz(int state) const;

  VoiceGuideConfig config_;
  double binHz_;
  int states_;
  std::size_t usedBins_;
  std::vector<std::vector<float>> harmonicBins_;  // per state: fractional bin of each harmonic
  std::vector<std::vector<float>> harmonicWeights_;
  std::vector<float> weightSums_, visibleWeightSums_;
  std::vector<float> db_;
  std::vector<float> salience_, fit_, emission_;
  std::vector<double> score_, previous_, spread_;
  std::vector<int> spreadFrom_;
  // Ring of back-pointers: [frame % ring][state], the unvoiced state last.
  std::vector<std::vector<int>> back_;
  std::vector<double> loudnessRing_;
  std::size_t loudnessSpan_;
  long long pushed_ = 0;
  int best_ = 0;
};

}  // namespace tonvik::dsp
