/*
 * Turns mono audio into frame-wise evidence of where sounds begin, using Hann-windowed FFT frames
 * centred on multiples of a whole-sample hop. onsetStrength measures how much the spectrum
 * brightens from frame to frame; detectOnsets picks discrete peaks from that curve, while
 * onsetNovelty turns the same curve into a level-normalised one. spectralShapeChange runs its own
 * analysis and compares band shapes on either side of each frame, ignoring overall loudness. The
 * functions share no state, and samples outside the audio are read as zero.
 */
#include "dsp/onset_detector.h"

#include <algorithm>
#include <cmath>

#include "dsp/fft.h"

namespace tonvik::dsp {

OnsetStrength onsetStrength(const std::vector<float>& mono, int sampleRateHz, const OnsetConfig& config) {
  OnsetStrength out;
  if (mono.empty() || sampleRateHz <= 0) return out;
  const double sr = sampleRateHz;
  const std::size_t n = nextPowerOfTwo(static_cast<std::size_t>(std::max(64.0, config.windowSec * sr)));
  const long long hop = std::max<long long>(1, std::llround(config.hopSec * sr));
  // Callers must convert frames to time with this rounded hop, not the configured one: 0.01 s at
  // 11025 Hz is 110.25 samples, so the hop is 110 samples, or about 0.009977 s.
  out.hopSec = static_cast<double>(hop) / sr;
  const long long total = static_cast<long long>(mono.size());
  // Frames are centred on 0, hop, 2 * hop and so on, so even audio shorter than one hop gives one
  // frame: 1000 samples with a hop of 441 give three, centred on 0, 441 and 882.
  const long long frameCount = total / hop + 1;
  const Fft fft(n);
  std::vector<float> window(n);
  double windowSum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    window[i] = 0.5f - 0.5f * static_cast<float>(std::cos(2.0 * M_PI * i / n));
    windowSum += window[i];
  }
  // Scales magnitudes so that a sine of amplitude 1 centred on a bin reads about 1 whatever the
  // window length, which keeps the compression below independent of n.
  const float norm = static_cast<float>(2.0 / windowSum);
  const std::size_t bins = n / 2 + 1;
  ComplexBuffer buf(n);
  std::vector<float> prev(bins, 0.0f), cur(bins);
  out.flux.assign(static_cast<std::size_t>(frameCount), 0.0);
  out.rms.assign(static_cast<std::size_t>(frameCount), 0.0);
  const long long half = static_cast<long long>(n / 2);

  for (long long t = 0; t < frameCount; ++t) {
    const long long start = t * hop - half;
    double energy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const long long idx = start + static_cast<long long>(i);
      const float v = (idx >= 0 && idx < total) ? mono[static_cast<std::size_t>(idx)] : 0.0f;
      energy += static_cast<double>(v) * v;
      buf[i] = Complex(v * window[i], 0.0f);
    }
    // Taken before windowing and divided by the full n, so frames overlapping either end of the
    // audio read lower because of their zero padding.
    out.rms[static_cast<std::size_t>(t)] = std::sqrt(energy / n);
    fft.forward(buf.data());
    double rise = 0.0;
    for (std::size_t k = 0; k < bins; ++k) {
      // The logarithm lets a quiet attack count beside a loud one; a larger compression
      // strengthens that effect.
      cur[k] = static_cast<float>(std::log1p(config.compression * norm * std::abs(buf[k])));
      const float d = cur[k] - prev[k];
      if (d > 0.0f) rise += d;
    }
    // Frame 0 has no predecessor: prev is still all zeros, and its whole spectrum would count as a
    // rise.
    out.flux[static_cast<std::size_t>(t)] = t == 0 ? 0.0 : rise;
    std::swap(prev, cur);
  }
  return out;
}

