/*
 * Tracks the pitch of a mono signal frame by frame. trackPitch first measures every frame's RMS to
 * set the silence floors, then has DipFinder compute a normalised difference for the frames above
 * them, which candidatesOf reduces to a few weighted pitches. A Viterbi pass over pitch bins, each
 * voiced or unvoiced, scores these candidates, and a backward pass picks the path and writes the
 * final pitch and voicing. The candidates of all frames sit in one flat list indexed by
 * firstCandidate, because both the scoring and the trace back read them.
 */
#include "dsp/pitch_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>

#include "dsp/fft.h"

namespace tonvik::dsp {

// Equal temperament with A4 = 440 Hz at note 69, so 880 Hz gives 81. The frequency must be above
// zero for the logarithm to be finite.
double hzToMidi(double hz) { return 69.0 + 12.0 * std::log2(hz / 440.0); }
double midiToHz(double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); }

namespace {

struct Candidate {  // kept for every frame of a stem until the path is known, so kept small
  float midi;
  // Share of the threshold prior, before yinTrust scales it.
  float prob;
  // Depth of the dip at its whole-sample lag, not at the interpolated minimum.
  float cmnd;
};

constexpr int kThresholds = 100;  // 0.01 .. 1.00
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Cumulative Beta mass of the thresholds up to x: cumulative[j] covers thresholds 0.01 .. j/100.
std::vector<double> thresholdCumulative(double a, double b) {
  // Slot 0 stays zero so that index j means threshold j/100 and the running sum below can read j -
  // 1.
  std::vector<double> pmf(kThresholds + 1, 0.0);
  double total = 0.0;
  for (int j = 1; j <= kThresholds; ++j) {
    const double s = j / static_cast<double>(kThresholds);
    // The last threshold, s = 1, gets no weight: with b below 1 the density would be infinite
    // there.
    pmf[static_cast<std::size_t>(j)] = s < 1.0 ? std::pow(s, a - 1.0) * std::pow(1.0 - s, b - 1.0) : 0.0;
    total += pmf[static_cast<std::size_t>(j)];
  }
  // Dividing by the total makes the last entry 1 up to rounding, so differences between entries
  // are probabilities.
  std::vector<double> cumulative(kThresholds + 1, 0.0);
  for (int j = 1; j <= kThresholds; ++j)
    cumulative[static_cast<std::size_t>(j)] =
        cumulative[static_cast<std::size_t>(j - 1)] + pmf[static_cast<std::size_t>(j)] / total;
  return cumulative;
}

double massUpTo(const std::vector<double>& cumulative, double x) {
  // The small addend keeps exact hundredths in their own step: 0.29 * 100 comes out just under 29
  // in floating point and would otherwise floor to 28. The clamp lets depths above 1 count as the
  // full mass.
  const int j = std::clamp(static_cast<int>(std::floor(x * kThresholds + 1e-9)), 0, kThresholds);
  return cumulative[static_cast<std::size_t>(j)];
}

// Normalised difference function of every frame, reduced to its dips.
class DipFinder {
 public:
  DipFinder(const std::vector<float>& mono, double sr, const PitchTrackerConfig& config)
      : mono_(mono), total_(static_cast<long long>(mono.size())) {
    // With 44100 Hz and the default range, the lags run from 36 (floor of 36.75) to 679 (ceil of
    // 678.46). A shortest lag of at least 2 keeps its left neighbour among the lags that are
    // really computed.
    tauMin_ = std::max(2, static_cast<int>(std::floor(sr / config.maxFreqHz)));
    tauMax_ = std::max(tauMin_ + 2, static_cast<int>(std::ceil(sr / config.minFreqHz)));
    // The integration window spans at least one period of the lowest pitch and ~23 ms.
    window_ = std::max(tauMax_, static_cast<int>(std::lround(0.023 * sr)));
    // Comparing a window with its copy shifted by up to tauMax_ touches this many samples: 1014 +
    // 679 = 1693 at 44100 Hz with the defaults.
    span_ = window_ + tauMax_;
    // Because the transform is longer than the span, n + tau never runs past its end for the lags
    // used, so the circular correlation equals the plain one.
    fftSize_ = nextPowerOfTwo(static_cast<std::size_t>(span_ + 1));
    fft_ = std::make_unique<Fft>(fftSize_);
    // Half a span of zeros goes before the signal, so the span that starts at padded sample i *
    // hop is centred on real sample i * hop. It must be set before the energy loop, which reads
    // through sampleAt.
    lead_ = span_ / 2;
    const long long padded = total_ + lead_ + span_ + 1;
    // Prefix sums of squares: entry n holds the energy of the padded samples before n, so any
    // window's energy is one subtraction. The padding covers the span of a frame starting as late
    // as the last real sample.
    energy_.assign(static_cast<std::size_t>(padded + 1), 0.0);
    for (long long n = 0; n < padded; ++n) {
      const double v = sampleAt(n);
      energy_[static_cast<std::size_t>(n + 1)] = energy_[static_cast<std::size_t>(n)] + v * v;
    }
    z_.resize(fftSize_);
    product_.resize(fftSize_);
    cmnd_.resize(static_cast<std::size_t>(tauMax_ + 2));
  }

