#pragma once
// Loudness envelopes: RMS over consecutive blocks, `valuesPerSec` per second
// (what the workstation draws), and a level in dB on the pitch tracker's
// frame grid (what the note segmenter reads consonant dips from).
#include <cstddef>
#include <vector>

namespace tonvik::dsp {

std::vector<float> rmsEnvelope(const std::vector<float>& mono, int sampleRateHz, double valuesPerSec = 10.0);

// Level of `frameCount` frames, frame i centred on sample i * hop, each over
// `windowSec`; silence reads -120 dB.
std::vector<double> frameLevelsDb(const std::vector<float>& mono, int sampleRateHz, double hopSec,
                                  std::size_t frameCount, double windowSec = 0.02);

}  // namespace tonvik::dsp
