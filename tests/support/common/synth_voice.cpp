/*
 * Generates test audio whose notes, onsets and separate parts are known in advance: a sung voice,
 * drums, a bass line, a chord pad and noisy pitch tracks. The generators work alone on plain
 * sample buffers; makeStereoMix and makeBandMix add their results into two channels. makeBandSong
 * and makeBandAroundVoice run the whole chain, taking the length of the other parts from the
 * voice. Noise comes from generators with fixed or given seeds, so the same arguments give the
 * same signal, and a change in the order of the draws changes the samples.
 */
#include "common/synth_voice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

namespace tonvik::testfx {

namespace {

class Noise {  // fixed-seed LCG so fixtures are identical on every run
 public:
  explicit Noise(std::uint32_t seed) : state_(seed) {}
  float next() {
    state_ = state_ * 1664525u + 1013904223u;
    // Drops the low 8 bits, the least random ones in such a generator. The remaining 24 fit a
    // float exactly and map to -1 up to, but not including, 1.
    return static_cast<float>(state_ >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  }

 private:
  std::uint32_t state_;
};

// Three bell curves over a floor of 1, like the resonances of a vowel. At 750 Hz the first adds
// its full 3 and the second about 0.12, so the gain is near 4.12.
double formantGain(double hz) {
  auto peak = [&](double centre, double width) { return std::exp(-std::pow((hz - centre) / width, 2.0)); };
  return 1.0 + 3.0 * peak(750.0, 250.0) + 2.0 * peak(1250.0, 300.0) + 1.5 * peak(2700.0, 450.0);
}

}  // namespace

// Notes are in time order, and a legato note starts exactly where the one before it ends;
// makeSungVoice needs both to glide and to keep the level up across the join.
const std::vector<TruthNote>& melodyTruth() {
  static const std::vector<TruthNote> notes{
      {0.30, 0.75, 60, false}, {0.95, 1.35, 62, false}, {1.35, 1.80, 64, true},  {2.00, 2.55, 67, false},
      {2.75, 3.05, 65, false}, {3.05, 3.45, 64, true},  {3.45, 3.90, 62, true},  {4.15, 4.60, 69, false},
      {4.80, 5.10, 71, false}, {5.10, 5.80, 72, true},  {6.00, 6.40, 67, false}, {6.55, 7.20, 60, false},
  };
  return notes;
}

VoiceFixture makeSungVoice(int sampleRateHz, double vibratoCents) {
  SungVoiceOptions options;
  options.vibratoCents = vibratoCents;
  return makeSungVoice(sampleRateHz, options);
}

VoiceFixture makeSungVoice(int sampleRateHz, const SungVoiceOptions& options) {
  VoiceFixture fx;
  fx.sampleRateHz = sampleRateHz;
  // A copy, so transposing leaves the shared table alone and fx.notes states the transposed
  // pitches, without glide, drift or vibrato.
  fx.notes = options.melody ? *options.melody : melodyTruth();
  for (auto& n : fx.notes) n.midi += options.transposeSemitones;
  const double vibratoCents = options.vibratoCents;
  // Takes the last note as the one that ends latest, so the list must be non-empty and in order;
  // 0.4 s of silence follow it.
  const double totalSec = fx.notes.back().endSec + 0.4;
  fx.samples.assign(static_cast<std::size_t>(totalSec * sampleRateHz), 0.0f);
  const double glideSec = options.glideSec;
  constexpr double kAttackSec = 0.025, kReleaseSec = 0.04;
  Noise breath(7);
  Noise wobble(23);
  double jitter = 0.0;  // low-passed noise, so the wobble is a few tens of hertz wide rather than white
  // Summed sample by sample, so the waveform stays continuous while the pitch moves; computing the
  // sine from f0 times t would click when f0 changes.
  double phase = 0.0;
  for (std::size_t i = 0; i < fx.samples.size(); ++i) {
    const double t = static_cast<double>(i) / sampleRateHz;
    const TruthNote* note = nullptr;
    std::size_t index = 0;
    // The end is exclusive, so at a legato join the sample belongs to the new note.
    for (std::size_t n = 0; n < fx.notes.size(); ++n)
      if (t >= fx.notes[n].startSec && t < fx.notes[n].endSec) {
        note = &fx.notes[n];
        index = n;
      }
    if (!note) continue;
    const double into = t - note->startSec;
    double midi = note->midi;
    // From 62 to 64, halfway through the glide gives 63. A glideSec of 0 skips the branch and so
    // the division.
    if (note->legato && index > 0 && into < glideSec)
      midi = fx.notes[index - 1].midi + (note->midi - fx.notes[index - 1].midi) * (into / glideSec);
    // The drift rate runs from 0.4 to 1.0 Hz with index % 5 and the phase shifts with the index,
    // so neighbouring notes drift differently.
    if (options.driftCents > 0.0)
      midi +=
          options.driftCents / 100.0 *
          std::sin(2.0 * M_PI * (0.4 + 0.15 * static_cast<double>(index % 5)) * t + 1.7 * static_cast<double>(index));
    if (options.jitterCents > 0.0) {
      jitter += (wobble.next() - jitter) * (2.0 * M_PI * 30.0 / sampleRateHz);
      midi += options.jitterCents / 100.0 * 35.0 * jitter;  // 35: scales the filtered noise to unit deviation
    }
    // Vibrato fades in over the first 150 ms, as singers do.
    const double vibratoDepth = vibratoCents / 100.0 * std::min(1.0, into / 0.15);
    // Timed from the note's start, so the vibrato begins at zero offset.
    midi += vibratoDepth * std::sin(2.0 * M_PI * options.vibratoHz * into);
    const double f0 = midiToHz(midi);
    phase += 2.0 * M_PI * f0 / sampleRateHz;
    const bool glidesIn = note->legato;
    const bool glidesOut = index + 1 < fx.notes.size() && fx.notes[index + 1].legato;
    double envelope = 1.0;
    // Linear ramps where the voice starts or stops, 25 ms up and 40 ms down; taking the minimum
    // lets them overlap in a short note. Legato sides stay at full level, or a dip would mark the
    // join.
    if (!glidesIn) envelope = std::min(envelope, into / kAttackSec);
    if (!glidesOut) envelope = std::min(envelope, (note->endSec - t) / kReleaseSec);
    double value = 0.0;
    // Harmonics fall off as 1/k and stop below 8000 Hz, which avoids aliasing at rates of 16 kHz
    // and up. For middle C, about 261.6 Hz, that is 30 harmonics.
    for (int k = 1; k * f0 < 8000.0; ++k) value += formantGain(k * f0) / k * std::sin(k * phase);
    fx.samples[i] = static_cast<float>(0.12 * envelope * value + 0.002 * envelope * breath.next());
  }
  // A burst fills the 30 ms before a separate note, so the note's start in the truth remains where
  // the vowel begins.
  if (options.consonantBursts) {
    constexpr double kBurstSec = 0.03;
    Noise hiss(11);
    float previous = 0.0f;
    for (const auto& note : fx.notes) {
      if (note.legato) continue;
      const auto from = static_cast<std::size_t>(std::max(0.0, note.startSec - kBurstSec) * sampleRateHz);
      const auto to = std::min(fx.samples.size(), static_cast<std::size_t>(note.startSec * sampleRateHz));
      for (std::size_t i = from; i < to; ++i) {
        const float white = hiss.next();
        const float bright = white - 0.7f * previous;  // leans to the highs, like an "s" or "t"
        previous = white;
        // Half a sine, so the burst swells and fades without a hard edge. The body runs with from
        // < to, so the divisor is not zero.
        const double shape = std::sin(M_PI * static_cast<double>(i - from) / static_cast<double>(to - from));
        fx.samples[i] += static_cast<float>(0.08 * shape * bright);
      }
    }
  }
  return fx;
}

DrumFixture makeDrumPattern(double durationSec, int sampleRateHz) {
  return makeDrumPattern(durationSec, sampleRateHz, DrumPatternOptions{});
}

DrumFixture makeDrumPattern(double durationSec, int sampleRateHz, const DrumPatternOptions& options) {
  DrumFixture fx;
  fx.sampleRateHz = sampleRateHz;
  const std::size_t total = static_cast<std::size_t>(durationSec * sampleRateHz);
  fx.kick.assign(total, 0.0f);
  fx.snare.assign(total, 0.0f);
  fx.hihat.assign(total, 0.0f);
  // Shared by kick, snare and hi-hat in the order they are rendered below; changing that order
  // changes the samples.
  Noise noise(42);
  // Half of 60 / bpm: 0.25 s at 120 BPM, which makes a bar of eight steps 2 s.
  const double eighthSec = 30.0 / options.bpm;
  for (int step = 0;; ++step) {
    const double t0 = 0.2 + step * eighthSec;
    // The sole way out of the loop, so bpm must be positive. Steps with less than 0.3 s left are
    // dropped.
    if (t0 + 0.3 > durationSec) break;
    const std::size_t start = static_cast<std::size_t>(t0 * sampleRateHz);
    // Kick on steps 0, 4 and 5, snare on 2 and 6, hi-hat on 1, 2, 3, 5, 6 and 7.
    const int beatPos = step % 8;
    if (beatPos == 0) fx.barSec.push_back(t0);
    if (beatPos == 0 || beatPos == 4 || beatPos == 5) fx.kickSec.push_back(t0);
    if (beatPos == 2 || beatPos == 6) fx.snareSec.push_back(t0);
    if (beatPos % 2 == 1 || beatPos == 2 || beatPos == 6) fx.hihatSec.push_back(t0);
    (void)start;
  }
  auto render = [&](std::vector<float>& out, const std::vector<double>& times, auto&& voice, double lengthSec,
                    double accent = 1.0) {
    for (double t0 : times) {
      // Exact comparison works because barSec and kickSec were given the same t0 value.
      const bool downbeat = std::find(fx.barSec.begin(), fx.barSec.end(), t0) != fx.barSec.end();
      const float gain = static_cast<float>(downbeat ? accent : 1.0);
      const std::size_t start = static_cast<std::size_t>(t0 * sampleRateHz);
      for (std::size_t i = 0; i < static_cast<std::size_t>(lengthSec * sampleRateHz) && start + i < out.size(); ++i)
        out[start + i] += gain * voice(static_cast<double>(i) / sampleRateHz);
    }
  };
  render(
      fx.kick, fx.kickSec,
      [&](double t) {
        const double freq = 45.0 + 85.0 * std::exp(-t / 0.03);
        // The integral of a frequency that falls from 130 Hz towards 45 Hz with a time constant of
        // 30 ms. Multiplying the momentary frequency by t instead would bend the pitch wrongly.
        const double phase = 2.0 * M_PI * (45.0 * t + 85.0 * 0.03 * (1.0 - std::exp(-t / 0.03)));
        (void)freq;
        return static_cast<float>(0.8 * std::exp(-t / 0.06) * std::sin(phase) + (t < 0.003 ? 0.3 * noise.next() : 0.0));
      },
      0.4, options.downbeatAccent);
  // Lives outside the lambda, since the filter needs the previous sample from one call to the
  // next.
  float lastSnare = 0.0f;
  render(
      fx.snare, fx.snareSec,
      [&](double t) {
        const float white = noise.next();
        const float bright = white - 0.5f * lastSnare;  // gentle high-pass
        lastSnare = white;
        return static_cast<float>(0.45 * std::exp(-t / 0.06) * bright +
                                  0.35 * std::exp(-t / 0.05) * std::sin(2.0 * M_PI * 190.0 * t));
      },
      0.3);
  float h1 = 0.0f, h2 = 0.0f;
  render(
      fx.hihat, fx.hihatSec,
      [&](double t) {
        const float white = noise.next();
        const float hp = white - 2.0f * h1 + h2;  // second difference: energy far up the spectrum
        h2 = h1;
        h1 = white;
        return static_cast<float>(0.12 * std::exp(-t / 0.025) * hp);
      },
      0.15);
  fx.samples.resize(total);
  for (std::size_t i = 0; i < total; ++i) fx.samples[i] = fx.kick[i] + fx.snare[i] + fx.hihat[i];
  fx.onsetSec = fx.kickSec;
  fx.onsetSec.insert(fx.onsetSec.end(), fx.snareSec.begin(), fx.snareSec.end());
  fx.onsetSec.insert(fx.onsetSec.end(), fx.hihatSec.begin(), fx.hihatSec.end());
  std::sort(fx.onsetSec.begin(), fx.onsetSec.end());
  // Needs the sorted order, as unique compares neighbours. Snare and hi-hat on step 2 become one
  // onset.
  fx.onsetSec.erase(
      std::unique(fx.onsetSec.begin(), fx.onsetSec.end(), [](double a, double b) { return std::abs(a - b) < 1e-9; }),
      fx.onsetSec.end());
  return fx;
}

// Voice and kick sit in the middle, the snare leans left and the hi-hat right. Both inputs must
// share a sample rate, as the result takes the voice's. The sum is not scaled or clipped, so it
// can pass 1.
StereoAudio makeStereoMix(const VoiceFixture& voice, const DrumFixture& drums) {
  StereoAudio mix;
  mix.sampleRateHz = voice.sampleRateHz;
  const std::size_t total = std::max(voice.samples.size(), drums.samples.size());
  mix.channels.assign(2, std::vector<float>(total, 0.0f));
  for (std::size_t i = 0; i < total; ++i) {
    const float v = i < voice.samples.size() ? voice.samples[i] : 0.0f;
    const float k = i < drums.kick.size() ? drums.kick[i] : 0.0f;
    const float s = i < drums.snare.size() ? drums.snare[i] : 0.0f;
    const float h = i < drums.hihat.size() ? drums.hihat[i] : 0.0f;
    mix.channels[0][i] = v + k + 0.8f * s + 0.4f * h;
    mix.channels[1][i] = v + k + 0.5f * s + 0.9f * h;
  }
  return mix;
}

std::vector<float> makeBassLine(double durationSec, int sampleRateHz) {
  const int line[] = {36, 36, 41, 43, 38, 36, 43, 41};
  std::vector<float> out(static_cast<std::size_t>(durationSec * sampleRateHz), 0.0f);
  double phase = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / sampleRateHz;
    // Notes last 0.5 s and the line repeats after 4 s: at 4.6 s the index is 9, so line[1] sounds,
    // 0.1 s into the note.
    const int index = static_cast<int>(t / 0.5);
    const double into = t - index * 0.5;
    phase += 2.0 * M_PI * midiToHz(line[index % 8]) / sampleRateHz;
    const double envelope = std::min({1.0, into / 0.02, (0.5 - into) / 0.03});
    out[i] =
        static_cast<float>(0.3 * envelope * (std::sin(phase) + 0.4 * std::sin(2 * phase) + 0.2 * std::sin(3 * phase)));
  }
  return out;
}

std::vector<float> makeTone(double freqHz, double durationSec, int sampleRateHz, double amplitude) {
  std::vector<float> out(static_cast<std::size_t>(durationSec * sampleRateHz));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * freqHz * static_cast<double>(i) / sampleRateHz));
  return out;
}

