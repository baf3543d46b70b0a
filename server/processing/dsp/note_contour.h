#pragma once
// Reading a note's pitch from the stem's one pitch track (trackStemPitch):
// the per-note contour the workstation's X-Ray view draws, the note's sung
// deviation from its semitone, the continuous line of voiced frames, and the
// decomposition of a note's pitch into a slow drift and a vibrato that the
// renderer scales.
#include <utility>
#include <vector>

#include "dsp/stem_analysis.h"

namespace tonvik::dsp {

struct NoteSpan {
  double startSec = 0.0;
  double endSec = 0.0;
  double midi = 60.0;  // the note's own pitch; contours are relative to its rounded value
};

// The note's pitch on the track's frames from its start to its end, one value
// per frame. Unvoiced frames inside the note take the nearest voiced value so
// a consonant does not break the curve. Empty when no frame of the note is voiced.
struct NotePitchCurve {
  double firstFrameSec = 0.0;
  double hopSec = kPitchHopSec;
  std::vector<double> midi;
  std::size_t voicedCount = 0;
};
NotePitchCurve notePitchCurve(const StemPitchTrack& track, const NoteSpan& note);

// The curve averaged over about one vibrato period (centred, shortened at the
// note's edges): what is left is the drift, the difference the vibrato.
std::vector<double> smoothedPitch(const NotePitchCurve& curve, double windowSec = 0.18);

struct NoteContour {
  // Cents relative to round(note.midi), spread evenly from the note's start to
  // its end, one point per `pointSpacingSec`; empty when the note has no voiced frame.
  std::vector<double> cents;
  // The median of the voiced contour: how far the sung pitch sits from the semitone.
  double xrayCents = 0.0;
  bool measured = false;
};
NoteContour noteContour(const StemPitchTrack& track, const NoteSpan& note, double pointSpacingSec = 0.01);

// Every voiced frame as [time in seconds, fractional MIDI].
std::vector<std::pair<double, double>> continuousPitchLine(const StemPitchTrack& track);

}  // namespace tonvik::dsp
