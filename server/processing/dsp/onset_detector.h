#pragma once
// Spectral-flux onset detection: half-wave rectified rise of the
// log-compressed magnitude spectrum, peak-picked against a moving median.
#include <cstddef>
#include <vector>

namespace tonvik::dsp {

struct OnsetConfig {
  double windowSec = 512.0 / 22050.0;
  double hopSec = 128.0 / 22050.0;
  double compression = 1000.0;  // log(1 + c * |X|) on spectra normalised to a full-scale sine = 1
  double medianSpanSec = 0.12;  // moving-median span of the adaptive threshold
  double deltaOfMax = 0.06;     // a peak must exceed the median by this share of the strongest flux
  double minSpacingSec = 0.045;
  double silenceFloorRms = 3e-4;  // hits quieter than about -70 dBFS are ignored
};

// The onset strength curve before peak picking: the summed rise of the
// log-compressed spectrum on frames i * hopSec, and each frame's RMS.
struct OnsetStrength {
  double hopSec = 0.0;
  std::vector<double> flux;
  std::vector<double> rms;
};
OnsetStrength onsetStrength(const std::vector<float>& mono, int sampleRateHz, const OnsetConfig& config);

// The onset strength (default config) less its local mean over half a second,
// half-wave rectified and scaled to unit deviation, so curves of sources of
// any loudness can be summed or correlated alike.
struct OnsetNovelty {
  double hopSec = 0.0;
  std::vector<double> value;
};
OnsetNovelty onsetNovelty(const std::vector<float>& mono, int sampleRateHz);

struct Onset {
  double timeSec = 0.0;
  double strength = 0.0;  // flux at the peak, relative to the strongest peak (0..1)
};

std::vector<Onset> detectOnsets(const std::vector<float>& mono, int sampleRateHz, const OnsetConfig& config);

// How much the shape of the spectral envelope (band levels less their mean,
// so loudness alone does not count) differs between `spanSec` before and
// after each frame, in dB averaged over bands; frame i is centred on sample
// i * hop. A consonant between two vowels changes the shape, a swell or a
// vibrato within one vowel hardly does.
std::vector<double> spectralShapeChange(const std::vector<float>& mono, int sampleRateHz, double hopSec,
                                        std::size_t frameCount, double spanSec = 0.018);

}  // namespace tonvik::dsp
