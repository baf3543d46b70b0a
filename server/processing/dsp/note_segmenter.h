#pragma once
// Turns a pitch track into notes, as a segmentation decoded by dynamic
// programming. A voiced stretch is first cut where the level dips and rises
// again by a few dB, or by less where the spectrum's shape changes too (the
// consonant of a new syllable: a note starts there even when the pitch stays
// the same). Each piece is then split into notes of
// constant pitch by minimising, over all ways to cut it, the squared pitch
// deviation from each note's mean plus a cost per note: a vibrato or a glide
// lowers the deviation too little to pay for a cut, a held new pitch pays
// for it many times. Pieces shorter than the minimum join a neighbour. A
// note's pitch is the median of its vibrato-smoothed track over its stable
// part (without the glide in and the release).
#include <vector>

#include "dsp/pitch_tracker.h"

namespace tonvik::dsp {

struct NoteSegmenterConfig {
  double maxGapSec = 0.025;             // unvoiced dropouts this short stay inside the note
  double minNoteSec = 0.06;             // shorter notes join a neighbour, or go when they have none
  double minPitchNoteSec = 0.08;        // a cut by pitch alone leaves notes at least this long
  double splitCostSemi2Sec = 0.06;      // a new pitch must lower the squared deviation (semitones^2 * s) by this
  double minDipDb = 4.5;                // a syllable dip: the level falls and rises again by this much
  double minShapedDipDb = 3.0;          // ... or by this much with a spectral shape change of
  double minShapeChangeDb = 5.5;        // ... at least this, near the dip
  double dipSpanSec = 0.08;             // ... within this time on either side
  double minSyllableSec = 0.2;          // dips closer than this are one consonant cluster
  double consonantLeadSec = 0.12;       // a note after a gap begins with its unvoiced consonant, up to this long
  double consonantFloorDb = -40.0;      // ... while that is louder than this below the note's loudest frame
  double consonantAboveQuietDb = 14.0;  // ... and this much above the quiet before it
  // A shorter gap is the consonant between two syllables: a stop's closure is
  // silent and the syllable sounds from its release, late in the gap.
  double gapOnsetShare = 0.75;
  double vibratoSmoothSec = 0.18;    // about one vibrato period: the note's pitch is read through it
  double boundaryWindowSec = 0.12;   // a change of pitch is placed where the track averaged over this
  double changeCrossingShare = 0.4;  // ... has covered this share of the way to the next note
  double legatoGapSec = 0.08;        // a note lasts until the next begins when the gap is this short
  double maxTransitionSec = 0.13;    // a stretch this short between two pitches is the move between them
  double transitionMarginSemis = 0.25;
  // Below 0: a note whose loudest frame lies this far below the loudest note within salienceSpanSec of it is
  // dropped, as what a separation left of the accompaniment between two phrases rather than a sung note.
  // 0 keeps every note.
  double minSalienceDb = 0.0;
  double salienceSpanSec = 3.0;
};

struct DetectedNote {
  double startSec = 0.0;
  double endSec = 0.0;
  double midi = 0.0;       // median of the note's stable part, fractional
  double amplitude = 0.0;  // 0..1, peak-equivalent of the loudest frame
};

// Evidence of syllables, one value per pitch frame (see frameLevelsDb and
// spectralShapeChange). Without it only voicing gaps and pitch changes start notes.
struct SyllableEvidence {
  std::vector<double> levelsDb;
  std::vector<double> shapeChangeDb;
};

std::vector<DetectedNote> segmentNotes(const std::vector<PitchFrame>& frames, double hopSec,
                                       const NoteSegmenterConfig& config, const SyllableEvidence& evidence = {});

}  // namespace tonvik::dsp
