/*
 * Follows one voice's pitch through successive magnitude spectra. The constructor lays out a comb
 * of harmonic bins and weights for each candidate pitch. push() gates a frame by loudness, scores
 * the combs against the spectrum and passes the log scores to decode(), which extends the best
 * path by one frame and stores back-pointers; pushSilence() calls decode() with no pitch favoured.
 * decided() walks the back-pointers from the newest frame. The rings are indexed by pushed_, which
 * decode() advances last, so a frame's loudness must be stored before decode() runs.
 */
#include "dsp/voice_pitch_guide.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tonvik::dsp {

namespace {

constexpr double kFloorLinear = 1e-9;
// A frame's energy (squared FFT magnitudes of a Hann-windowed frame) under this is silence: a sine at -90 dBFS
// in a 2048-point frame gives about 2e-4.
constexpr double kSilentEnergy = 1e-4;

double centsRatio(double cents) { return std::pow(2.0, cents / 1200.0); }

}  // namespace

VoicePitchGuide::VoicePitchGuide(std::size_t bins, double binHz, double framesPerSec, const VoiceGuideConfig& config)
    : config_(config), binHz_(binHz) {
  // One state per step from minHz up: 70 to 1100 Hz is 4769 cents, so steps of 20 give 239 states,
  // the top one near 1094 Hz. Index states_ itself stands for unvoiced.
  states_ = std::max(
      1, static_cast<int>(std::floor(1200.0 * std::log2(config_.maxHz / config_.minHz) / config_.stepCents)) + 1);
  usedBins_ = std::min(bins, static_cast<std::size_t>(std::ceil(config_.maxHarmonicHz / binHz_)) + 2);
  harmonicBins_.resize(static_cast<std::size_t>(states_));
  harmonicWeights_.resize(static_cast<std::size_t>(states_));
  weightSums_.assign(static_cast<std::size_t>(states_), 0.0f);
  visibleWeightSums_.assign(static_cast<std::size_t>(states_), 0.0f);
  for (int s = 0; s < states_; ++s) {
    const double f0 = stateHz(s);
    double weight = 1.0;
    for (int h = 1; h <= config_.maxHarmonics && h * f0 <= config_.maxHarmonicHz; ++h) {
      const double at = h * f0 / binHz_;
      // push() also reads the bin after each harmonic, so both must lie inside usedBins_.
      if (at + 1.0 >= static_cast<double>(usedBins_)) break;
      harmonicBins_[static_cast<std::size_t>(s)].push_back(static_cast<float>(at));
      harmonicWeights_[static_cast<std::size_t>(s)].push_back(static_cast<float>(weight));
      weightSums_[static_cast<std::size_t>(s)] += static_cast<float>(weight);
      // push() zeroes the bins under lowestPartialHz. Partials there still count in weightSums_,
      // so a low candidate pays for them in salience, but not here, so its fit is judged on the
      // partials it can show.
      if (h * f0 >= config_.lowestPartialHz)
        visibleWeightSums_[static_cast<std::size_t>(s)] += static_cast<float>(weight);
      weight *= config_.harmonicDecay;
    }
  }
  db_.assign(usedBins_, 0.0f);
  emission_.assign(static_cast<std::size_t>(states_), 0.0f);
  salience_.assign(static_cast<std::size_t>(states_), 0.0f);
  fit_.assign(static_cast<std::size_t>(states_), 0.0f);
  score_.assign(static_cast<std::size_t>(states_) + 1, 0.0);
  score_.back() = 0.0;  // the audio starts unvoiced ...
  for (int s = 0; s < states_; ++s) score_[static_cast<std::size_t>(s)] = -config_.voicingSwitchCost;
  previous_ = score_;
  spread_.assign(static_cast<std::size_t>(states_), 0.0);
  spreadFrom_.assign(static_cast<std::size_t>(states_), 0);
  // decided() goes at most lagFrames rows back from the newest, so older rows can be overwritten.
  back_.assign(static_cast<std::size_t>(config_.lagFrames) + 2,
               std::vector<int>(static_cast<std::size_t>(states_) + 1));
  best_ = states_;
  loudnessSpan_ = std::max<std::size_t>(1, static_cast<std::size_t>(config_.loudnessWindowSec * framesPerSec));
  loudnessRing_.assign(loudnessSpan_, -std::numeric_limits<double>::infinity());
}

double VoicePitchGuide::stateHz(int state) const {
  return config_.minHz * centsRatio(config_.stepCents * static_cast<double>(state));
}