std::vector<Onset> detectOnsets(const std::vector<float>& mono, int sampleRateHz, const OnsetConfig& config) {
  std::vector<Onset> onsets;
  if (mono.empty() || sampleRateHz <= 0) return onsets;
  const double sr = sampleRateHz;
  const long long hop = std::max<long long>(1, std::llround(config.hopSec * sr));
  const OnsetStrength strength = onsetStrength(mono, sampleRateHz, config);
  const std::vector<double>& flux = strength.flux;
  const std::vector<double>& rms = strength.rms;
  const long long frameCount = static_cast<long long>(flux.size());

  const double strongest = *std::max_element(flux.begin(), flux.end());
  // Silence or a single frame has no rise at all; leaving here also protects the divisions by
  // strongest below.
  if (strongest <= 0.0) return onsets;
  const long long medianHalf = std::max<long long>(1, std::llround(config.medianSpanSec / config.hopSec / 2.0));
  const long long peakHalf = std::max<long long>(1, std::llround(0.02 / config.hopSec));
  const double minSpacing = config.minSpacingSec;
  std::vector<double> scratch;
  for (long long t = 1; t + 1 < frameCount; ++t) {
    const double v = flux[static_cast<std::size_t>(t)];
    bool isPeak = true;
    // Among equal values the earliest wins, so a plateau within this reach yields one peak rather
    // than several.
    for (long long j = std::max<long long>(0, t - peakHalf); j <= std::min(frameCount - 1, t + peakHalf) && isPeak; ++j)
      if (flux[static_cast<std::size_t>(j)] > v || (j < t && flux[static_cast<std::size_t>(j)] == v)) isPeak = false;
    if (!isPeak) continue;
    scratch.clear();
    for (long long j = std::max<long long>(0, t - medianHalf); j <= std::min(frameCount - 1, t + medianHalf); ++j)
      scratch.push_back(flux[static_cast<std::size_t>(j)]);
    std::nth_element(scratch.begin(), scratch.begin() + static_cast<long>(scratch.size() / 2), scratch.end());
    // The local median raises the bar in busy passages, and the share of the global maximum keeps
    // small ripples out of quiet ones. With a median of 2, a maximum of 50 and deltaOfMax of 0.1,
    // a peak needs at least 7.
    const double threshold = scratch[scratch.size() / 2] + config.deltaOfMax * strongest;
    if (v < threshold) continue;
    // The hit itself must be audible just after the detected frame.
    double loudness = 0.0;
    for (long long j = t; j < std::min(frameCount, t + 4); ++j)
      loudness = std::max(loudness, rms[static_cast<std::size_t>(j)]);
    if (loudness < config.silenceFloorRms) continue;
    const double timeSec = static_cast<double>(t * hop) / sr;
    // Of two peaks too close together the stronger survives. A replacement also moves the time
    // from which the next spacing is measured.
    if (!onsets.empty() && timeSec - onsets.back().timeSec < minSpacing) {
      if (v / strongest > onsets.back().strength) onsets.back() = {timeSec, v / strongest};
      continue;
    }
    onsets.push_back({timeSec, v / strongest});
  }
  return onsets;
}

OnsetNovelty onsetNovelty(const std::vector<float>& mono, int sampleRateHz) {
  const OnsetStrength strength = onsetStrength(mono, sampleRateHz, OnsetConfig{});
  OnsetNovelty out{strength.hopSec, std::vector<double>(strength.flux.size(), 0.0)};
  // Must precede the divisions by hopSec and n, since empty input gives no frames and no computed
  // hop.
  if (strength.flux.empty()) return out;
  const auto half = static_cast<std::ptrdiff_t>(std::lround(0.25 / strength.hopSec));
  const auto n = static_cast<std::ptrdiff_t>(strength.flux.size());
  std::vector<double> prefix(strength.flux.size() + 1, 0.0);
  // Prefix sums make each local mean a single subtraction, whatever the span.
  for (std::ptrdiff_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + strength.flux[i];
  double sumSquares = 0.0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, i - half), to = std::min(n, i + half + 1);
    const double mean = (prefix[to] - prefix[from]) / static_cast<double>(to - from);
    // Only what exceeds the mean of about a quarter second on either side remains, so a steady
    // level of flux vanishes.
    out.value[i] = std::max(0.0, strength.flux[i] - mean);
    sumSquares += out.value[i] * out.value[i];
  }
  // This is the root mean square about zero, not about the mean; dividing by it gives the curve an
  // RMS of 1, and an all-zero curve stays zero.
  const double deviation = std::sqrt(sumSquares / static_cast<double>(n));
  if (deviation > 0.0)
    for (double& v : out.value) v /= deviation;
  return out;
}

