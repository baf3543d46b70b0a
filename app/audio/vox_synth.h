#pragma once
// The note synthesizer: plays the note grid's pitches as plain tones, so a
// detected pitch can be heard apart from the recording it came from. It renders
// a whole layer at once into mono 44.1 kHz samples (and a 16-bit WAV for the
// engine); the note records are read as they are, with the defaults of NoteView.
#include <QByteArray>
#include <vector>

#include "core/json.h"
#include "models/synth_settings.h"

namespace tonvik {

namespace synth {
inline constexpr int kSampleRate = 44100;
// Each note's share of full scale, so a few overlapping notes rarely need scaling down.
inline constexpr double kNoteGain = 0.25;
// The low-pass cut-off as a multiple of the note's frequency (and its envelope),
// which softens the square and saw edges and closes as a note fades.
inline constexpr double kLowPassCutoffFactor = 4.0;
}  // namespace synth

// One period of the waveform: -1..1 at `phase` radians (0..2π).
double oscillator(Waveform waveform, double phase);

// The fractional MIDI pitch of sample `i` of a note that sounds for `lengthSamples`
// before its release. With `useXrayContour` and a non-empty "contour" (cents around
// the note's pitch, spread evenly over its length) the pitch follows the contour,
// holding its last value during the release; otherwise it is "actual_midi" plus
// "cents_shift".
double pitchForSample(long long i, const Json& note, long long lengthSamples, const SynthSettings& settings,
                      bool useXrayContour);

// `notes` is a JSON array of note records; muted and deleted notes stay silent.
// The result has ceil(durationSec × 44100) samples; notes outside it are cut.
std::vector<float> renderNotes(const Json& notes, const SynthSettings& settings, double durationSec);

// Scales the buffer down so its loudest sample is at full scale; quieter ones are left as they are.
void preventClipping(std::vector<float>& samples);

// Little-endian signed 16-bit samples, rounded half away from zero and clamped.
QByteArray floatToPCM16(const std::vector<float>& samples);

// A mono 16-bit 44.1 kHz PCM WAV (44-byte header) of the samples.
QByteArray encodeWav(const std::vector<float>& samples);

QByteArray renderNotesToWavBytes(const Json& notes, const SynthSettings& settings, double durationSec);

}  // namespace tonvik
