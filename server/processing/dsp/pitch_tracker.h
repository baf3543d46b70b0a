#pragma once
// Probabilistic YIN (pYIN, Mauch & Dixon 2014). Every frame's cumulative mean
// normalised difference (computed through FFT correlation, so long stems stay
// cheap) yields several period candidates, one per dip, each weighted by how
// much of a Beta prior over YIN thresholds would pick it. An HMM over pitch
// bins, each voiced or unvoiced, then chooses one path through all frames
// (Viterbi): small pitch moves are cheap and large ones dear, so the track
// stays on the note through vibrato and does not jump an octave on a
// consonant, and voicing changes only where the evidence holds for a while.
#include <vector>

namespace tonvik::dsp {

struct PitchTrackerConfig {
  double minFreqHz = 65.0;
  double maxFreqHz = 1200.0;
  double hopSec = 256.0 / 44100.0;
  // Beta prior over YIN thresholds, mean 0.15 (the paper's middle choice).
  double thresholdBetaA = 2.0;
  double thresholdBetaB = 11.33;
  double binCents = 25.0;           // pitch states of the HMM
  double maxStepCentsPerHop = 250;  // widest pitch move between two frames
  double voicingSwitchProb = 0.01;  // per frame
  double yinTrust = 0.5;            // share of a frame's candidate mass believed to be voice
  double silenceFloorRms = 1e-4;    // absolute floor (about -80 dBFS)
  double relativeFloorDb = -35.0;   // frames this far below the loudest frame are unvoiced
  // Below 0: frames this far below the loudest frame within localFloorSpanSec on either side are unvoiced
  // too. 0 leaves it off.
  double localFloorDb = 0.0;
  double localFloorSpanSec = 1.0;
};

struct PitchFrame {
  double timeSec = 0.0;
  bool voiced = false;
  double midi = 0.0;          // fractional MIDI note; meaningful when voiced
  double aperiodicity = 1.0;  // normalised difference at the chosen period, 0 = perfectly periodic
  double rms = 0.0;
  double voicedProbability = 0.0;  // the frame's own evidence, before the HMM's smoothing
};

// Frame i is centred on sample i * hop.
std::vector<PitchFrame> trackPitch(const std::vector<float>& mono, int sampleRateHz, const PitchTrackerConfig& config);

double hzToMidi(double hz);
double midiToHz(double midi);

}  // namespace tonvik::dsp
