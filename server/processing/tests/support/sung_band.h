#pragma once
// Sung voices put in a band and separated as the service separates an uploaded
// mix, for the tests and for notes_bench: the Festival voice at the loudness
// of the band song's voice, the separation of a band with every stem of a mix
// request, and scores of the stems against the sources the mix was made of.
#include <string>
#include <vector>

#include "common/festival_song.h"
#include "common/note_metrics.h"
#include "common/synth_voice.h"
#include "dsp/separation.h"

namespace tonvik::testfx {

// A Festival song sung by `voice`, at 44.1 kHz, scaled to the loudness of makeBandSong()'s voice. Empty, with
// `error` set, when Festival cannot sing.
std::vector<float> festivalVoiceForBand(const FestivalSong& song, const std::string& voice, std::string& error);

// The stems a mix request asks for by default, drum pieces included.
const std::vector<std::string>& mixRequestStems();

struct SeparatedBand {
  std::vector<ScoredNote> vocalNotes;       // as the service finds them on the vocal stem
  std::vector<double> vocalNoteConfidence;  // each vocal note's pitch confidence
  dsp::VoiceTrack voice;                    // the fundamental the separation followed
  StereoAudio vocals, bass, drums;
};
SeparatedBand separateBand(const StereoAudio& mix, const dsp::SeparationConfig& config = {});

// Signal-to-distortion ratio of an estimate against the source it should be, in dB.
double sdrDb(const StereoAudio& source, const StereoAudio& estimate);

// Share of truth notes whose found note (the one overlapping it longest) has its pitch within 50 cents: the
// pitch of the line, whatever its onsets.
double pitchAccuracy(const std::vector<ScoredNote>& truth, const std::vector<ScoredNote>& found);

}  // namespace tonvik::testfx
