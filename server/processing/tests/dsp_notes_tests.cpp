// Pitch tracking, note segmentation and drum-hit detection against synthesized truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

#include "dsp/audio_io.h"
#include "dsp/note_segmenter.h"
#include "dsp/onset_detector.h"
#include "dsp/pitch_tracker.h"
#include "dsp/stem_analysis.h"
#include "common/synth_voice.h"
#include "service_fixture.h"

using namespace tonvik;
using processing::testing::harmonicVoice;

namespace {

// A hand-made pitch track: frames every hop, voiced where `midiAt` is finite.
template <class MidiAt>
std::vector<dsp::PitchFrame> trackOf(double durationSec, MidiAt midiAt) {
  const double hop = dsp::kPitchHopSec;
  std::vector<dsp::PitchFrame> frames;
  // Times are computed from the index rather than accumulated, so rounding does not build up along
  // the track.
  for (int i = 0; i * hop < durationSec; ++i) {
    dsp::PitchFrame f;
    f.timeSec = i * hop;
    // An unvoiced frame keeps the non-finite value in midi, so code that reads these frames has to
    // check voiced first.
    f.midi = midiAt(f.timeSec);
    f.voiced = std::isfinite(f.midi);
    f.rms = f.voiced ? 0.2 : 0.0;
    frames.push_back(f);
  }
  return frames;
}

// A failed conversion is recorded as a test failure and yields an empty vector, so value() is not
// read from an error result.
std::vector<float> toAnalysisRate(const std::vector<float>& x, int rateHz) {
  auto converted = dsp::resampleMono(x, rateHz, dsp::kAnalysisRateHz);
  EXPECT_TRUE(converted.ok());
  return converted.ok() ? converted.value() : std::vector<float>{};
}

struct ToneCase {
  double freqHz;
  // The pitch search range handed to the tracker, which differs by register.
  double minHz, maxHz;
  int rateHz;
};

}  // namespace

class YinOnTones : public ::testing::TestWithParam<ToneCase> {};

TEST_P(YinOnTones, HarmonicToneIsVoicedAtItsFundamental) {
  const auto& c = GetParam();
  // Harmonic-rich tone with a weak fundamental: the case where naive trackers jump an octave.
  std::vector<float> tone(static_cast<std::size_t>(0.6 * c.rateHz));
  for (std::size_t i = 0; i < tone.size(); ++i) {
    const double t = static_cast<double>(i) / c.rateHz;
    // Harmonic 1 has weight 0.4 and harmonic 2 has 0.5, so the octave is louder than the
    // fundamental. The 10 kHz cap keeps partials below half of 22050 Hz; at 1760 Hz it drops the
    // sixth, 10560 Hz.
    double v = 0.0;
    for (int k = 1; k <= 6 && k * c.freqHz < 10000.0; ++k)
      v += (k == 1 ? 0.4 : 1.0 / k) * std::sin(2 * M_PI * k * c.freqHz * t);
    tone[i] = static_cast<float>(0.3 * v);
  }
  dsp::PitchTrackerConfig config;
  config.minFreqHz = c.minHz;
  config.maxFreqHz = c.maxHz;
  const auto frames = dsp::trackPitch(tone, c.rateHz, config);
  ASSERT_FALSE(frames.empty());
  // The hop is fixed in time, not in samples: 5.8 ms is 256 samples at 44100 Hz and 128 at 22050
  // Hz.
  EXPECT_NEAR(frames[1].timeSec - frames[0].timeSec, 256.0 / 44100.0, 1e-4);
  int voiced = 0, accurate = 0, inside = 0;
  for (const auto& f : frames) {
    // Frames near either end see only part of the tone, so 50 ms is ignored on each side.
    if (f.timeSec < 0.05 || f.timeSec > 0.55) continue;
    ++inside;
    if (!f.voiced) continue;
    ++voiced;
    // 0.05 semitone is 5 cents, while an octave error would be off by 12 whole semitones.
    if (std::abs(f.midi - dsp::hzToMidi(c.freqHz)) < 0.05) ++accurate;
  }
  // Integer arithmetic rounds the bound down: with 86 frames inside, 86 * 95 / 100 = 81, so at
  // least 82 must be voiced. If none are, this check and the next both fail.
  EXPECT_GT(voiced, inside * 95 / 100);
  EXPECT_GT(accurate, voiced * 95 / 100);
}

