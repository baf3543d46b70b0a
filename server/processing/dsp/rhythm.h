#pragma once
// Tempo, beats and bars of a song from its rhythm section. The onset
// strength of the drums (with the bass and one more stem as helpers when
// present) gives the tempo by autocorrelation with a comb over the beat's
// multiples, the beats by dynamic programming (Ellis 2007: every beat on a
// strong onset, consecutive beats close to the period), and the bar lines by
// the metre whose first beat carries the low-end accent (kick, bass notes).
#include <vector>

#include "tonvik/server/result.h"

namespace tonvik::dsp {

struct RhythmSources {
  // Mono audio at one rate; bass and helper may be empty.
  const std::vector<float>* drums = nullptr;
  const std::vector<float>* bass = nullptr;
  const std::vector<float>* helper = nullptr;
  int sampleRateHz = 0;
};

struct BarTempo {
  double timeSec = 0.0;  // the bar's first beat
  double bpm = 0.0;      // from this bar's length (the last bar: the song's tempo)
  int beatsPerBar = 4;
};

struct RhythmAnalysis {
  double tempoBpm = 0.0;  // from the beats' mean spacing
  int beatsPerBar = 4;
  std::vector<double> beatSec;
  std::vector<BarTempo> bars;
};

struct RhythmConfig {
  double minBpm = 50.0;
  double maxBpm = 200.0;
  // Tempos far from this are less likely (a log-normal prior one octave wide), which settles double and half tempo.
  double preferredBpm = 120.0;
  double beatTightness = 100.0;  // penalty weight of a beat interval off the period, per squared log ratio
  // The first bar starts on the first beat heard unless another grouping of the beats is this many times as
  // accented (a pickup before the first downbeat).
  double pickupEvidence = 1.5;
};

// An error when there is no audio; no beats (and no bars) when nothing steady was heard.
server::Result<RhythmAnalysis> analyzeRhythm(const RhythmSources& sources, const RhythmConfig& config = {});

}  // namespace tonvik::dsp