  // RMS of the window of the frame starting at padded sample `start`.
  double rms(long long start) const { return std::sqrt(std::max(0.0, energyOf(start, window_)) / window_); }

  // Fills cmnd_ for the frame starting at padded sample `start`.
  const std::vector<double>& cmnd(long long start) {
    // The squared difference at lag tau expands to e0 + et - 2 * corr(tau): the energy of the
    // fixed window, that of the shifted window, and their correlation. Only the correlation needs
    // the FFT.
    const double e0 = energyOf(start, window_);
    // Two real sequences packed in one complex FFT: a = first `window` samples, b = the whole span.
    for (std::size_t n = 0; n < fftSize_; ++n) {
      const long long idx = start + static_cast<long long>(n);
      const float b = n < static_cast<std::size_t>(span_) ? sampleAt(idx) : 0.0f;
      const float a = n < static_cast<std::size_t>(window_) ? b : 0.0f;
      z_[n] = Complex(a, b);
    }
    fft_->forward(z_.data());
    // corr(tau) = sum a[n] b[n+tau]  <->  conj(A) B
    for (std::size_t k = 0; k < fftSize_; ++k) {
      const Complex zk = z_[k];
      // The spectrum of a real sequence is conjugate symmetric, so bin k and the conjugate of its
      // mirror bin separate A (half their sum) from B. The modulo maps bin 0 to itself.
      const Complex zn = std::conj(z_[(fftSize_ - k) % fftSize_]);
      const float ar = 0.5f * (zk.real() + zn.real()), ai = 0.5f * (zk.imag() + zn.imag());
      const float dr = zk.real() - zn.real(), di = zk.imag() - zn.imag();
      const float br = 0.5f * di, bi = -0.5f * dr;  // B = (zk - zn) / (2i)
      product_[k] = Complex(ar * br + ai * bi, ar * bi - ai * br);
    }
    fft_->inverse(product_.data());
    cmnd_[0] = 1.0;
    double running = 0.0;
    for (int tau = 1; tau <= tauMax_; ++tau) {
      // The shifted window's energy changes with the lag, so it is looked up afresh for each one.
      // The clamp on the difference absorbs rounding that would push a near-perfect match below
      // zero.
      const double et = energyOf(start + tau, window_);
      const double d =
          std::max(0.0, e0 + et - 2.0 * static_cast<double>(product_[static_cast<std::size_t>(tau)].real()));
      running += d;
      // Dividing by the mean difference over lags 1 to tau keeps short lags near 1, so the trivial
      // match close to lag 0 is no dip. In digital silence the running sum is zero and the value
      // is set to 1, meaning no periodicity.
      cmnd_[static_cast<std::size_t>(tau)] = running > 0.0 ? d * tau / running : 1.0;
    }
    // A guard beyond the last lag, so the dip test at tauMax_ can read its right neighbour.
    cmnd_[static_cast<std::size_t>(tauMax_ + 1)] = 1.0;
    // This is the shared member buffer: the next call overwrites it, so use the values before
    // asking for another frame.
    return cmnd_;
  }

  int tauMin() const { return tauMin_; }
  int tauMax() const { return tauMax_; }

 private:
  // Takes a padded index and returns zero outside the signal, which lets frames overhang both
  // ends.
  float sampleAt(long long n) const {
    const long long s = n - lead_;
    return (s >= 0 && s < total_) ? mono_[static_cast<std::size_t>(s)] : 0.0f;
  }
  double energyOf(long long from, long long count) const {
    return energy_[static_cast<std::size_t>(from + count)] - energy_[static_cast<std::size_t>(from)];
  }