const std::vector<TruthNote>& bandMelodyTruth() {
  // Eight bars: phrases of separate syllables and legato moves, long held notes, notes on the chord's own tones,
  // and rests of half a bar or more where the pad sounds alone.
  static const std::vector<TruthNote> notes{
      {0.70, 1.15, 64, false},   {1.20, 1.65, 67, false},   {1.70, 2.15, 72, false},   {2.20, 2.90, 74, false},
      {2.90, 3.40, 72, true},    {4.20, 4.65, 69, false},   {4.70, 5.15, 72, false},   {5.20, 5.65, 69, false},
      {5.70, 6.15, 65, false},   {6.20, 7.30, 67, false},   {8.70, 9.15, 64, false},   {9.20, 9.65, 72, false},
      {9.65, 10.15, 71, true},   {10.20, 11.20, 69, false}, {11.70, 12.15, 64, false}, {12.20, 12.65, 65, false},
      {12.70, 13.15, 69, false}, {13.20, 13.90, 72, false}, {14.70, 15.15, 71, false}, {15.20, 15.65, 74, false},
      {15.65, 16.40, 67, true},
  };
  return notes;
}

const std::vector<ChordHold>& bandChords() {
  static const std::vector<ChordHold> chords{
      {0.2, 4.2, {60, 64, 67}},    // C
      {4.2, 6.2, {60, 65, 69}},    // F over C
      {6.2, 8.2, {59, 62, 67}},    // G over B
      {8.2, 12.2, {57, 60, 64}},   // A minor
      {12.2, 14.2, {57, 60, 65}},  // F
      {14.2, 16.4, {55, 59, 62}},  // G
  };
  return chords;
}

