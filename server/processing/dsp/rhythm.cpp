#include "dsp/rhythm.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "dsp/fft.h"
#include "dsp/onset_detector.h"

namespace tonvik::dsp {

namespace {

// Above this a drum's rise is cymbals and snare; below it, the kick (and bass notes).
constexpr double kLowBandHz = 150.0;

// Autocorrelation normalised to 1 at lag 0.
std::vector<double> autocorrelation(const std::vector<double>& x) {
  std::vector<double> full = crossCorrelation(x, x);
  std::vector<double> acf(full.begin() + static_cast<std::ptrdiff_t>(x.size() - 1), full.end());
  const double zero = std::max(1e-12, acf.empty() ? 0.0 : acf[0]);
  for (double& v : acf) v /= zero;
  return acf;
}

double interpolated(const std::vector<double>& v, double index) {
  if (index < 0.0 || index + 1.0 >= static_cast<double>(v.size())) return 0.0;
  const auto i = static_cast<std::size_t>(index);
  const double frac = index - static_cast<double>(i);
  return v[i] * (1.0 - frac) + v[i + 1] * frac;
}

// The beat period in frames: the lag whose multiples (beat, two beats, a bar
// of three or four) all repeat, weighed by the prior over tempos.
double beatPeriodFrames(const std::vector<double>& acf, double hopSec, const RhythmConfig& config) {
  double bestScore = -1.0, bestLag = 0.0;
  for (double bpm = config.minBpm; bpm <= config.maxBpm; bpm += 0.05) {
    const double lag = 60.0 / bpm / hopSec;
    double comb = 0.0;
    for (int k = 1; k <= 4; ++k) comb += std::max(0.0, interpolated(acf, k * lag)) / std::sqrt(k);
    const double octaves = std::log2(bpm / config.preferredBpm);
    const double score = comb * std::exp(-0.5 * octaves * octaves);
    if (score > bestScore) {
      bestScore = score;
      bestLag = lag;
    }
  }
  return bestScore > 0.0 ? bestLag : 0.0;
}

std::vector<double> gaussianSmoothed(const std::vector<double>& x, double sigmaFrames) {
  const auto radius = static_cast<std::ptrdiff_t>(std::ceil(3.0 * sigmaFrames));
  std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
  for (std::ptrdiff_t k = -radius; k <= radius; ++k)
    kernel[static_cast<std::size_t>(k + radius)] = std::exp(-0.5 * (k * k) / (sigmaFrames * sigmaFrames));
  std::vector<double> out(x.size(), 0.0);
  const auto n = static_cast<std::ptrdiff_t>(x.size());
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (std::ptrdiff_t k = -radius; k <= radius; ++k)
      if (i + k >= 0 && i + k < n) sum += kernel[static_cast<std::size_t>(k + radius)] * x[i + k];
    out[i] = sum;
  }
  return out;
}

// Beat frames by dynamic programming over the smoothed onset strength.
std::vector<std::size_t> trackBeats(const std::vector<double>& onset, double period, double tightness) {
  const std::vector<double> local = gaussianSmoothed(onset, std::max(1.0, period / 32.0));
  const auto n = static_cast<std::ptrdiff_t>(local.size());
  std::vector<double> cumulative(local.size());
  std::vector<std::ptrdiff_t> previous(local.size(), -1);
  const auto nearest = static_cast<std::ptrdiff_t>(std::lround(period / 2.0));
  const auto farthest = static_cast<std::ptrdiff_t>(std::lround(2.0 * period));
  std::vector<double> penalty(static_cast<std::size_t>(farthest + 1), 0.0);
  for (std::ptrdiff_t d = 1; d <= farthest; ++d) {
    const double ratio = std::log(static_cast<double>(d) / period);
    penalty[static_cast<std::size_t>(d)] = tightness * ratio * ratio;
  }
  for (std::ptrdiff_t t = 0; t < n; ++t) {
    double best = -1e300;
    std::ptrdiff_t bestFrom = -1;
    for (std::ptrdiff_t p = std::max<std::ptrdiff_t>(0, t - farthest); p <= t - nearest; ++p) {
      const double score = cumulative[p] - penalty[static_cast<std::size_t>(t - p)];
      if (score > best) {
        best = score;
        bestFrom = p;
      }
    }
    cumulative[t] = local[t] + (bestFrom >= 0 ? std::max(0.0, best) : 0.0);
    previous[t] = bestFrom >= 0 && best > 0.0 ? bestFrom : -1;
  }
  // The chain ends on the best-scoring frame of the last period.
  const auto tailFrom = std::max<std::ptrdiff_t>(0, n - static_cast<std::ptrdiff_t>(std::lround(period)));
  std::ptrdiff_t t = std::max_element(cumulative.begin() + tailFrom, cumulative.end()) - cumulative.begin();
  std::vector<std::size_t> beats;
  for (; t >= 0; t = previous[t]) beats.push_back(static_cast<std::size_t>(t));
  std::reverse(beats.begin(), beats.end());
  // Beats the chain carried through silence before the first hit or after the last are no beats.
  std::vector<double> strengths;
  for (auto b : beats) strengths.push_back(local[b]);
  if (strengths.empty()) return beats;
  std::vector<double> sorted = strengths;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
  const double floor = 0.2 * sorted[sorted.size() / 2];
  std::size_t first = 0, last = beats.size();
  while (first < last && strengths[first] < floor) ++first;
  while (last > first && strengths[last - 1] < floor) --last;
  return {beats.begin() + static_cast<long>(first), beats.begin() + static_cast<long>(last)};
}

// A beat frame moved to the onset peak within a few frames, to a fraction of a frame.
double refinedFrame(const std::vector<double>& onset, std::size_t frame) {
  std::size_t best = frame;
  for (std::size_t i = frame >= 3 ? frame - 3 : 0; i <= frame + 3 && i < onset.size(); ++i)
    if (onset[i] > onset[best]) best = i;
  if (best == 0 || best + 1 >= onset.size()) return static_cast<double>(best);
  const double a = onset[best - 1], b = onset[best], c = onset[best + 1];
  const double curvature = a - 2.0 * b + c;
  return static_cast<double>(best) + (curvature < 0.0 ? 0.5 * (a - c) / curvature : 0.0);
}

double peakNear(const std::vector<double>& x, double frame, double radius) {
  double peak = 0.0;
  const auto from = static_cast<std::ptrdiff_t>(std::floor(frame - radius));
  const auto to = static_cast<std::ptrdiff_t>(std::ceil(frame + radius));
  for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, from); i <= to && i < static_cast<std::ptrdiff_t>(x.size()); ++i)
    peak = std::max(peak, x[static_cast<std::size_t>(i)]);
  return peak;
}