  // Held by reference, so the caller's samples must outlive this object.
  const std::vector<float>& mono_;
  long long total_;
  int tauMin_ = 0, tauMax_ = 0, window_ = 0, span_ = 0;
  long long lead_ = 0;
  std::size_t fftSize_ = 0;
  std::unique_ptr<Fft> fft_;
  std::vector<double> energy_;
  ComplexBuffer z_, product_;
  std::vector<double> cmnd_;
};

// The dips of one frame's normalised difference, each with the share of the
// threshold prior that would choose it: a threshold picks the first dip below
// it, so a dip takes the thresholds between its own depth and the shallowest
// earlier dip. Thresholds below every dip fall back to the deepest one, with
// the paper's small weight.
void candidatesOf(const std::vector<double>& cmnd, int tauMin, int tauMax, double sr,
                  const std::vector<double>& cumulative, std::vector<Candidate>& out) {
  out.clear();
  // Starting at 1 means that dips no deeper than 1 are never candidates.
  double earlierMin = 1.0;
  int deepest = -1;
  for (int tau = tauMin; tau <= tauMax; ++tau) {
    const double v = cmnd[static_cast<std::size_t>(tau)];
    // Follows the lowest value at any lag, dip or not, so the fallback below exists even when the
    // curve only slopes towards one end of the range.
    if (deepest < 0 || v < cmnd[static_cast<std::size_t>(deepest)]) deepest = tau;
    // Strict on the left and loose on the right, so a flat bottom counts once, at its first lag.
    const bool dip = v < cmnd[static_cast<std::size_t>(tau - 1)] && v <= cmnd[static_cast<std::size_t>(tau + 1)];
    if (!dip || v >= earlierMin) continue;
    // With dips of 0.30, 0.12 and 0.20 in that order, the first takes thresholds 0.31 to 1.00, the
    // second 0.13 to 0.30, and the third is skipped because any threshold above it has already
    // stopped earlier.
    const double prob = massUpTo(cumulative, earlierMin) - massUpTo(cumulative, v);
    earlierMin = v;
    // Two depths within the same hundredth, such as 0.127 and then 0.122, leave no threshold
    // between them.
    if (prob <= 0.0) continue;
    double refined = tau;
    // At the ends of the range the whole lag is kept; beyond tauMax the neighbour is only the
    // guard value.
    if (tau > tauMin && tau < tauMax) {
      const double y0 = cmnd[static_cast<std::size_t>(tau - 1)], y2 = cmnd[static_cast<std::size_t>(tau + 1)];
      const double denom = y0 - 2.0 * v + y2;
      // Vertex of the parabola through the three points: neighbours 0.3 and 0.2 around 0.1 give
      // 0.5 * 0.1 / 0.3, a shift of about 0.17 towards the lower neighbour.
      if (std::abs(denom) > 1e-12) refined = tau + std::clamp(0.5 * (y0 - y2) / denom, -1.0, 1.0);
    }
    out.push_back({static_cast<float>(hzToMidi(sr / refined)), static_cast<float>(prob), static_cast<float>(v)});
  }
  if (deepest >= 0) {
    const double v = cmnd[static_cast<std::size_t>(deepest)];
    const double fallback = 0.01 * massUpTo(cumulative, v);
    if (fallback > 0.0) {
      bool merged = false;
      // A candidate within 0.3 semitones is taken as the same pitch and absorbs the weight, rather
      // than gaining a near duplicate.
      for (auto& c : out)
        if (std::abs(c.midi - hzToMidi(sr / deepest)) < 0.3) {
          c.prob += static_cast<float>(fallback);
          merged = true;
        }
      if (!merged)
        out.push_back(
            {static_cast<float>(hzToMidi(sr / deepest)), static_cast<float>(fallback), static_cast<float>(v)});
    }
  }
}

}  // namespace