std::vector<double> spectralShapeChange(const std::vector<float>& mono, int sampleRateHz, double hopSec,
                                        std::size_t frameCount, double spanSec) {
  std::vector<double> change(frameCount, 0.0);
  if (mono.empty() || sampleRateHz <= 0 || frameCount == 0) return change;
  const double sr = sampleRateHz;
  const std::size_t n = nextPowerOfTwo(static_cast<std::size_t>(std::max(64.0, 0.023 * sr)));
  const long long hop = std::max<long long>(1, std::llround(hopSec * sr));  // as the pitch tracker rounds it
  const long long total = static_cast<long long>(mono.size());
  const Fft fft(n);
  std::vector<float> window(n);
  for (std::size_t i = 0; i < n; ++i) window[i] = 0.5f - 0.5f * static_cast<float>(std::cos(2.0 * M_PI * i / n));
  // Bands a third of an octave wide from 150 Hz to 6 kHz (or Nyquist): the voice's formants.
  constexpr int kBands = 16;
  const double topHz = std::min(6000.0, 0.45 * sr);
  std::vector<std::size_t> edges(kBands + 1);
  for (int b = 0; b <= kBands; ++b) {
    const double hz = 150.0 * std::pow(topHz / 150.0, static_cast<double>(b) / kBands);
    // Bin 0 is kept out so that a DC offset has no band of its own.
    edges[static_cast<std::size_t>(b)] = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(hz * n / sr)));
  }
  std::vector<float> shape(frameCount * kBands, 0.0f);
  ComplexBuffer buf(n);
  const long long half = static_cast<long long>(n / 2);
  for (std::size_t f = 0; f < frameCount; ++f) {
    const long long start = static_cast<long long>(f) * hop - half;
    for (std::size_t i = 0; i < n; ++i) {
      const long long idx = start + static_cast<long long>(i);
      const float v = (idx >= 0 && idx < total) ? mono[static_cast<std::size_t>(idx)] : 0.0f;
      buf[i] = Complex(v * window[i], 0.0f);
    }
    fft.forward(buf.data());
    float* row = &shape[f * kBands];
    double mean = 0.0;
    for (int b = 0; b < kBands; ++b) {
      double energy = 0.0;
      // Neighbouring low edges can round to the same bin; each band still gets at least one, which
      // keeps the average below from dividing by zero.
      const std::size_t to = std::max(edges[static_cast<std::size_t>(b) + 1], edges[static_cast<std::size_t>(b)] + 1);
      for (std::size_t k = edges[static_cast<std::size_t>(b)]; k < to && k <= n / 2; ++k) energy += std::norm(buf[k]);
      // The small constant holds silent bands at -100 dB instead of minus infinity.
      row[b] = static_cast<float>(
          10.0 * std::log10(energy / static_cast<double>(to - edges[static_cast<std::size_t>(b)]) + 1e-10));
      mean += row[b];
    }
    mean /= kBands;
    // Removing the mean leaves shape only: doubling the amplitude adds about 6 dB to every band
    // and cancels here, as long as the bands stand well above the floor.
    for (int b = 0; b < kBands; ++b) row[b] -= static_cast<float>(mean);
  }
  const auto span = static_cast<std::size_t>(std::max<long long>(1, std::llround(spanSec / hopSec)));
  // Frames without a full span on both sides keep 0, so audio of at most 2 * span frames shows no
  // change.
  for (std::size_t f = span; f + span < frameCount; ++f) {
    const float* before = &shape[(f - span) * kBands];
    const float* after = &shape[(f + span) * kBands];
    double sum = 0.0;
    for (int b = 0; b < kBands; ++b) sum += std::abs(after[b] - before[b]);
    // Mean absolute difference per band in dB: eight bands up by 6 and eight down by 6 give 6.
    change[f] = sum / kBands;
  }
  return change;
}

}  // namespace tonvik::dsp