StereoPad makeChordPad(const std::vector<ChordHold>& chords, double durationSec, int sampleRateHz,
                       const PadOptions& options) {
  StereoPad pad;
  const std::size_t total = static_cast<std::size_t>(durationSec * sampleRateHz);
  pad.left.assign(total, 0.0f);
  pad.right.assign(total, 0.0f);
  constexpr double kAttackSec = 0.03, kReleaseSec = 0.08;
  for (const ChordHold& chord : chords) {
    const auto from = static_cast<std::size_t>(chord.startSec * sampleRateHz);
    // The fade-out runs past endSec, so a chord's tail overlaps the start of one that follows
    // directly.
    const auto to = std::min(total, static_cast<std::size_t>((chord.endSec + kReleaseSec) * sampleRateHz));
    for (std::size_t tone = 0; tone < chord.midis.size(); ++tone) {
      // With three tones and a width of 1 the pans are -1, 0 and 1. A single tone is centred,
      // which also avoids dividing by zero.
      const double pan = chord.midis.size() > 1
                             ? options.width * (2.0 * static_cast<double>(tone) / (chord.midis.size() - 1) - 1.0)
                             : 0.0;
      const double angle = (pan + 1.0) * M_PI / 4.0;
      // Constant-power panning: the squared gains sum to 2. Pan 0 gives 1 on both sides, pan -1
      // gives √2 left and 0 right.
      const double leftGain = std::sqrt(2.0) * std::cos(angle), rightGain = std::sqrt(2.0) * std::sin(angle);
      const double f0 = midiToHz(chord.midis[tone]);
      const double holdSec = chord.endSec - chord.startSec;
      for (std::size_t i = from; i < to; ++i) {
        const double t = static_cast<double>(i - from) / sampleRateHz;
        // Flat but for a slight fade over the hold, like a sustained keyboard pad.
        double envelope = std::min(1.0, t / kAttackSec) * (1.0 - 0.15 * std::min(1.0, t / holdSec));
        if (t > holdSec) envelope *= std::max(0.0, 1.0 - (t - holdSec) / kReleaseSec);
        double value = 0.0;
        for (int k = 1; k <= 8 && k * f0 < 8000.0; ++k)
          value += std::sin(2.0 * M_PI * k * f0 * t + 0.7 * k + 1.3 * static_cast<double>(tone)) / k;
        const double v = options.gain / 2.0 * envelope * value;
        pad.left[i] += static_cast<float>(leftGain * v);
        pad.right[i] += static_cast<float>(rightGain * v);
      }
    }
  }
  return pad;
}

