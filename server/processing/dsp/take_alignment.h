#pragma once
// Alignment of two takes of one part. Each take is tracked by the stems' one
// pitch tracker; the offset is the lag at which their voicing, their pitch
// contour and their onset strength agree best (one cross-correlation each,
// summed after normalisation: voicing and onsets place the phrases, pitch
// tells a repeated phrase from a different one). With the lag applied the
// contours are compared frame by frame: the confidence is the share of the
// voiced time in which both sing the same note, and the identical regions are
// where they stay within a few cents of each other for a while.
#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tonvik/server/result.h"

namespace tonvik::dsp {

struct TakeAlignmentConfig {
  double sameNoteCents = 50.0;     // counts towards the confidence
  double identicalCents = 15.0;    // counts towards an identical region
  double minRegionSec = 0.25;      // shorter agreements are coincidences
  double bridgedGapSec = 0.1;      // consonants and breaths inside a region
  std::string stemKey = "vocals";  // the pitch range tracked
};

struct TakeAlignment {
  // How much later take B must play to line up with take A (negative: earlier).
  double offsetSec = 0.0;
  double confidence = 0.0;                                 // 0..1
  std::vector<std::pair<double, double>> regions;          // [start, end] in take A's time
  std::vector<std::pair<double, double>> contourA;         // voiced frames [seconds, fractional MIDI]
  std::vector<std::pair<double, double>> contourBShifted;  // take B's, moved by offsetSec
};

// fraction 0..1 and the stage in words.
using AlignmentProgress = std::function<void(double, const std::string&)>;

server::Result<TakeAlignment> alignTakes(const std::vector<float>& monoA, const std::vector<float>& monoB,
                                         int sampleRateHz, const TakeAlignmentConfig& config = {},
                                         const AlignmentProgress& progress = {},
                                         const std::atomic<bool>* stop = nullptr);

}  // namespace tonvik::dsp
