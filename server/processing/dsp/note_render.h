#pragma once
// Applies a stem's note edits to its audio. Only the spans of edited notes
// are processed: everything else is the stem's own samples, untouched, and
// each processed span is joined to them with short equal-gain crossfades at
// its boundaries. Pitch and time work is Rubber Band's (GPL: linked into the
// processing service only), one note segment at a time, with the pitch scale
// moved every pitch frame so that a note's vibrato and drift can be scaled
// around its smoothed pitch.
#include <vector>

#include "dsp/audio_buffer.h"
#include "dsp/stem_analysis.h"
#include "tonvik/server/result.h"

namespace tonvik::dsp {

struct NoteEdit {
  double startSec = 0.0;
  double endSec = 0.0;
  double midi = 60.0;  // the note's detected pitch: its drift is measured against it
  double semitoneShift = 0.0;
  double centsShift = 0.0;
  double vibratoScale = 1.0;
  double driftScale = 1.0;
  double timeRatio = 1.0;  // the note keeps its start; its span becomes (end - start) * timeRatio
  bool silenced = false;   // muted or deleted
};

bool isEdited(const NoteEdit& note);
// Scaling vibrato or drift needs the stem's pitch track; shifts and stretches do not.
bool needsPitchTrack(const std::vector<NoteEdit>& notes);

enum class RenderEngine {
  Finer,   // Rubber Band R3: the better sound, the default
  Faster,  // Rubber Band R2: about three times cheaper
};

struct RenderOptions {
  RenderEngine engine = RenderEngine::Finer;
  bool preserveFormants = true;  // a shifted voice keeps its vowel colour
  double crossfadeSec = 0.01;
};

// `track` is the stem's pitch track (trackStemPitch); it may be null when
// needsPitchTrack() is false. The result has the stem's rate, channels and length.
server::Result<AudioBuffer> renderNoteEdits(const AudioBuffer& stem, const std::vector<NoteEdit>& notes,
                                            const StemPitchTrack* track, const RenderOptions& options);

}  // namespace tonvik::dsp