// One period of 1760 Hz is 12.5 samples at 22050 Hz but about 25.06 at 44100 Hz, which is why the
// last case runs at the higher rate.
INSTANTIATE_TEST_SUITE_P(
    Registers, YinOnTones,
    ::testing::Values(ToneCase{41.2, 30, 400, 22050}, ToneCase{110.0, 65, 1200, 22050},
                      ToneCase{261.6, 65, 1200, 22050}, ToneCase{880.0, 65, 1200, 22050},
                      // High registers need the full rate: integer lags are too coarse at 22.05 kHz.
                      ToneCase{1760.0, 250, 2500, 44100}));

TEST(StemAnalysis, HighRegisterStemsTrackAboveAThousandHertz) {
  // The loop below adds the octave, 3520 Hz, at the same strength. The single expected note at
  // MIDI 93 rules out both a split and a jump to 105.
  std::vector<float> tone = testfx::makeTone(1760.0, 0.6, dsp::kAnalysisRateHz, 0.3);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] += static_cast<float>(0.3 * std::sin(2 * M_PI * 3520.0 * static_cast<double>(i) / dsp::kAnalysisRateHz));
  auto analysis = dsp::analyzeStem("violin", tone, dsp::kAnalysisRateHz);
  ASSERT_TRUE(analysis.ok());
  ASSERT_EQ(analysis->notes.size(), 1u);
  EXPECT_NEAR(analysis->notes[0].midi, dsp::hzToMidi(1760.0), 0.1);
}

TEST(Yin, NoiseAndSilenceAreUnvoiced) {
  // One second in all: the first half stays silent and the second is filled with noise.
  std::vector<float> signal(dsp::kAnalysisRateHz, 0.0f);
  std::uint32_t state = 1;
  for (std::size_t i = signal.size() / 2; i < signal.size(); ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the noise is identical on each run
    // and platform.
    state = state * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly. Dividing by 2^24 gives 0 up to but not including 1, so
    // the samples lie between -0.15 and 0.15.
    signal[i] = 0.3f * (static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f);
  }
  const auto frames = dsp::trackPitch(signal, dsp::kAnalysisRateHz, {});
  int voiced = 0;
  for (const auto& f : frames) voiced += f.voiced ? 1 : 0;
  EXPECT_LT(voiced, static_cast<int>(frames.size()) / 20);
  // The tracker may call up to 5 % of the frames voiced by accident, but those strays must not add
  // up to a note.
  EXPECT_TRUE(dsp::segmentNotes(frames, 256.0 / 44100.0, {}).empty());
}

TEST(NoteSegmenter, VibratoStaysOneNoteAndAStepSplitsIt) {
  // Hand-made track: 0.5 s at 60 with +-45 cents vibrato, then a step to 62.
  std::vector<dsp::PitchFrame> frames;
  const double hop = 256.0 / 44100.0;
  for (int i = 0; i < 200; ++i) {
    dsp::PitchFrame f;
    f.timeSec = i * hop;
    // Frames 10 to 189 are voiced, so the outer note boundaries are known exactly.
    f.voiced = i >= 10 && i < 190;
    const double t = f.timeSec;
    // The vibrato runs on through the step at 0.6 s. The lower note peaks at 60.45 and the upper
    // one bottoms out at 61.55, so the two ranges stay apart.
    f.midi = (t < 0.6 ? 60.0 : 62.0) + 0.45 * std::sin(2 * M_PI * 5.5 * t);
    f.rms = 0.2;
    frames.push_back(f);
  }
  const auto notes = dsp::segmentNotes(frames, hop, {});
  ASSERT_EQ(notes.size(), 2u);
  // A note starts at its first voiced frame and ends one hop after its last: 10 * hop is 0.058 s
  // and 190 * hop is 1.103 s. The inner boundary has to be inferred from pitch and gets 30 ms of
  // tolerance.
  EXPECT_NEAR(notes[0].startSec, 10 * hop, 1e-9);
  EXPECT_NEAR(notes[0].endSec, 0.6, 0.03);
  EXPECT_NEAR(notes[0].midi, 60.0, 0.2);
  EXPECT_NEAR(notes[1].startSec, 0.6, 0.03);
  EXPECT_NEAR(notes[1].endSec, 190 * hop, 1e-9);
  EXPECT_NEAR(notes[1].midi, 62.0, 0.2);
  // The amplitude is the peak of a sine with the measured RMS: 0.2 * 1.414 = 0.283.
  EXPECT_NEAR(notes[0].amplitude, 0.2 * std::sqrt(2.0), 1e-6);
}