StereoAudio makeBandMix(const VoiceFixture& voice, const DrumFixture& drums, const std::vector<float>& bass,
                        const StereoPad& pad) {
  StereoAudio mix = makeStereoMix(voice, drums);
  for (int c = 0; c < 2; ++c) {
    const std::vector<float>& side = c == 0 ? pad.left : pad.right;
    auto& out = mix.channels[static_cast<std::size_t>(c)];
    // Grows to the longest part, so shorter ones count as silence; the bass goes equally to both
    // sides.
    out.resize(std::max({out.size(), bass.size(), side.size()}), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] += (i < bass.size() ? bass[i] : 0.0f) + (i < side.size() ? side[i] : 0.0f);
  }
  return mix;
}

// The voice is made first because its length, 16.4 s of melody plus 0.4 s of silence, sets that of
// the others. transposeSemitones moves the voice alone; pad and bass keep their pitch.
BandSong makeBandSong(const BandSongOptions& options) {
  SungVoiceOptions sung;
  sung.melody = &bandMelodyTruth();
  sung.vibratoCents = options.vibratoCents;
  sung.transposeSemitones = options.transposeSemitones;
  sung.driftCents = 10.0;
  sung.jitterCents = 6.0;
  BandSong song;
  song.voice = makeSungVoice(44100, sung);
  const double durationSec = static_cast<double>(song.voice.samples.size()) / 44100.0;
  song.pad = makeChordPad(bandChords(), durationSec, 44100, options.pad);
  song.mix = makeBandMix(song.voice, makeDrumPattern(durationSec), makeBassLine(durationSec), song.pad);
  return song;
}

