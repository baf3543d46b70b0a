#pragma once
// Per-stem analysis: pitched notes (pYIN + segmentation) or drum hits (onsets),
// and the loudness envelope. Works on a mono copy at kAnalysisRateHz, which
// keeps fundamentals up to ~5 kHz and halves the cost of every transform.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dsp/audio_io.h"
#include "dsp/note_segmenter.h"
#include "dsp/pitch_tracker.h"
#include "tonvik/server/result.h"
#include "dsp/separation.h"

namespace tonvik::dsp {

inline constexpr int kAnalysisRateHz = 22050;
inline constexpr double kPitchHopSec = 256.0 / 44100.0;
inline constexpr double kEnvelopeValuesPerSec = 10.0;

struct NoteEvent {
  double startSec = 0.0;
  double endSec = 0.0;
  double midi = 0.0;
  double amplitude = 0.0;
  bool isDrumHit = false;
  // 0..1: how much of the note's held part the tracker heard clearly at the note's pitch. Verdicts on the
  // singer are drawn only from notes at or above kConfidentPitch; below it the pitch is the detection's doubt.
  double pitchConfidence = 1.0;
};

inline constexpr double kConfidentPitch = 0.5;

// The part of a note that tells what pitch was held: without its attack (a quarter, up to 70 ms) and its release
// (15 %, up to 40 ms), which slide into the pitch and away from it.
struct HeldSpan {
  double fromSec = 0.0, toSec = 0.0;
};
HeldSpan heldSpan(double startSec, double endSec);
// The frames [first, last) of that part, for frames centred on i * hopSec; empty when the note is too short.
std::pair<std::size_t, std::size_t> heldFrames(std::size_t frameCount, double hopSec, double startSec, double endSec);

// The interval of the partial (the octave, the twelfth or two octaves) that `aboveSemis` lies within half a
// semitone of, 0 when none: a pitch that far above a fundamental is that partial read as the note.
double partialIntervalSemis(double aboveSemis);

// The share of a note's held part (attack and release left out) whose frames are voiced within a semitone of
// the note's pitch, each weighed by the tracker's own voicing evidence.
double notePitchConfidence(const std::vector<PitchFrame>& frames, double hopSec, double startSec, double endSec,
                           double midi);

struct StemAnalysis {
  std::vector<NoteEvent> notes;
  std::vector<float> rmsEnvelope;
};

// Where a stem's audio comes from. A stem separated from a mix carries what
// the separation could not take out of it (chord tones of a pad, mostly) as
// a quiet bed between the phrases; only there are frames far below the
// phrases around them taken for unvoiced. A recorded voice keeps its quiet
// voiced consonants.
enum class StemOrigin { Recorded, SeparatedFromMix };

// The one pitch track of a pitched stem, with the level on the same frames.
// Notes are read from it, and so must any later pitch contour of the stem
// (the workstation's X-Ray view), so that the two always agree.
struct StemPitchTrack {
  std::vector<PitchFrame> frames;
  SyllableEvidence syllables;
  double hopSec = kPitchHopSec;
};
// With `voice` (the fundamental the separation followed, for a vocal stem of a mix), a frame read at the
// voice's second, third or fourth partial is brought down to the fundamental.
server::Result<StemPitchTrack> trackStemPitch(const std::string& stemKey, const std::vector<float>& mono,
                                              int sampleRateHz, StemOrigin origin = StemOrigin::Recorded,
                                              const VoiceTrack* voice = nullptr);

// The share of a note's held part where `voice` sang within a semitone of the note's pitch.
double voiceAgreement(const VoiceTrack& voice, double startSec, double endSec, double midi);

// Brings frames read at a partial of `voice`'s fundamental down to it; returns how many it moved.
std::size_t correctPartialsByVoice(std::vector<PitchFrame>& frames, const VoiceTrack& voice);

// Notes for `stemKey` (its base type decides pitched notes vs drum hits).
server::Result<StemAnalysis> analyzeStem(const std::string& stemKey, const std::vector<float>& mono, int sampleRateHz,
                                         StemOrigin origin = StemOrigin::Recorded, const VoiceTrack* voice = nullptr);

// A sink that writes the stem to an audio file and its mono analysis copy (at kAnalysisRateHz) beside it, as raw
// floats in "<path>.mono.part": a separation writes every stem at once, and a long song's analysis copies held in
// memory together would outweigh the song itself many times over.
class StemFileSink : public StemSink {
 public:
  static server::Result<std::unique_ptr<StemFileSink>> open(const std::string& path, AudioFileFormat format,
                                                            int sampleRateHz, int channelCount);
  // Removes the analysis copy's file if it is still there.
  ~StemFileSink() override;
  server::Status write(const float* const* planar, std::size_t frameCount) override;
  // Closes the file and flushes the resampler; the analysis copy is final afterwards.
  server::Status finish();
  // The analysis copy, read back once after finish(); its file is removed.
  server::Result<std::vector<float>> takeAnalysisMono();
  // The level of the mono downmix at the stem's own rate (the analysis copy lacks what lies above its band).
  double monoRms() const { return monoFrames_ ? std::sqrt(monoSquares_ / static_cast<double>(monoFrames_)) : 0.0; }

 private:
  StemFileSink() = default;
  std::unique_ptr<AudioFileWriter> writer_;
  void* resampler_ = nullptr;  // soxr_t
  int channelCount_ = 0;
  std::vector<float> block_;
  std::vector<float> mono_;  // resampled, not yet in the copy's file
  std::string monoPath_;
  std::FILE* monoFile_ = nullptr;
  std::size_t monoSamples_ = 0;  // in the file
  bool finished_ = false;
  server::Status spill();
  double monoSquares_ = 0.0;
  std::size_t monoFrames_ = 0;
};

}  // namespace tonvik::dsp