// Returns one frame per hop, or none for empty input or a rate that is not positive. Silence
// thresholds need the whole signal's RMS first, and the path is known only after the last frame,
// so the work runs in separate passes.
std::vector<PitchFrame> trackPitch(const std::vector<float>& mono, int sampleRateHz, const PitchTrackerConfig& config) {
  std::vector<PitchFrame> frames;
  if (mono.empty() || sampleRateHz <= 0) return frames;
  const double sr = sampleRateHz;
  DipFinder dips(mono, sr, config);
  const int hop = std::max(1, static_cast<int>(std::lround(config.hopSec * sr)));
  // Rounded up so that a partial hop at the end still gets a frame: 1000 samples with a hop of 256
  // give 4 frames.
  const long long frameCount = (static_cast<long long>(mono.size()) + hop - 1) / hop;
  const auto cumulative = thresholdCumulative(config.thresholdBetaA, config.thresholdBetaB);

  // Pitch states: bins of binCents from the lowest pitch up.
  const double lowMidi = hzToMidi(config.minFreqHz);
  const double binSemis = config.binCents / 100.0;
  // The default range spans about 50.5 semitones, which at 25 cents a bin makes 203 bins.
  const int bins = std::max(2, static_cast<int>(std::ceil((hzToMidi(config.maxFreqHz) - lowMidi) / binSemis)) + 1);
  // At most 63, because a back-pointer stores a move as 0 to 2 * width in seven bits; 63 gives
  // 126. The defaults give 250 / 25 = 10.
  const int width = std::clamp(static_cast<int>(std::lround(config.maxStepCentsPerHop / config.binCents)), 1, 63);
  auto binOf = [&](double midi) {
    return std::clamp(static_cast<int>(std::lround((midi - lowMidi) / binSemis)), 0, bins - 1);
  };

  frames.resize(static_cast<std::size_t>(frameCount));
  double loudestRms = 0.0;
  for (long long i = 0; i < frameCount; ++i) {
    frames[static_cast<std::size_t>(i)].timeSec = static_cast<double>(i * hop) / sr;
    frames[static_cast<std::size_t>(i)].rms = dips.rms(i * hop);
    loudestRms = std::max(loudestRms, frames[static_cast<std::size_t>(i)].rms);
  }
  const double floorRms = std::max(config.silenceFloorRms, loudestRms * std::pow(10.0, config.relativeFloorDb / 20.0));
  // The loudest frame around each frame, by a sliding maximum (monotonic queue of frame indices).
  std::vector<double> localFloorRms(static_cast<std::size_t>(frameCount), floorRms);
  if (config.localFloorDb < 0.0) {
    const long long span = static_cast<long long>(std::lround(config.localFloorSpanSec * sr / hop));
    const double ratio = std::pow(10.0, config.localFloorDb / 20.0);
    std::deque<long long> loudest;
    long long next = 0;
    for (long long i = 0; i < frameCount; ++i) {
      for (; next < frameCount && next <= i + span; ++next) {
        // A quieter or equal earlier frame can never again be the maximum once a later one enters,
        // so it is dropped. RMS thus falls from front to back and the front is the loudest. The
        // newest entry is never older than frame i, so the queue is not emptied when old frames
        // leave the front.
        while (!loudest.empty() &&
               frames[static_cast<std::size_t>(loudest.back())].rms <= frames[static_cast<std::size_t>(next)].rms)
          loudest.pop_back();
        loudest.push_back(next);
      }
      while (loudest.front() < i - span) loudest.pop_front();
      localFloorRms[static_cast<std::size_t>(i)] =
          std::max(floorRms, frames[static_cast<std::size_t>(loudest.front())].rms * ratio);
    }
  }

  // Observations: candidates per frame, kept for the final pitch of the path.
  std::vector<std::size_t> firstCandidate(static_cast<std::size_t>(frameCount + 1), 0);
  std::vector<Candidate> candidates, scratch;
  for (long long i = 0; i < frameCount; ++i) {
    firstCandidate[static_cast<std::size_t>(i)] = candidates.size();
    PitchFrame& frame = frames[static_cast<std::size_t>(i)];
    // A frame below the floor adds no candidates, so its range is empty and it keeps aperiodicity
    // 1 and voicedProbability 0. It still takes part in the path, as a frame without pitch
    // evidence.
    if (frame.rms < localFloorRms[static_cast<std::size_t>(i)]) continue;
    candidatesOf(dips.cmnd(i * hop), dips.tauMin(), dips.tauMax(), sr, cumulative, scratch);
    double best = 1.0, mass = 0.0;
    for (const auto& c : scratch) {
      best = std::min(best, static_cast<double>(c.cmnd));
      mass += c.prob;
    }
    // The lowest value among the frame's candidates, whichever of them the path later takes.
    frame.aperiodicity = best;
    frame.voicedProbability = std::min(1.0, mass);
    candidates.insert(candidates.end(), scratch.begin(), scratch.end());
  }
  firstCandidate[static_cast<std::size_t>(frameCount)] = candidates.size();

  // Viterbi over (bin, voiced) states. Transitions: a triangle of pitch moves
  // up to `width` bins, the same for voiced and unvoiced states, times the
  // voicing switch probability. Back-pointers take one byte per state.
  const std::size_t states = static_cast<std::size_t>(bins);
  std::vector<float> moveLog(static_cast<std::size_t>(2 * width + 1));
  {
    double total = 0.0;
    // Weights fall linearly from width + 1 at no move to 1 at the widest. With width 10 they sum
    // to 121, so staying has probability 11/121 and a move of ten bins 1/121.
    for (int d = -width; d <= width; ++d) total += width + 1 - std::abs(d);
    for (int d = -width; d <= width; ++d)
      moveLog[static_cast<std::size_t>(d + width)] = static_cast<float>(std::log((width + 1 - std::abs(d)) / total));
  }
  // Both logarithms need a switch probability strictly between 0 and 1. At the default 0.01, a
  // change of voicing costs about 4.6 in log score and staying about 0.01.
  const float stayLog = static_cast<float>(std::log(1.0 - config.voicingSwitchProb));
  const float switchLog = static_cast<float>(std::log(config.voicingSwitchProb));
  constexpr std::uint8_t kSwitched = 0x80;
  // For each frame, one row for the voiced states and then one for the unvoiced. At the defaults
  // and 44100 Hz that is 406 bytes a frame, about 4.2 MB a minute.
  std::vector<std::uint8_t> back(static_cast<std::size_t>(frameCount) * states * 2);
  std::vector<float> voiced(states), unvoiced(states), nextVoiced(states), nextUnvoiced(states), obs(states);
  std::vector<float> bestV(states), bestU(states);
  std::vector<std::uint8_t> argV(states), argU(states);
  const float floorObs = static_cast<float>(std::log(1e-9));

  auto observe = [&](long long i, float& unvoicedObs) {
    std::fill(obs.begin(), obs.end(), 0.0f);
    double mass = 0.0;
    for (std::size_t c = firstCandidate[static_cast<std::size_t>(i)];
         c < firstCandidate[static_cast<std::size_t>(i + 1)]; ++c) {
      const double midi = candidates[c].midi;
      // Rounding the lag range outwards can give pitches slightly outside the bins. Up to about
      // one bin of overshoot is clamped into the end bin by binOf; anything further is ignored.
      if (midi < lowMidi - binSemis || midi > lowMidi + (bins)*binSemis) continue;
      obs[static_cast<std::size_t>(binOf(midi))] += static_cast<float>(candidates[c].prob);
      mass += candidates[c].prob;
    }
    const double voicedMass = config.yinTrust * std::min(1.0, mass);
    // Rescales the bins so that they sum to voicedMass, while the rest is spread evenly over the
    // unvoiced states. A mass of 0.8 at trust 0.5 gives 0.4 to voiced and 0.6 / 203 to each
    // unvoiced bin.
    const double scale = mass > 0.0 ? voicedMass / mass : 0.0;
    // Bins without a candidate get a tiny probability instead of zero, so a voiced path can cross
    // a gap at a high cost.
    for (auto& o : obs) o = o > 0.0f ? static_cast<float>(std::log(o * scale)) : floorObs;
    unvoicedObs = static_cast<float>(std::log((1.0 - voicedMass) / bins));
  };

  float unvoicedObs = 0.0f;
  observe(0, unvoicedObs);
  // Before the first frame, voiced and unvoiced are equally likely and every bin is alike.
  const float startLog = static_cast<float>(std::log(0.5 / bins));
  for (std::size_t b = 0; b < states; ++b) {
    voiced[b] = startLog + obs[b];
    unvoiced[b] = startLog + unvoicedObs;
  }
  for (long long i = 1; i < frameCount; ++i) {
    observe(i, unvoicedObs);
    for (int b = 0; b < bins; ++b) {
      float bv = kNegInf, bu = kNegInf;
      std::uint8_t av = 0, au = 0;
      const int from = std::max(0, b - width), to = std::min(bins - 1, b + width);
      for (int p = from; p <= to; ++p) {
        // The table is symmetric, so b - p and p - b read the same weight. The move is stored
        // below as p - b, the step back from b to its predecessor.
        const float m = moveLog[static_cast<std::size_t>(b - p + width)];
        const float v = voiced[static_cast<std::size_t>(p)] + m;
        const float u = unvoiced[static_cast<std::size_t>(p)] + m;
        if (v > bv) {
          bv = v;
          av = static_cast<std::uint8_t>(p - b + width);
        }
        if (u > bu) {
          bu = u;
          au = static_cast<std::uint8_t>(p - b + width);
        }
      }
      bestV[static_cast<std::size_t>(b)] = bv;
      bestU[static_cast<std::size_t>(b)] = bu;
      argV[static_cast<std::size_t>(b)] = av;
      argU[static_cast<std::size_t>(b)] = au;
    }
    std::uint8_t* backV = &back[(static_cast<std::size_t>(i) * states) * 2];
    std::uint8_t* backU = backV + states;
    float top = kNegInf;
    for (std::size_t b = 0; b < states; ++b) {
      // The best predecessors were found per voicing without any switch cost, so each target state
      // now only compares staying with switching. A tie goes to staying.
      const float stayV = bestV[b] + stayLog, fromU = bestU[b] + switchLog;
      nextVoiced[b] = obs[b] + std::max(stayV, fromU);
      // The move comes from the row of the voicing the path came from, and the high bit records
      // that it switched.
      backV[b] = stayV >= fromU ? argV[b] : static_cast<std::uint8_t>(argU[b] | kSwitched);
      const float stayU = bestU[b] + stayLog, fromV = bestV[b] + switchLog;
      nextUnvoiced[b] = unvoicedObs + std::max(stayU, fromV);
      backU[b] = stayU >= fromV ? argU[b] : static_cast<std::uint8_t>(argV[b] | kSwitched);
      top = std::max({top, nextVoiced[b], nextUnvoiced[b]});
    }
    // Keep the scores near zero; only their differences matter.
    for (std::size_t b = 0; b < states; ++b) {
      voiced[b] = nextVoiced[b] - top;
      unvoiced[b] = nextUnvoiced[b] - top;
    }
  }

  // Trace back, then give each frame the exact pitch of its candidate nearest the path's bin.
  int bin = 0;
  bool isVoiced = false;
  float top = kNegInf;
  for (std::size_t b = 0; b < states; ++b) {
    if (voiced[b] > top) top = voiced[b], bin = static_cast<int>(b), isVoiced = true;
    if (unvoiced[b] > top) top = unvoiced[b], bin = static_cast<int>(b), isVoiced = false;
  }
  for (long long i = frameCount - 1; i >= 0; --i) {
    PitchFrame& frame = frames[static_cast<std::size_t>(i)];
    const double binMidi = lowMidi + bin * binSemis;
    // The search radius is two bins, 50 cents at the defaults. With no candidate that close, the
    // frame takes the bin's own pitch.
    double nearest = binMidi, distance = 2.0 * binSemis;
    bool found = false;
    for (std::size_t c = firstCandidate[static_cast<std::size_t>(i)];
         c < firstCandidate[static_cast<std::size_t>(i + 1)]; ++c)
      if (std::abs(candidates[c].midi - binMidi) < distance) {
        distance = std::abs(candidates[c].midi - binMidi);
        nearest = candidates[c].midi;
        found = true;
      }
    frame.midi = nearest;
    // A path may stay voiced through frames without evidence, but such frames are reported as
    // unvoiced.
    frame.voiced = isVoiced && found;
    // The first frame has no predecessor and its back-pointer row is never filled.
    if (i == 0) break;
    const std::uint8_t* row = &back[(static_cast<std::size_t>(i) * states) * 2] + (isVoiced ? 0 : states);
    const std::uint8_t code = row[static_cast<std::size_t>(bin)];
    // Undoes the stored offset: with width 10, a stored 7 means the previous frame was three bins
    // lower.
    bin += (code & 0x7F) - width;
    // Flipped only after the row has been read, since the row was chosen by this frame's own
    // voicing.
    if (code & kSwitched) isVoiced = !isVoiced;
  }
  return frames;
}

}  // namespace tonvik::dsp