TEST(NoteSegmenter, DropsNotesShorterThanTheMinimum) {
  std::vector<dsp::PitchFrame> frames(40);
  const double hop = 256.0 / 44100.0;
  for (int i = 0; i < 40; ++i) {
    frames[i].timeSec = i * hop;
    // Seven frames of 5.8 ms, about 41 ms. The pitch is perfectly steady, so length is the only
    // ground for dropping the note.
    frames[i].voiced = i >= 5 && i < 12;  // ~40 ms blip
    frames[i].midi = 64.0;
    frames[i].rms = 0.1;
  }
  EXPECT_TRUE(dsp::segmentNotes(frames, hop, {}).empty());
}

struct VibratoCase {
  double cents;
  double rateHz;
};

// gtest finds this function by argument-dependent lookup, so it has to stay in the namespace of
// VibratoCase; otherwise failures would print raw bytes.
void PrintTo(const VibratoCase& c, std::ostream* os) { *os << "+-" << c.cents << " cents at " << c.rateHz << " Hz"; }

class PitchThroughVibrato : public ::testing::TestWithParam<VibratoCase> {};

TEST_P(PitchThroughVibrato, TrackFollowsTheVoiceAndNeverJumpsAnOctave) {
  const auto c = GetParam();
  // The true pitch at a given time, used both to synthesize the voice and to judge the track. The
  // depth is in cents, so 50 swings half a semitone either side of 57.
  const auto truthAt = [&](double t) { return 57.0 + c.cents / 100.0 * std::sin(2 * M_PI * c.rateHz * t); };
  const auto voice = harmonicVoice(1.5, truthAt, 0.15);
  const auto frames = dsp::trackPitch(voice, dsp::kAnalysisRateHz, {});
  int inside = 0, voiced = 0, onPitch = 0;
  for (const auto& f : frames) {
    if (f.timeSec < 0.05 || f.timeSec > 1.45) continue;
    ++inside;
    if (!f.voiced) continue;
    ++voiced;
    // A frame sees ~40 ms of voice, over which a fast vibrato moves by most of a semitone.
    if (std::abs(f.midi - truthAt(f.timeSec)) < 0.4) ++onPitch;
    // Applies to each voiced frame in the window, while the accuracy count below tolerates a few
    // misses. At 100 cents the bound is 1.5 semitones, far less than the 12 of an octave jump.
    EXPECT_LT(std::abs(f.midi - 57.0), c.cents / 100.0 + 0.5) << "at " << f.timeSec;
  }
  EXPECT_GT(voiced, inside * 97 / 100);
  EXPECT_GT(onPitch, voiced * 95 / 100);
}

INSTANTIATE_TEST_SUITE_P(DepthsAndRates, PitchThroughVibrato,
                         ::testing::Values(VibratoCase{50, 5.5}, VibratoCase{100, 4.0}, VibratoCase{100, 8.0}));

TEST(PitchTracker, ConsonantNoiseBetweenSyllablesLeavesThePitchWhereItWas) {
  // Two syllables on A2 with a weak fundamental (octave-error bait) and 60 ms of hiss between them.
  auto voice = harmonicVoice(
      1.0, [](double) { return 45.0; }, 0.1);
  std::uint32_t state = 3;
  for (std::size_t i = static_cast<std::size_t>(0.47 * dsp::kAnalysisRateHz);
       i < static_cast<std::size_t>(0.53 * dsp::kAnalysisRateHz); ++i) {
    state = state * 1664525u + 1013904223u;
    // The hiss replaces the voice instead of being added to it, so no pitch remains underneath.
    voice[i] = 0.3f * (static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f);
  }
  const auto frames = dsp::trackPitch(voice, dsp::kAnalysisRateHz, {});
  int voicedInHiss = 0;
  for (const auto& f : frames) {
    if (!f.voiced) continue;
    EXPECT_NEAR(f.midi, 45.0, 0.3) << "at " << f.timeSec;
    // Only the middle 30 ms of the gap must be unvoiced. Frames nearer its edges still overlap a
    // syllable and may be voiced, but then at the right pitch.
    if (f.timeSec > 0.485 && f.timeSec < 0.515) ++voicedInHiss;
  }
  EXPECT_EQ(voicedInHiss, 0);
}

namespace {

// Marks unvoiced time in the hand-made tracks; trackOf recognises it with isfinite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct NoteExpectation {
  double startSec;
  double midi;
};

