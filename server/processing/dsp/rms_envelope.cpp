#include "dsp/rms_envelope.h"

#include <cmath>

namespace tonvik::dsp {

std::vector<float> rmsEnvelope(const std::vector<float>& mono, int sampleRateHz, double valuesPerSec) {
  std::vector<float> envelope;
  if (mono.empty() || sampleRateHz <= 0 || valuesPerSec <= 0.0) return envelope;
  const double blockSamples = sampleRateHz / valuesPerSec;
  const auto count = static_cast<std::size_t>(std::ceil(static_cast<double>(mono.size()) / blockSamples));
  envelope.reserve(count);
  for (std::size_t b = 0; b < count; ++b) {
    const auto from = static_cast<std::size_t>(std::llround(b * blockSamples));
    const auto to = std::min(mono.size(), static_cast<std::size_t>(std::llround((b + 1) * blockSamples)));
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(mono[i]) * mono[i];
    envelope.push_back(to > from ? static_cast<float>(std::sqrt(sum / static_cast<double>(to - from))) : 0.0f);
  }
  return envelope;
}

}  // namespace tonvik::dsp