void VoicePitchGuide::push(const float* magnitude) {
  // The frame's level where a voice's partials lie, for the loudness gate.
  double energy = 0.0;
  float peak = 0.0f;
  const std::size_t fromBin =
      std::min(usedBins_, static_cast<std::size_t>(std::ceil(config_.lowestPartialHz / binHz_)));
  for (std::size_t k = fromBin; k < usedBins_; ++k) {
    peak = std::max(peak, magnitude[k]);
    energy += static_cast<double>(magnitude[k]) * magnitude[k];
  }
  const double levelDb = 10.0 * std::log10(energy + kFloorLinear);
  double loudest = levelDb;
  for (double v : loudnessRing_) loudest = std::max(loudest, v);
  loudnessRing_[static_cast<std::size_t>(pushed_) % loudnessSpan_] = levelDb;
  const bool loudEnough = energy > kSilentEnergy && levelDb >= loudest + config_.minLoudnessDb;

  const float floorDb = static_cast<float>(config_.floorDb);
  const float peakDb = 20.0f * std::log10(std::max(peak, 1e-12f));
  std::fill(db_.begin(), db_.begin() + static_cast<long>(fromBin), 0.0f);
  for (std::size_t k = fromBin; k < usedBins_; ++k) {
    // The peak maps to floorDb, and whatever lies floorDb or more below it to 0: with 40, a bin 10
    // dB under the peak reads 30. An all-zero frame reads floorDb in each of these bins, and it is
    // loudEnough that keeps it from scoring as a voice.
    const float d = 20.0f * std::log10(std::max(magnitude[k], 1e-12f)) - peakDb + floorDb;
    db_[k] = std::max(0.0f, d);
  }
  const float penalty = static_cast<float>(config_.interHarmonicPenalty);
  for (int s = 0; s < states_; ++s) {
    const auto& at = harmonicBins_[static_cast<std::size_t>(s)];
    const auto& w = harmonicWeights_[static_cast<std::size_t>(s)];
    float sum = 0.0f;
    const float spacing = at.empty() ? 0.0f : at[0];
    for (std::size_t h = 0; h < at.size(); ++h) {
      const auto lo = static_cast<std::size_t>(at[h]);
      // A partial with vibrato spreads over its neighbours: read the louder of the two bins around it.
      const float on = std::max(db_[lo], db_[lo + 1]);
      float between = 0.0f;
      // The first harmonic has no gap below it to test. For a comb with its fundamental at bin 10,
      // the second harmonic at bin 20 is charged with the level at bin 15, where a true
      // fundamental at bin 5 has its third partial.
      if (h >= 1) {
        const float mid = at[h] - 0.5f * spacing;
        const auto m = static_cast<std::size_t>(mid);
        const float frac = mid - static_cast<float>(m);
        between = db_[m] * (1.0f - frac) + db_[m + 1] * frac;
      }
      sum += w[h] * (on - penalty * between);
    }
    // A comb whose partials all reach the peak, with nothing between them, gives 1; the penalty
    // can take the sum below 0.
    const float norm = weightSums_[static_cast<std::size_t>(s)] * floorDb;
    salience_[static_cast<std::size_t>(s)] = norm > 0.0f ? sum / norm : 0.0f;
    const float visible = visibleWeightSums_[static_cast<std::size_t>(s)] * floorDb;
    fit_[static_cast<std::size_t>(s)] = visible > 0.0f ? sum / visible : 0.0f;
  }
  // A voice whose lowest partials hide under the bass shows its second or third partial as its first: a comb
  // an octave or a twelfth lower fits the visible partials as well (measured over its own visible partials),
  // and then the higher one yields.
  const int octave = static_cast<int>(std::lround(1200.0 / config_.stepCents));
  const int twelfth = static_cast<int>(std::lround(1901.955 / config_.stepCents));
  const float ratio = static_cast<float>(config_.subharmonicRatio);
  // Compares the unmodified salience_ and fit_, so the order of the states does not matter. Both
  // intervals can apply, which leaves a quarter of the salience at the default yield.
  for (int s = 0; s < states_; ++s) {
    float salience = salience_[static_cast<std::size_t>(s)];
    for (int below : {octave, twelfth})
      if (s - below >= 0 && fit_[static_cast<std::size_t>(s - below)] >= ratio * fit_[static_cast<std::size_t>(s)])
        salience *= static_cast<float>(config_.subharmonicYield);
    // log(1e-4) is -9.2, against -1.5 for the unvoiced state at 0.22. One gated frame costs a
    // steady voice 9.2 if it stays voiced and 4 + 1.5 + 4 = 9.5 if it leaves and returns, so the
    // pitch is held; over two such frames leaving is cheaper.
    emission_[static_cast<std::size_t>(s)] =
        loudEnough ? static_cast<float>(std::log(std::max(1e-3f, salience))) : static_cast<float>(std::log(1e-4));
  }
  decode(emission_, std::log(config_.voicedSalience));
}

void VoicePitchGuide::pushSilence() {
  std::fill(emission_.begin(), emission_.end(), static_cast<float>(std::log(1e-4)));
  loudnessRing_[static_cast<std::size_t>(pushed_) % loudnessSpan_] = -std::numeric_limits<double>::infinity();
  decode(emission_, std::log(config_.voicedSalience));
}