struct SegmentCase {
  const char* what;
  // Plain function pointers, so the lambdas in the table must not capture anything.
  double (*midiAt)(double t);     // NaN: unvoiced
  double (*levelDbAt)(double t);  // nullptr: no syllable evidence
  // The notes expected, in order of time; they are compared with the result index by index.
  std::vector<NoteExpectation> notes;
};

double heldE4(double t) { return t >= 0.1 && t < 0.9 ? 64.0 : kNaN; }
// A steady -12 dB with a bell-shaped dip around 0.5 s. With a depth of 8 the level falls to -20 dB
// at the centre and is back at about -14.9 dB 30 ms to either side.
double dipAt500ms(double depthDb, double t) {
  const double x = (t - 0.5) / 0.03;
  return -12.0 - depthDb * std::exp(-x * x);
}

}  // namespace

TEST(NoteSegmenter, SyllablesVibratoAndGlides) {
  const std::vector<SegmentCase> cases{
      {"a dip of 8 dB on one pitch is a new syllable",
       heldE4,
       [](double t) { return dipAt500ms(8.0, t); },
       {{0.1, 64}, {0.5, 64}}},
      {"a 2 dB swell is not", heldE4, [](double t) { return dipAt500ms(2.0, t); }, {{0.1, 64}}},
      {"no level evidence: voicing and pitch only", heldE4, nullptr, {{0.1, 64}}},
      {"+-100 cents of vibrato at 4 Hz stays one note",
       [](double t) { return t >= 0.1 && t < 1.3 ? 60.0 + std::sin(2 * M_PI * 4.0 * t) : kNaN; },
       nullptr,
       {{0.1, 60}}},
      {"+-100 cents of vibrato at 8 Hz stays one note",
       [](double t) { return t >= 0.1 && t < 1.3 ? 60.0 + std::sin(2 * M_PI * 8.0 * t) : kNaN; },
       nullptr,
       {{0.1, 60}}},
      {"a glide into a note is part of it, and not of its pitch",
       [](double t) {
         // Rises from 61 to 64 in 0.1 s, then holds for 0.5 s. Averaging the glide in would give
         // 63.75 and miss the 0.1 tolerance around 64.
         return t < 0.1 ? kNaN : t < 0.2 ? 61.0 + 3.0 * (t - 0.1) / 0.1 : t < 0.7 ? 64.0 : kNaN;
       },
       nullptr,
       {{0.1, 64}}},
      {"a legato step starts the next note where the glide sets off",
       [](double t) {
         // The glide lasts from 0.50 to 0.56 s. With 30 ms of tolerance, a note that started only
         // on reaching 62 would fail.
         return t < 0.1 ? kNaN : t < 0.5 ? 60.0 : t < 0.56 ? 60.0 + 2.0 * (t - 0.5) / 0.06 : t < 0.9 ? 62.0 : kNaN;
       },
       nullptr,
       {{0.1, 60}, {0.5, 62}}},
      {"a 15 ms dropout stays inside the note",
       [](double t) { return t < 0.1 || (t > 0.4 && t < 0.415) || t >= 0.8 ? kNaN : 64.0; },
       nullptr,
       {{0.1, 64}}},
      {"a consonant gap on one pitch starts a note late in the gap",
       [](double t) { return t < 0.1 || (t >= 0.45 && t < 0.51) || t >= 0.9 ? kNaN : 55.0; },
       [](double t) { return t >= 0.45 && t < 0.51 ? -40.0 : -12.0; },
       {{0.1, 55}, {0.495, 55}}},
  };
  for (const auto& c : cases) {
    // The track outlasts the longest case, which ends at 1.3 s, so the last note is closed by
    // unvoiced frames and not by the end of the data.
    const auto frames = trackOf(1.4, c.midiAt);
    // Holds one level per frame, in frame order. Left empty, it tells the segmenter that there is
    // no level evidence.
    dsp::SyllableEvidence evidence;
    if (c.levelDbAt)
      for (const auto& f : frames) evidence.levelsDb.push_back(c.levelDbAt(f.timeSec));
    const auto notes = dsp::segmentNotes(frames, dsp::kPitchHopSec, {}, evidence);
    // The assertion also keeps c.notes[k] in range in the loop below.
    ASSERT_EQ(notes.size(), c.notes.size()) << c.what;
    for (std::size_t k = 0; k < notes.size(); ++k) {
      EXPECT_NEAR(notes[k].startSec, c.notes[k].startSec, 0.03) << c.what << ", note " << k;
      EXPECT_NEAR(notes[k].midi, c.notes[k].midi, 0.1) << c.what << ", note " << k;
      if (k + 1 < notes.size()) {
        // Notes of one line may touch but not overlap; the small term only absorbs rounding.
        EXPECT_LE(notes[k].endSec, notes[k + 1].startSec + 1e-9) << c.what;
      }
    }
  }
}

