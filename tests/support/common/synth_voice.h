#pragma once
// Deterministic synthetic audio with known ground truth: a sung-like
// harmonic voice on a melody (vibrato, glides, rests), a drum pattern, and a
// stereo mix of both.
#include <vector>

namespace tonvik::testfx {

struct TruthNote {
  double startSec;
  double endSec;
  double midi;
  bool legato;  // glides in from the previous note instead of starting after a rest
};

struct VoiceFixture {
  std::vector<float> samples;
  int sampleRateHz;
  std::vector<TruthNote> notes;
};

struct DrumFixture {
  std::vector<float> kick, snare, hihat;  // each piece rendered alone
  std::vector<float> samples;             // all pieces together
  int sampleRateHz;
  std::vector<double> kickSec, snareSec, hihatSec;
  std::vector<double> onsetSec;  // union of all hits, sorted
  std::vector<double> barSec;    // first beat of every bar of four
};

struct DrumPatternOptions {
  double bpm = 120.0;
  // Gain of the kick on each bar's first beat, as a drummer leans on the one.
  double downbeatAccent = 1.0;
};

struct SungVoiceOptions {
  double vibratoCents = 35.0;
  double vibratoHz = 5.5;
  double transposeSemitones = 0.0;
  // A 30 ms burst of hiss just before every note that starts after a rest,
  // like the consonant of a new syllable.
  bool consonantBursts = false;
  // The notes sung (nullptr: melodyTruth()).
  const std::vector<TruthNote>* melody = nullptr;
  // Length of the slide into a legato note; 0 jumps at once.
  double glideSec = 0.06;
  // Slow wander of the pitch (a 0.4-1 Hz sway, its depth) and a fast irregular wobble (about its deviation), in
  // cents, as real voices have.
  double driftCents = 0.0;
  double jitterCents = 0.0;
};

const std::vector<TruthNote>& melodyTruth();
VoiceFixture makeSungVoice(int sampleRateHz = 44100, double vibratoCents = 35.0);
VoiceFixture makeSungVoice(int sampleRateHz, const SungVoiceOptions& options);
DrumFixture makeDrumPattern(double durationSec, int sampleRateHz = 44100);
// A bar of four: kick on 1, 3 and the "and" of 3, snare on 2 and 4, hi-hat on the off-beats and the backbeats.
DrumFixture makeDrumPattern(double durationSec, int sampleRateHz, const DrumPatternOptions& options);
struct StereoAudio {
  int sampleRateHz = 44100;
  std::vector<std::vector<float>> channels;  // left, right
};

// Voice in the centre, drum pieces panned around it.
StereoAudio makeStereoMix(const VoiceFixture& voice, const DrumFixture& drums);
// Held bass notes (0.5 s each, a few harmonics), the low end a kick must not be confused with.
std::vector<float> makeBassLine(double durationSec, int sampleRateHz = 44100);
std::vector<float> makeTone(double freqHz, double durationSec, int sampleRateHz, double amplitude = 0.5);

// A song around middle C at 120 BPM (bars of 2 s from 0.2 s, the drum
// pattern's): a sung melody with rests between its phrases, over sustained
// triads in the voice's own register (keys or a guitar pad), each held for
// one or two bars. A pad tone is steady: no vibrato, no jitter, a flat level.
struct ChordHold {
  double startSec;
  double endSec;
  std::vector<double> midis;
};
const std::vector<TruthNote>& bandMelodyTruth();
const std::vector<ChordHold>& bandChords();
struct PadOptions {
  // How far the chord tones spread from the centre, as pan positions -width, 0, +width (-1 left .. 1 right;
  // constant-power); 0 puts the whole pad in the centre, with the voice.
  double width = 0.25;
  double gain = 0.15;  // each tone's peak, before its harmonics
};
struct StereoPad {
  std::vector<float> left, right;
};
StereoPad makeChordPad(const std::vector<ChordHold>& chords, double durationSec, int sampleRateHz,
                       const PadOptions& options);
// Voice and bass in the centre, the drum pieces panned as in makeStereoMix, and the pad.
StereoAudio makeBandMix(const VoiceFixture& voice, const DrumFixture& drums, const std::vector<float>& bass,
                        const StereoPad& pad);

// The whole band song: bandMelodyTruth() sung with vibrato, drift and jitter over the drum pattern, the bass line and
// the pad of bandChords(), mixed by makeBandMix.
struct BandSongOptions {
  PadOptions pad;
  double vibratoCents = 40.0;
  double transposeSemitones = 0.0;  // the voice only; the band stays around middle C
};
struct BandSong {
  StereoAudio mix;
  VoiceFixture voice;
  StereoPad pad;
};
BandSong makeBandSong(const BandSongOptions& options = {});

// A band around a voice recorded elsewhere (mono, 44.1 kHz): the drum pattern, the bass line and, when chords are
// given, a pad of them, mixed as makeBandMix mixes the band song. Every source is kept, in the mix's stereo, to
// score a separation against.
struct BandAroundVoice {
  StereoAudio mix;
  StereoAudio voice, bass, drums, pad;
};
BandAroundVoice makeBandAroundVoice(const std::vector<float>& voice, const std::vector<ChordHold>& chords,
                                    const PadOptions& pad = {});
// The chords of bandChords() moved by `semitones`.
std::vector<ChordHold> transposedChords(const std::vector<ChordHold>& chords, double semitones);

double midiToHz(double midi);

// A sung line with its pitch known at every sample: each segment a held
// pitch (harmonics 1..6 falling off like a voice, vibrato at 5.5 Hz) or a rest
// (midi NaN), all over Gaussian noise `snrDb` below the voice's power.
struct SungSegment {
  double midi;
  double seconds;
};
struct SungTrack {
  std::vector<float> samples;
  std::vector<double> midiAt;  // the true pitch per sample; NaN in rests
};
SungTrack singSegments(const std::vector<SungSegment>& segments, int sampleRateHz = 44100, double snrDb = 20.0,
                       double vibratoCents = 30.0, double amplitude = 0.3, unsigned seed = 7);

}  // namespace tonvik::testfx
