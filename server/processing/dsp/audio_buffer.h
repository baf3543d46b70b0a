#pragma once
// Planar float audio: one vector per channel, all of equal length.
#include <cstddef>
#include <vector>

namespace tonvik::dsp {

inline constexpr int kServiceSampleRateHz = 44100;

struct AudioBuffer {
  int sampleRateHz = kServiceSampleRateHz;
  std::vector<std::vector<float>> channels;

  std::size_t frameCount() const { return channels.empty() ? 0 : channels[0].size(); }
  int channelCount() const { return static_cast<int>(channels.size()); }
  double durationSec() const { return sampleRateHz > 0 ? static_cast<double>(frameCount()) / sampleRateHz : 0.0; }
};

// Average of all channels.
std::vector<float> toMono(const AudioBuffer& audio);

}  // namespace tonvik::dsp
