#pragma once
// YIN fundamental-frequency tracker (de Cheveigné & Kawahara) with the
// difference function computed through FFT correlation, so long stems stay
// cheap, plus an energy/aperiodicity voicing decision.
#include <vector>

namespace tonvik::dsp {

struct PitchTrackerConfig {
  double minFreqHz = 65.0;
  double maxFreqHz = 1200.0;
  double hopSec = 256.0 / 44100.0;
  double yinThreshold = 0.15;        // first dip of the normalised difference below this is taken
  double voicedAperiodicity = 0.25;  // frames whose best dip is above this are unvoiced
  double silenceFloorRms = 1e-4;     // absolute floor (about -80 dBFS)
  double relativeFloorDb = -35.0;    // frames this far below the loudest frame are unvoiced
};

struct PitchFrame {
  double timeSec = 0.0;
  bool voiced = false;
  double midi = 0.0;          // fractional MIDI note; meaningful when voiced
  double aperiodicity = 1.0;  // 0 = perfectly periodic
  double rms = 0.0;
};

std::vector<PitchFrame> trackPitch(const std::vector<float>& mono, int sampleRateHz, const PitchTrackerConfig& config);

double hzToMidi(double hz);
double midiToHz(double midi);

}  // namespace tonvik::dsp
