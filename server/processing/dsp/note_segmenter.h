#pragma once
// Turns a frame-wise pitch track into notes: a note starts when the voice
// becomes voiced and ends when it stops; a pitch step that moves away from the
// running note pitch by more than `jumpSemitones` and stays away for
// `persistSec` splits the note, so vibrato and short scoops do not.
#include <vector>

#include "dsp/pitch_tracker.h"

namespace tonvik::dsp {

struct NoteSegmenterConfig {
  double jumpSemitones = 0.7;
  double persistSec = 0.06;
  double maxGapSec = 0.025;  // unvoiced dropouts this short stay inside the note
  double minNoteSec = 0.06;
};

struct DetectedNote {
  double startSec = 0.0;
  double endSec = 0.0;
  double midi = 0.0;       // median of the note's frames, fractional
  double amplitude = 0.0;  // 0..1, peak-equivalent of the loudest frame
};

std::vector<DetectedNote> segmentNotes(const std::vector<PitchFrame>& frames, double hopSec,
                                       const NoteSegmenterConfig& config);

}  // namespace tonvik::dsp