TEST(NoteSegmenter, NotesOfOneLineFollowEachOtherAcrossAConsonant) {
  // Two syllables 50 ms apart: the first note lasts until the second begins.
  const auto frames =
      trackOf(1.0, [](double t) { return t < 0.1 || (t >= 0.45 && t < 0.5) || t >= 0.9 ? kNaN : 55.0; });
  // Without level evidence the 50 ms gap alone must split the note, whereas the 15 ms dropout in
  // the table above must not.
  const auto notes = dsp::segmentNotes(frames, dsp::kPitchHopSec, {});
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_DOUBLE_EQ(notes[0].endSec, notes[1].startSec);
}

TEST(NoteSegmenter, AQuietBedBetweenPhrasesIsNoNoteWhenSalienceCounts) {
  // Two sung notes and, between them, a stretch 20 dB quieter: what a separation leaves of a pad.
  auto frames =
      trackOf(2.2, [](double t) { return t < 0.1 || (t >= 0.6 && t < 0.8) || (t >= 1.3 && t < 1.5) ? kNaN : 60.0; });
  for (auto& f : frames) {
    // An RMS of 0.02 against 0.2 is a ratio of ten, hence 20 dB. The pitch changes too, so the
    // stretch is a note of its own.
    if (f.timeSec >= 0.8 && f.timeSec < 1.3) f.midi = 48.0, f.rms = 0.02;
  }
  EXPECT_EQ(dsp::segmentNotes(frames, dsp::kPitchHopSec, {}).size(), 3u);
  dsp::NoteSegmenterConfig separated;
  // The threshold lies between the two levels tried here: the bed at -20 dB falls below it, the
  // note at -10 dB stays above.
  separated.minSalienceDb = -12.0;
  const auto notes = dsp::segmentNotes(frames, dsp::kPitchHopSec, separated);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NEAR(notes[0].midi, 60.0, 0.01);
  EXPECT_NEAR(notes[1].midi, 60.0, 0.01);
  // A note 10 dB below its neighbours is still sung.
  for (auto& f : frames)
    if (f.timeSec >= 0.8 && f.timeSec < 1.3) f.rms = 0.2 / std::sqrt(10.0);
  EXPECT_EQ(dsp::segmentNotes(frames, dsp::kPitchHopSec, separated).size(), 3u);
}

TEST(StemAnalysis, NotesAgreeWithThePitchContourOfTheSameStem) {
  const auto voice = testfx::makeSungVoice(44100, 60.0);
  const auto mono = toAnalysisRate(voice.samples, 44100);
  // The contour and the notes come from two separate calls on the same samples, and the loop below
  // checks that they agree.
  auto track = dsp::trackStemPitch("vocals", mono, dsp::kAnalysisRateHz);
  ASSERT_TRUE(track.ok()) << track.error().message;
  auto analysis = dsp::analyzeStem("vocals", mono, dsp::kAnalysisRateHz);
  ASSERT_TRUE(analysis.ok());
  ASSERT_FALSE(analysis->notes.empty());
  for (const auto& n : analysis->notes) {
    // The middle half of the note, away from glides: the contour's median is the note's pitch.
    const double from = n.startSec + 0.25 * (n.endSec - n.startSec), to = n.endSec - 0.25 * (n.endSec - n.startSec);
    std::vector<double> inside;
    for (const auto& f : track->frames)
      if (f.voiced && f.timeSec >= from && f.timeSec < to) inside.push_back(f.midi);
    ASSERT_FALSE(inside.empty());
    // nth_element puts the median in its place without a full sort. The assertion before it
    // matters, because an empty vector has no element to read.
    std::nth_element(inside.begin(), inside.begin() + static_cast<long>(inside.size() / 2), inside.end());
    EXPECT_NEAR(inside[inside.size() / 2], n.midi, 0.3) << "note at " << n.startSec;
  }
  // A kick stem has no pitch contour, so the request must be refused, not answered with an empty
  // track.
  EXPECT_FALSE(dsp::trackStemPitch("kick", mono, dsp::kAnalysisRateHz).ok());
}

class SungMelody : public ::testing::TestWithParam<double> {};