void VoicePitchGuide::decode(const std::vector<float>& emission, double unvoicedEmission) {
  previous_.swap(score_);
  auto& back = back_[static_cast<std::size_t>(pushed_) % back_.size()];
  const double jump = config_.jumpCostPerStep;
  // Best predecessor under a cost linear in the distance: two sweeps of a distance transform.
  for (int s = 0; s < states_; ++s) {
    spread_[static_cast<std::size_t>(s)] = previous_[static_cast<std::size_t>(s)];
    spreadFrom_[static_cast<std::size_t>(s)] = s;
  }
  // The upward sweep carries the best score from lower states, the downward one from higher
  // states, in time linear in states_. spreadFrom_ travels along, so the back-pointer names the
  // real predecessor and not the neighbour. At 0.08 a step, an octave of 60 states costs 4.8.
  for (int s = 1; s < states_; ++s)
    if (spread_[static_cast<std::size_t>(s) - 1] - jump > spread_[static_cast<std::size_t>(s)]) {
      spread_[static_cast<std::size_t>(s)] = spread_[static_cast<std::size_t>(s) - 1] - jump;
      spreadFrom_[static_cast<std::size_t>(s)] = spreadFrom_[static_cast<std::size_t>(s) - 1];
    }
  for (int s = states_ - 2; s >= 0; --s)
    if (spread_[static_cast<std::size_t>(s) + 1] - jump > spread_[static_cast<std::size_t>(s)]) {
      spread_[static_cast<std::size_t>(s)] = spread_[static_cast<std::size_t>(s) + 1] - jump;
      spreadFrom_[static_cast<std::size_t>(s)] = spreadFrom_[static_cast<std::size_t>(s) + 1];
    }
  const double unvoicedBefore = previous_[static_cast<std::size_t>(states_)];
  const double enter = unvoicedBefore - config_.voicingSwitchCost;
  double bestVoicedBefore = -std::numeric_limits<double>::infinity();
  int bestVoicedState = 0;
  double top = -std::numeric_limits<double>::infinity();
  for (int s = 0; s < states_; ++s) {
    const auto i = static_cast<std::size_t>(s);
    if (previous_[i] > bestVoicedBefore) {
      bestVoicedBefore = previous_[i];
      bestVoicedState = s;
    }
    double from = spread_[i];
    int origin = spreadFrom_[i];
    if (enter > from) {
      from = enter;
      origin = states_;
    }
    score_[i] = from + emission[i];
    back[i] = origin;
    top = std::max(top, score_[i]);
  }
  const double leave = bestVoicedBefore - config_.voicingSwitchCost;
  if (leave > unvoicedBefore) {
    score_[static_cast<std::size_t>(states_)] = leave + unvoicedEmission;
    back[static_cast<std::size_t>(states_)] = bestVoicedState;
  } else {
    score_[static_cast<std::size_t>(states_)] = unvoicedBefore + unvoicedEmission;
    back[static_cast<std::size_t>(states_)] = states_;
  }
  top = std::max(top, score_[static_cast<std::size_t>(states_)]);
  best_ = states_;
  for (int s = 0; s <= states_; ++s) {
    score_[static_cast<std::size_t>(s)] -= top;  // keeps the scores near zero over hours of audio
    // The subtraction leaves exactly 0 at the top score. On a tie the later index wins, so
    // unvoiced beats a pitch.
    if (score_[static_cast<std::size_t>(s)] == 0.0) best_ = s;
  }
  ++pushed_;
}

// Row t maps a state of frame t to its predecessor at t - 1: with 30 as the newest frame, frame 28
// is reached through rows 30 and 29. A frame not yet pushed, or older than the lag, gives 0 just
// like an unvoiced one.
double VoicePitchGuide::decided(long long frame) const {
  const long long newest = pushed_ - 1;
  if (frame < 0 || frame > newest || newest - frame > config_.lagFrames) return 0.0;
  int state = best_;
  for (long long t = newest; t > frame; --t)
    state = back_[static_cast<std::size_t>(t) % back_.size()][static_cast<std::size_t>(state)];
  return state >= states_ ? 0.0 : stateHz(state);
}

void VoicePitchGuide::combWeights(double f0Hz, double binHz, std::size_t bins, std::vector<float>& out) {
  out.assign(bins, 0.0f);
  if (f0Hz <= 0.0) return;
  const double vibrato = centsRatio(40.0) - 1.0;
  for (std::size_t k = 0; k < bins; ++k) {
    const double f = static_cast<double>(k) * binHz;
    if (f < 0.75 * f0Hz) continue;
    const double h = std::max(1.0, std::round(f / f0Hz));
    const double distanceBins = std::abs(f - h * f0Hz) / binHz;
    // One bin plus 40 cents of the harmonic: at 200 Hz with 20 Hz bins, the fifth harmonic gets 1
    // + 1000 * 0.0234 / 20 = 2.17 bins. The weight is 1 up to there and falls to 0 one bin
    // further. From harmonic 22 on, the tolerance exceeds half the harmonic spacing, so every bin
    // gets 1.
    const double tolerance = 1.0 + h * f0Hz * vibrato / binHz;
    out[k] = static_cast<float>(std::clamp(tolerance + 1.0 - distanceBins, 0.0, 1.0));
  }
}

}  // namespace tonvik::dsp