// Returns the mix and four stereo stems of equal length that add up to it, apart from rounding,
// because the stems come from the same buffers and gains as the mix.
BandAroundVoice makeBandAroundVoice(const std::vector<float>& voice, const std::vector<ChordHold>& chords,
                                    const PadOptions& pad) {
  constexpr int kRateHz = 44100;
  const double durationSec = static_cast<double>(voice.size()) / kRateHz;
  const DrumFixture drums = makeDrumPattern(durationSec, kRateHz);
  std::vector<float> bass = makeBassLine(durationSec, kRateHz);
  const StereoPad padded = chords.empty() ? StereoPad{} : makeChordPad(chords, durationSec, kRateHz, pad);
  VoiceFixture sung{voice, kRateHz, {}};
  BandAroundVoice out;
  out.mix = makeBandMix(sung, drums, bass, padded);
  const std::size_t total = out.mix.channels[0].size();
  auto stereo = [&](const std::vector<float>& left, const std::vector<float>& right) {
    StereoAudio a;
    a.channels = {left, right};
    for (auto& c : a.channels) c.resize(total, 0.0f);
    return a;
  };
  out.voice = stereo(voice, voice);
  out.bass = stereo(bass, bass);
  out.pad = stereo(padded.left, padded.right);
  // Mixing with a silent voice gives the drums the same panning gains as in the full mix.
  out.drums = makeStereoMix(VoiceFixture{std::vector<float>(total, 0.0f), kRateHz, {}}, drums);
  for (auto& c : out.drums.channels) c.resize(total, 0.0f);
  return out;
}