// Energy below kLowBandHz from just before a beat to 80 ms after it: a kick's
// weight in amplitude, which the log-compressed onset strength flattens.
std::vector<double> lowEnergyAtBeats(const std::vector<float>& mono, int rate, const std::vector<double>& beatSec) {
  const double coeff = 1.0 - std::exp(-2.0 * M_PI * kLowBandHz / rate);
  std::vector<double> squared(mono.size());
  double one = 0.0, two = 0.0;
  for (std::size_t i = 0; i < mono.size(); ++i) {
    one += coeff * (mono[i] - one);
    two += coeff * (one - two);
    squared[i] = two * two;
  }
  std::vector<double> energy;
  for (double t : beatSec) {
    const auto from = static_cast<std::size_t>(std::max(0.0, (t - 0.01) * rate));
    const auto to = std::min(mono.size(), static_cast<std::size_t>(std::max(0.0, (t + 0.08) * rate)));
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += squared[i];
    energy.push_back(sum);
  }
  return energy;
}

double maxOf(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

void addScaled(std::vector<double>& into, const std::vector<double>& x, double weight) {
  for (std::size_t i = 0; i < std::min(into.size(), x.size()); ++i) into[i] += weight * x[i];
}

}  // namespace

server::Result<RhythmAnalysis> analyzeRhythm(const RhythmSources& sources, const RhythmConfig& config) {
  if (!sources.drums || sources.drums->empty() || sources.sampleRateHz <= 0)
    return server::Error{"no drum audio to analyse"};
  const int rate = sources.sampleRateHz;
  const bool hasBass = sources.bass && !sources.bass->empty();
  const bool hasHelper = sources.helper && !sources.helper->empty();
  const OnsetNovelty drums = onsetNovelty(*sources.drums, rate);
  std::vector<double> combined = drums.value;
  OnsetNovelty bass;
  if (hasBass) {
    bass = onsetNovelty(*sources.bass, rate);
    addScaled(combined, bass.value, 0.5);
  }
  if (hasHelper) addScaled(combined, onsetNovelty(*sources.helper, rate).value, 0.25);
  const double hopSec = drums.hopSec;

  RhythmAnalysis out;
  const double period = beatPeriodFrames(autocorrelation(combined), hopSec, config);
  if (period <= 0.0) return out;
  const std::vector<std::size_t> beatFrames = trackBeats(combined, period, config.beatTightness);
  if (beatFrames.size() < 2) return out;
  std::vector<double> beatFrame;
  for (auto b : beatFrames) beatFrame.push_back(refinedFrame(combined, b));
  for (double f : beatFrame) out.beatSec.push_back(f * hopSec);

  // Least-squares slope of beat time over beat number.
  const double count = static_cast<double>(out.beatSec.size());
  const double meanIndex = (count - 1.0) / 2.0;
  const double meanTime = std::accumulate(out.beatSec.begin(), out.beatSec.end(), 0.0) / count;
  double covariance = 0.0, variance = 0.0;
  for (std::size_t i = 0; i < out.beatSec.size(); ++i) {
    covariance += (static_cast<double>(i) - meanIndex) * (out.beatSec[i] - meanTime);
    variance += (static_cast<double>(i) - meanIndex) * (static_cast<double>(i) - meanIndex);
  }
  out.tempoBpm = covariance > 0.0 ? 60.0 * variance / covariance : 60.0 / (period * hopSec);

  // The metre and the bar's first beat: the grouping whose first beats stand out most in the low end.
  std::vector<double> accent = lowEnergyAtBeats(*sources.drums, rate, out.beatSec);
  const double loudestKick = maxOf(accent);
  for (double& a : accent) a = loudestKick > 0.0 ? a / loudestKick : 0.0;
  if (hasBass) {
    std::vector<double> bassOnsets;
    for (double f : beatFrame) bassOnsets.push_back(peakNear(bass.value, f, 0.03 / hopSec));
    const double strongest = maxOf(bassOnsets);
    for (std::size_t i = 0; i < accent.size() && strongest > 0.0; ++i) accent[i] += bassOnsets[i] / strongest;
  }
  int bestMetre = 4, bestPhase = 0;
  double bestContrast = 0.0;
  double firstBeatContrast[5] = {0.0, 0.0, 0.0, 0.0, 0.0};  // by metre: the grouping that starts on the first beat
  for (int metre : {4, 3}) {
    for (int phase = 0; phase < metre; ++phase) {
      double on = 0.0, off = 0.0;
      int onCount = 0, offCount = 0;
      for (std::size_t i = 0; i < accent.size(); ++i) {
        if (static_cast<int>(i % static_cast<std::size_t>(metre)) == phase) {
          on += accent[i];
          ++onCount;
        } else {
          off += accent[i];
          ++offCount;
        }
      }
      if (onCount == 0 || offCount == 0) continue;
      // Three beats must stand out clearly before a bar of four is given up.
      const double contrast = (on / onCount - off / offCount) * (metre == 3 ? 0.8 : 1.0);
      if (phase == 0) firstBeatContrast[metre] = contrast;
      if (contrast > bestContrast) {
        bestContrast = contrast;
        bestMetre = metre;
        bestPhase = phase;
      }
    }
  }
  // Music mostly begins on a downbeat. A kick on the third beat as heavy as on the first (or a separated drum stem
  // carrying the bass's notes) makes the half bar nearly as accented as the bar; only a clearly stronger grouping
  // moves the first bar line off the first beat heard (a pickup).
  if (bestPhase != 0 && firstBeatContrast[bestMetre] > 0.0 &&
      bestContrast < config.pickupEvidence * firstBeatContrast[bestMetre])
    bestPhase = 0;
  out.beatsPerBar = bestMetre;
  for (std::size_t i = static_cast<std::size_t>(bestPhase); i < out.beatSec.size();
       i += static_cast<std::size_t>(bestMetre)) {
    const std::size_t next = i + static_cast<std::size_t>(bestMetre);
    const double bpm =
        next < out.beatSec.size() ? 60.0 * bestMetre / (out.beatSec[next] - out.beatSec[i]) : out.tempoBpm;
    out.bars.push_back(BarTempo{out.beatSec[i], bpm, bestMetre});
  }
  return out;
}

}  // namespace tonvik::dsp
