/*
 * Measures loudness in two ways by summing squares directly over stretches of samples. rmsEnvelope
 * cuts the signal into consecutive blocks and returns linear RMS, while frameLevelsDb centres a
 * window on each frame of a given hop and returns dB. The two share no state, and empty audio or a
 * bad rate gives a quiet result, not an error.
 */
#include "dsp/rms_envelope.h"

#include <algorithm>
#include <cmath>

namespace tonvik::dsp {

std::vector<float> rmsEnvelope(const std::vector<float>& mono, int sampleRateHz, double valuesPerSec) {
  std::vector<float> envelope;
  if (mono.empty() || sampleRateHz <= 0 || valuesPerSec <= 0.0) return envelope;
  const double blockSamples = sampleRateHz / valuesPerSec;
  const auto count = static_cast<std::size_t>(std::ceil(static_cast<double>(mono.size()) / blockSamples));
  envelope.reserve(count);
  for (std::size_t b = 0; b < count; ++b) {
    // Both edges are rounded from the block's index, so a fractional length does not drift: at
    // 5512.5 samples per block the edges are 0, 5513, 11025.
    const auto from = static_cast<std::size_t>(std::llround(b * blockSamples));
    const auto to = std::min(mono.size(), static_cast<std::size_t>(std::llround((b + 1) * blockSamples)));
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(mono[i]) * mono[i];
    envelope.push_back(to > from ? static_cast<float>(std::sqrt(sum / static_cast<double>(to - from))) : 0.0f);
  }
  return envelope;
}

std::vector<double> frameLevelsDb(const std::vector<float>& mono, int sampleRateHz, double hopSec,
                                  std::size_t frameCount, double windowSec) {
  std::vector<double> levels(frameCount, -120.0);
  if (mono.empty() || sampleRateHz <= 0) return levels;
  const auto total = static_cast<long long>(mono.size());
  const long long half = std::max<long long>(1, std::llround(windowSec * sampleRateHz / 2.0));
  const long long hop = std::max<long long>(1, std::llround(hopSec * sampleRateHz));  // as the pitch tracker rounds it
  // Summed window by window: a prefix sum would hold eight bytes per sample of a 20-minute stem.
  for (std::size_t f = 0; f < frameCount; ++f) {
    const long long centre = static_cast<long long>(f) * hop;
    const long long from = std::clamp(centre - half, 0LL, total), to = std::clamp(centre + half, 0LL, total);
    double sum = 0.0;
    for (long long i = from; i < to; ++i)
      sum += static_cast<double>(mono[static_cast<std::size_t>(i)]) * mono[static_cast<std::size_t>(i)];
    // The divisor is the full window even where the ends cut it, so frame 0 of a steady signal
    // reads about 3 dB low; 1e-12 keeps log10 finite at -120 dB.
    levels[f] = std::max(-120.0, 10.0 * std::log10(sum / static_cast<double>(2 * half) + 1e-12));
  }
  return levels;
}

}  // namespace tonvik::dsp