std::vector<ChordHold> transposedChords(const std::vector<ChordHold>& chords, double semitones) {
  std::vector<ChordHold> out = chords;
  for (auto& chord : out)
    for (double& m : chord.midis) m += semitones;
  return out;
}

// MIDI 69 is 440 Hz and 12 steps double it, so 57 gives 220 Hz; fractional pitches work too.
double midiToHz(double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); }

// A NaN pitch marks an unvoiced segment: noise alone, with NaN in midiAt. samples and midiAt grow
// together, one entry per sample.
SungTrack singSegments(const std::vector<SungSegment>& segments, int sampleRateHz, double snrDb, double vibratoCents,
                       double amplitude, unsigned seed) {
  const double harmonicGain[] = {1.0, 0.6, 0.4, 0.25, 0.15, 0.1};
  double voicePower = 0.0;
  // Harmonics add in power, g² / 2 for a gain of g; the total here is 0.8075, so voiceScale
  // becomes about 0.787 times amplitude.
  for (double g : harmonicGain) voicePower += g * g / 2.0;
  // The voice's RMS is amplitude / √2, like a sine of that amplitude.
  const double voiceScale = amplitude / std::sqrt(2.0 * voicePower);
  // An snrDb of 20 makes the noise a tenth of the voice's RMS.
  const double noiseRms = amplitude / std::sqrt(2.0) * std::pow(10.0, -snrDb / 20.0);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, noiseRms);
  SungTrack out;
  double phase = 0.0;
  for (const SungSegment& seg : segments) {
    const int count = static_cast<int>(seg.seconds * sampleRateHz);
    for (int i = 0; i < count; ++i) {
      double x = noise(rng);
      if (std::isnan(seg.midi)) {
        out.midiAt.push_back(seg.midi);
        // The next voiced segment starts from zero phase; voiced segments that touch carry the
        // phase on and do not click.
        phase = 0.0;
      } else {
        const double t = static_cast<double>(i) / sampleRateHz;
        const double midi = seg.midi + vibratoCents / 100.0 * std::sin(2.0 * std::numbers::pi * 5.5 * t);
        phase += 2.0 * std::numbers::pi * midiToHz(midi) / sampleRateHz;
        double voice = 0.0;
        for (int h = 0; h < 6; ++h) voice += harmonicGain[h] * std::sin((h + 1) * phase);
        x += voiceScale * voice;
        out.midiAt.push_back(midi);
      }
      out.samples.push_back(static_cast<float>(x));
    }
  }
  return out;
}

}  // namespace tonvik::testfx
