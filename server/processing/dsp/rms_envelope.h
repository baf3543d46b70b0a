#pragma once
// Loudness envelope: RMS over consecutive blocks, `valuesPerSec` per second.
#include <vector>

namespace tonvik::dsp {

std::vector<float> rmsEnvelope(const std::vector<float>& mono, int sampleRateHz, double valuesPerSec = 10.0);

}  // namespace tonvik::dsp