TEST_P(SungMelody, NotesMatchTheMelodyInTimeAndPitch) {
  const auto voice = testfx::makeSungVoice(44100, GetParam());
  auto analysis = dsp::analyzeStem("vocals", toAnalysisRate(voice.samples, 44100), dsp::kAnalysisRateHz);
  ASSERT_TRUE(analysis.ok()) << analysis.error().message;
  const auto& found = analysis->notes;
  int matched = 0;
  // The break lets each true note count at most once, however many detected notes lie close to it.
  for (const auto& truth : voice.notes) {
    for (const auto& n : found) {
      // A match means at most 50 ms in onset and 50 cents, half a semitone, in pitch.
      if (std::abs(n.startSec - truth.startSec) <= 0.05 && std::abs(n.midi - truth.midi) * 100.0 <= 50.0) {
        ++matched;
        break;
      }
    }
  }
  // Multiplying both sides keeps the 90 % rule in integers: of 10 true notes at least 9 must be
  // matched.
  EXPECT_GE(matched * 10, static_cast<int>(voice.notes.size()) * 9)
      << "matched " << matched << " of " << voice.notes.size();
  // The match count alone would reward reporting notes everywhere, so at most one extra is
  // allowed.
  EXPECT_LE(found.size(), voice.notes.size() + 1) << "spurious notes";
  for (const auto& n : found) {
    EXPECT_FALSE(n.isDrumHit);
    EXPECT_LT(n.startSec, n.endSec);
    EXPECT_GT(n.amplitude, 0.0);
    EXPECT_LE(n.amplitude, 1.0);
  }
  // About 10 envelope values per second of audio.
  EXPECT_NEAR(static_cast<double>(analysis->rmsEnvelope.size()), voice.samples.size() / 44100.0 * 10.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(VibratoDepths, SungMelody, ::testing::Values(0.0, 35.0, 60.0));

TEST(DrumHits, FoundAtEveryOnsetOfThePattern) {
  const auto drums = testfx::makeDrumPattern(4.0);
  auto analysis = dsp::analyzeStem("drums", toAnalysisRate(drums.samples, 44100), dsp::kAnalysisRateHz);
  ASSERT_TRUE(analysis.ok()) << analysis.error().message;
  const auto& hits = analysis->notes;
  for (double truth : drums.onsetSec) {
    bool found = false;
    // Each true onset needs some hit within 30 ms, whatever drum it is named as; the names are
    // judged separately below.
    for (const auto& h : hits) found = found || std::abs(h.startSec - truth) <= 0.03;
    EXPECT_TRUE(found) << "no hit near " << truth;
  }
  EXPECT_LE(hits.size(), drums.onsetSec.size() + 1) << "spurious hits";
  // Hits are named by the band that carries them (General MIDI: 36 kick, 38 snare, 42 hi-hat).
  int kicksNamedKick = 0;
  for (double k : drums.kickSec)
    for (const auto& h : hits)
      if (std::abs(h.startSec - k) <= 0.03 && h.midi == 36) ++kicksNamedKick;
  // Naming is held to 80 %, looser than detection, which has to find each onset. With 8 kicks, 7
  // must be named, since 6 * 10 is below 64.
  EXPECT_GE(kicksNamedKick * 10, static_cast<int>(drums.kickSec.size()) * 8);
  int snaresNamedSnare = 0;
  for (double t : drums.snareSec)
    for (const auto& h : hits)
      if (std::abs(h.startSec - t) <= 0.03 && h.midi == 38) ++snaresNamedSnare;
  EXPECT_GE(snaresNamedSnare * 10, static_cast<int>(drums.snareSec.size()) * 8);
  for (const auto& h : hits) {
    EXPECT_TRUE(h.isDrumHit);
    // Drum hits share the note type with pitched notes, so they too need an end after their start.
    EXPECT_GT(h.endSec, h.startSec);
  }
}

TEST(DrumHits, SilenceHasNone) {
  // One second of zeros. A threshold that scales with the signal's own level would be zero here as
  // well and must still let nothing through.
  const std::vector<float> silence(dsp::kAnalysisRateHz, 0.0f);
  EXPECT_TRUE(dsp::detectOnsets(silence, dsp::kAnalysisRateHz, {}).empty());
}

TEST(StemAnalysis, UnknownStemIsAnError) {
  // An unknown name gives an error and not an empty analysis, so a caller can tell it from a stem
  // without notes.
  EXPECT_FALSE(dsp::analyzeStem("kazoo", std::vector<float>(100, 0.0f), dsp::kAnalysisRateHz).ok());
}
