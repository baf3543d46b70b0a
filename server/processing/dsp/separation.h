#pragma once
// Classical source separation of a full mix into stems. Every output is the
// mix's STFT shaped by a soft mask, and for each time-frequency bin the masks
// of the requested stems share the bin's energy:
//   percussive vs harmonic  -- median-filtering HPSS (Fitzgerald 2010)
//   bass                    -- low band of the harmonic part, less the voice's
//                              harmonic comb
//   centre voice            -- harmonic part that is identical in both channels
//                              (mid/side similarity, Avendano & Jot), less
//                              what holds steady for seconds (a sustained pad);
//                              while the voice sings (its fundamental followed
//                              by VoicePitchGuide), its comb in any register and
//                              nothing else below the low band's end; while it
//                              does not, nothing below the low band's end
//   residual instruments    -- what is left, split by each instrument's range
//   drum pieces             -- bands of the percussive part
// "instrumental" is the mix minus the centre voice and "drums" the sum of its
// pieces, so the stems of one request add up to the mix.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "dsp/audio_buffer.h"
#include "dsp/voice_pitch_guide.h"
#include "tonvik/server/result.h"

namespace tonvik::dsp {

struct SeparationConfig {
  std::size_t fftSize = 2048;
  std::size_t hopSize = 512;     // must divide fftSize
  int timeMedianFrames = 17;     // ~200 ms: harmonic tones stay flat over this span
  int freqMedianBins = 17;       // ~370 Hz: transients are flat over this span
  int lowBandMedianFrames = 41;  // ~480 ms: a bass note outlasts this, a kick does not
  double lowBandEndHz = 300.0;
  int centreSharpness = 6;  // similarity is raised to this power
  // Sustained accompaniment (a keyboard or guitar pad held for bars) is
  // harmonic and often as central as the voice. What sets it apart is that
  // it stays: a bin whose level over the second before or the second after
  // rarely drops below a floor holds a steady tone, and that floor (the
  // level the given share of the span exceeds) is kept out of the voice.
  // Looking to both sides keeps a chord steady up to the moment it changes.
  // A sung line moves from note to note and breathes, so its partials
  // seldom hold one bin that long.
  int steadySpanFrames = 86;     // ~1 s on each side
  double steadyQuantile = 0.3;   // present for 70 % of the span
  double steadyHighHz = 5000.0;  // above this the pad no longer confuses the pitch of the voice
  // The voice's fundamental is followed through the mix (VoicePitchGuide); while it sings, the voice takes the bins
  // of its harmonic comb in any register, the bass only what lies off it, and below lowBandEndHz nothing else.
  bool voiceGuide = true;
  VoiceGuideConfig voiceGuideSettings;
};

// The voice's fundamental as the separation followed it, one value per separation frame (frame i centred on
// i / framesPerSec seconds), 0 where nobody sang. The notes of the voice are checked against it: it weighs the
// whole harmonic comb of the mix, so it knows a low voice's fundamental where a tracker reading the separated
// stem alone may take the second or third partial for the note.
struct VoiceTrack {
  double framesPerSec = 0.0;
  std::vector<float> f0Hz;
  // The fundamental at timeSec, 0 when unvoiced or outside the track.
  double f0At(double timeSec) const;
};

// Receives a stem's samples in order, block by block.
class StemSink {
 public:
  virtual ~StemSink() = default;
  virtual server::Status write(const float* const* planar, std::size_t frameCount) = 0;
};

using ProgressFn = std::function<void(double fraction)>;

// Separates `mix` into the stems named in `stems` (base types of the stem
// catalogue, possibly with a counter). `sinkFor` is called once per stem.
// Output has the mix's channel count and sample rate. With `voiceTrack`, the voice's fundamental is kept there
// (empty when the separation did not follow a voice).
server::Status separateStems(const AudioBuffer& mix, const std::vector<std::string>& stems,
                             const std::function<StemSink*(const std::string&)>& sinkFor, const ProgressFn& progress,
                             const std::atomic<bool>* cancel, const SeparationConfig& config = {},
                             VoiceTrack* voiceTrack = nullptr);

// Smooth band-pass weight: 1 inside [lowHz, highHz], cosine tapers half an
// octave wide outside.
double bandWeight(double freqHz, double lowHz, double highHz);

}  // namespace tonvik::dsp
