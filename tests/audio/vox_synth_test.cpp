// The note synthesizer, judged by what comes out: frequencies and envelopes
// are measured on the rendered samples, the WAV is read back by libsndfile.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <QTemporaryFile>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/vox_synth.h"
#include "models/note_record.h"

using namespace tonvik;

namespace {

constexpr int kRate = synth::kSampleRate;

// A sine crosses zero upwards once per period and has a smooth envelope, which suits both
// measuring helpers below. Everything not named here keeps its default.
SynthSettings sineSettings(bool useXrayContour = true) {
  return SynthSettings{}.copyWith({.waveform = Waveform::sine, .useXrayContour = useXrayContour});
}

// A note from `startSec` to `endSec` carrying the extra keys of `fields` (a JSON object text).
Json note(double startSec, double endSec, const char* fields = "{}") {
  Json n = Json::parse(fields);
  // The times are set after parsing, so they replace any that `fields` carries.
  n[note_keys::kStartTime] = startSec;
  n[note_keys::kEndTime] = endSec;
  return n;
}

long long sampleAt(double sec) { return std::llround(sec * kRate); }

// Frequency from the upward zero crossings between two times, each crossing
// placed between its samples, so a fraction of a hertz is told apart.
double measuredHz(const std::vector<float>& s, double fromSec, double toSec) {
  // The window must lie inside the buffer, because this loop does not clip it to the sample count
  // as envelopeAt does.
  double first = -1.0, last = -1.0;
  int crossings = 0;
  for (long long i = sampleAt(fromSec); i + 1 < sampleAt(toSec); ++i) {
    const double a = s[i], b = s[i + 1];
    // Strict on one side only, so a sample of exactly zero counts as one crossing and a - b is
    // never zero.
    if (a < 0.0 && b >= 0.0) {
      // With a = -0.25 and b = 0.75 the crossing lies 0.25 of a sample after i.
      const double at = static_cast<double>(i) + a / (a - b);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  // Silence gives 0 Hz, which fails the pitch comparisons instead of dividing by zero.
  if (crossings < 2) return 0.0;
  // N crossings enclose N - 1 periods: 101 crossings spread over 10022.73 samples give 100 * 44100
  // / 10022.73 = 440 Hz.
  return (crossings - 1) * kRate / (last - first);
}

// The tone's amplitude around a time: the largest magnitude over a few periods.
double envelopeAt(const std::vector<float>& s, double sec, double windowSec = 0.005) {
  double peak = 0.0;
  // The window looks forward from `sec` and is clipped to the buffer. Entirely outside it the
  // result is 0, the same as for silence, so tests of silence need a buffer that reaches that far.
  const long long to = std::min<long long>(sampleAt(sec + windowSec), static_cast<long long>(s.size()));
  for (long long i = std::max(0LL, sampleAt(sec)); i < to; ++i) peak = std::max(peak, std::abs(double(s[i])));
  return peak;
}

double peakOf(const std::vector<float>& s) { return envelopeAt(s, 0.0, static_cast<double>(s.size()) / kRate); }

double hzOfMidi(double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); }

}  // namespace

struct PitchCase {
  const char* why;
  const char* fields;
  bool useXrayContour;
  double expectedHz;
};
// GoogleTest finds this by argument-dependent lookup and prints the reason in place of the
// struct's raw bytes.
void PrintTo(const PitchCase& c, std::ostream* os) { *os << c.why; }

class RenderedPitch : public ::testing::TestWithParam<PitchCase> {};

TEST_P(RenderedPitch, SustainedToneHasTheNotesFrequency) {
  const PitchCase& c = GetParam();
  // The extra 0.2 s leaves room after the note, and measuring from 0.2 to 0.9 s keeps clear of its
  // start and end.
  const auto samples = renderNotes(Json::array({note(0.0, 1.0, c.fields)}), sineSettings(c.useXrayContour), 1.2);
  EXPECT_NEAR(measuredHz(samples, 0.2, 0.9), c.expectedHz, 0.05) << c.why;
}

// Where actual_midi and display_midi compete they lie far apart, so playing the wrong one misses
// by much more than the 0.05 Hz allowed. In the vibrato_scale case the base is display_midi 69,
// the contour adds nothing and 100 cents make it 70, or 466.1638 Hz; starting from actual_midi 60
// would give about 277 Hz.
INSTANTIATE_TEST_SUITE_P(
    Notes, RenderedPitch,
    ::testing::Values(
        PitchCase{"A4", R"({"actual_midi":69})", true, 440.0},
        PitchCase{"a hundred cents up", R"({"actual_midi":69,"cents_shift":100})", true, 466.1638},
        PitchCase{"no pitch at all sits at 60", R"({})", true, hzOfMidi(60)},
        PitchCase{"semitone_shift is not played", R"({"actual_midi":69,"semitone_shift":12})", true, 440.0},
        PitchCase{"contour off: actual_midi, not display_midi",
                  R"({"actual_midi":69,"display_midi":57,"contour":[0,0]})", false, 440.0},
        PitchCase{"no contour: actual_midi, not display_midi", R"({"actual_midi":69,"display_midi":57})", true, 440.0},
        PitchCase{"empty contour: actual_midi", R"({"actual_midi":69,"display_midi":57,"contour":[]})", true, 440.0},
        PitchCase{"a contour bends display_midi", R"({"actual_midi":69,"display_midi":57,"contour":[0,0]})", true,
                  220.0},
        PitchCase{"vibrato_scale 0 flattens the contour, cents still apply",
                  R"({"actual_midi":60,"display_midi":69,"contour":[300,-300],"vibrato_scale":0,"cents_shift":100})",
                  true, 466.1638},
        PitchCase{"only display_midi: it is the pitch either way", R"({"display_midi":69})", false, 440.0}));

class WaveformPitch : public ::testing::TestWithParam<Waveform> {};

TEST_P(WaveformPitch, EveryWaveformPlaysTheNotesFrequency) {
  const SynthSettings settings = SynthSettings{}.copyWith({.waveform = GetParam()});
  const auto samples = renderNotes(Json::array({note(0.0, 1.0, R"({"actual_midi":57})")}), settings, 1.0);
  // Each shape rises through zero once per period. A square's jump is placed midway between two
  // samples, at most half a sample off, which over some 150 periods changes the result by less
  // than 0.01 Hz.
  EXPECT_NEAR(measuredHz(samples, 0.2, 0.9), 220.0, 0.05) << waveformLabel(GetParam()).toStdString();
}

INSTANTIATE_TEST_SUITE_P(All, WaveformPitch,
                         ::testing::Values(Waveform::sine, Waveform::square, Waveform::triangle, Waveform::saw));

// Within a 0.1 s window the pitch moves 10 cents, about 2.5 Hz, so where the outermost crossings
// fall shifts the mean slightly. That is why the glide is allowed 0.3 Hz and the steady tone only
// 0.05.
TEST(VoxSynth, ContourGlidesOverTheNotesLength) {
  const Json n = note(0.0, 1.0, R"({"actual_midi":69,"contour":[0,100]})");
  const auto samples = renderNotes(Json::array({n}), sineSettings(), 1.0);
  // Halfway through each window the contour is 15 and 85 cents up.
  EXPECT_NEAR(measuredHz(samples, 0.1, 0.2), hzOfMidi(69.15), 0.3);
  EXPECT_NEAR(measuredHz(samples, 0.8, 0.9), hzOfMidi(69.85), 0.3);

  // The same note with the contour switched off must stay at its base pitch to the end.
  const auto flat = renderNotes(Json::array({n}), sineSettings(false), 1.0);
  EXPECT_NEAR(measuredHz(flat, 0.8, 0.9), 440.0, 0.05);
}

TEST(VoxSynth, ContourPointsAreSpreadEvenlyOverTheNote) {
  // Four stretches of a quarter second: up a semitone, held, down, held.
  const Json n = note(0.0, 1.0, R"({"actual_midi":69,"contour":[0,100,100,0,0]})");
  const auto samples = renderNotes(Json::array({n}), sineSettings(), 1.0);
  // The glide windows are centred on 0.125 s and 0.625 s, the middle of the rising and falling
  // stretches, where the contour stands at 50 cents. The windows for the held stretches stay 20 ms
  // inside their edges, so no glide leaks into the tighter tolerance.
  EXPECT_NEAR(measuredHz(samples, 0.1, 0.15), hzOfMidi(69.5), 0.3);
  EXPECT_NEAR(measuredHz(samples, 0.27, 0.48), hzOfMidi(70.0), 0.05);
  EXPECT_NEAR(measuredHz(samples, 0.6, 0.65), hzOfMidi(69.5), 0.3);
  EXPECT_NEAR(measuredHz(samples, 0.77, 0.98), 440.0, 0.05);
}

// `sample` counts from the note's own start, and `lengthSamples` is the length over which the
// contour is spread, so a sample beyond it lies in the release.
struct ContourCase {
  const char* why;
  const char* fields;
  long long sample;
  long long lengthSamples;
  double expectedMidi;
};
void PrintTo(const ContourCase& c, std::ostream* os) { *os << c.why; }

class ContourPitch : public ::testing::TestWithParam<ContourCase> {};

TEST_P(ContourPitch, PitchOfOneSample) {
  const ContourCase& c = GetParam();
  // Asking for the pitch directly avoids measuring audio, which allows a tolerance of 1e-9
  // semitones.
  EXPECT_NEAR(pitchForSample(c.sample, Json::parse(c.fields), c.lengthSamples, SynthSettings{}, true), c.expectedMidi,
              1e-9)
      << c.why;
}

// The contour position is sample / length * (points - 1), held at the last point. Sample 75 of 100
// over three points is position 1.5, halfway between 100 and -100 cents, hence 69.0. With
// vibrato_scale 0.5 the last point adds 50 cents and cents_shift its full 10, hence 69.6. A length
// of zero takes the last value, as there is nothing to divide by.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContourPitch,
    ::testing::Values(
        ContourCase{"start", R"({"actual_midi":69,"contour":[0,100]})", 0, 100, 69.0},
        ContourCase{"between points", R"({"actual_midi":69,"contour":[0,100]})", 25, 100, 69.25},
        ContourCase{"last point", R"({"actual_midi":69,"contour":[0,100]})", 100, 100, 70.0},
        ContourCase{"release tail holds the last value", R"({"actual_midi":69,"contour":[0,100]})", 180, 100, 70.0},
        ContourCase{"three points, second segment", R"({"actual_midi":69,"contour":[0,100,-100]})", 75, 100, 69.0},
        ContourCase{"one point throughout", R"({"actual_midi":69,"contour":[40]})", 70, 100, 69.4},
        ContourCase{"no sounding length: last value", R"({"actual_midi":69,"contour":[0,100]})", 5, 0, 70.0},
        ContourCase{"vibrato_scale scales the contour only",
                    R"({"actual_midi":69,"contour":[0,100],"vibrato_scale":0.5,"cents_shift":10})", 100, 100, 69.6},
        ContourCase{"display_midi is the base", R"({"actual_midi":60,"display_midi":64,"contour":[0,50]})", 50, 50,
                    64.5}));

TEST(VoxSynth, OscillatorShapes) {
  const double pi = std::numbers::pi;
  struct Case {
    Waveform w;
    double phase;
    double expected;
  };
  // The triangle starts at zero and peaks at a quarter turn like the sine, while the saw starts at
  // -1 and climbs through zero at half a turn: at 1.5 pi it is 2 * 0.75 - 1 = 0.5.
  for (const Case& c :
       {Case{Waveform::sine, pi / 2, 1.0}, Case{Waveform::sine, pi / 6, 0.5}, Case{Waveform::square, 0.1, 1.0},
        Case{Waveform::square, pi + 0.1, -1.0}, Case{Waveform::triangle, pi / 2, 1.0},
        Case{Waveform::triangle, pi / 4, 0.5}, Case{Waveform::triangle, 3 * pi / 2, -1.0},
        Case{Waveform::saw, 0.0, -1.0}, Case{Waveform::saw, pi, 0.0}, Case{Waveform::saw, 1.5 * pi, 0.5}}) {
    EXPECT_NEAR(oscillator(c.w, c.phase), c.expected, 1e-12) << waveformLabel(c.w).toStdString() << " at " << c.phase;
  }
}

TEST(VoxSynth, MutedAndDeletedNotesAreSilent) {
  const Json audible = note(0.0, 0.5, R"({"actual_midi":69})");
  const auto alone = renderNotes(Json::array({audible}), sineSettings(), 1.0);
  // Makes sure the reference is audible; otherwise the equality checks below could pass by
  // comparing silence with silence.
  ASSERT_GT(peakOf(alone), 0.1);
  for (const char* fields : {R"({"actual_midi":64,"isMuted":true})", R"({"actual_midi":64,"isDeleted":true})",
                             R"({"actual_midi":64,"isMuted":true,"isDeleted":false})"}) {
    // Overlaps the audible note from 0.2 to 0.5 s and outlasts it, so any contribution would show
    // both in the mix and after it. Either flag is enough: a false isDeleted does not cancel a
    // true isMuted.
    const Json silent = note(0.2, 0.8, fields);
    EXPECT_EQ(peakOf(renderNotes(Json::array({silent}), sineSettings(), 1.0)), 0.0) << fields;
    EXPECT_EQ(renderNotes(Json::array({audible, silent}), sineSettings(), 1.0), alone) << fields;
  }
  // The flags' values count, not their presence. The note has no pitch either, so it sounds at the
  // fallback of 60.
  const Json unmuted = note(0.0, 0.5, R"({"isMuted":false,"isDeleted":false})");
  EXPECT_GT(peakOf(renderNotes(Json::array({unmuted}), sineSettings(), 1.0)), 0.1);
}

TEST(VoxSynth, OverlappingNotesAddEachStartingFresh) {
  const Json a = note(0.1, 0.6, R"({"actual_midi":69})");
  // Starts while the first note sounds and bends, so a phase, envelope or contour position shared
  // between notes would make the mix differ from the sum.
  const Json b = note(0.3, 0.9, R"({"actual_midi":64,"contour":[0,80,-20]})");
  const auto onlyA = renderNotes(Json::array({a}), sineSettings(), 1.2);
  const auto onlyB = renderNotes(Json::array({b}), sineSettings(), 1.2);
  const auto both = renderNotes(Json::array({a, b}), sineSettings(), 1.2);
  ASSERT_EQ(both.size(), onlyA.size());
  double worst = 0.0;
  // Compared sample by sample; the 1e-6 only leaves room for float rounding in the additions.
  for (size_t i = 0; i < both.size(); ++i) worst = std::max(worst, std::abs(double(both[i]) - onlyA[i] - onlyB[i]));
  EXPECT_LT(worst, 1e-6);
}

TEST(VoxSynth, OneNoteKeepsItsGainAndManyAreScaledToFullScale) {
  // Square at full sustain with no attack: the loudest a single note gets.
  const SynthSettings loud = SynthSettings{}.copyWith(
      {.waveform = Waveform::square, .adsr = ADSR{.attack = 0.0, .decay = 0.0, .sustain = 1.0, .release = 0.1}});
  const Json one = Json::array({note(0.0, 0.5, R"({"actual_midi":45})")});
  auto single = renderNotes(one, loud, 1.0);
  const double singlePeak = peakOf(single);
  EXPECT_LE(singlePeak, 0.25);
  EXPECT_GT(singlePeak, 0.2);
  // The copy shows that preventClipping leaves a buffer already within full scale exactly as it
  // was, rather than raising a quiet note.
  const auto before = single;
  preventClipping(single);
  EXPECT_EQ(single, before);

  Json many = Json::array();
  // Identical notes start in the same phase, so their peaks add up: twelve at 0.2 to 0.25 each
  // reach between 2.4 and 3, well over full scale.
  for (int k = 0; k < 12; ++k) many.push_back(note(0.0, 0.5, R"({"actual_midi":45})"));
  auto chord = renderNotes(many, loud, 1.0);
  ASSERT_GT(peakOf(chord), 1.0);
  preventClipping(chord);
  EXPECT_EQ(peakOf(chord), 1.0);

  const QByteArray wav = renderNotesToWavBytes(many, loud, 1.0);
  int loudest = 0;
  // Samples start after the 44-byte header, low byte first. The cast to qint16 restores the sign
  // before the magnitude is taken.
  for (qsizetype i = 44; i + 1 < wav.size(); i += 2) {
    loudest = std::max(loudest, std::abs(int(qint16(quint8(wav[i]) | (quint8(wav[i + 1]) << 8)))));
  }
  // Tells scaling from mere clamping: an unscaled square would have its negative half clamped to
  // -32768, and the loudest magnitude would be 32768. Scaled to a peak of 1.0 it is 32767.
  EXPECT_EQ(loudest, 32767);
}

TEST(VoxSynth, ZeroSustainIsSilentAfterDecayAndThroughRelease) {
  const SynthSettings settings =
      sineSettings().copyWith({.adsr = ADSR{.attack = 0.01, .decay = 0.05, .sustain = 0.0, .release = 0.2}});
  const auto samples = renderNotes(Json::array({note(0.0, 0.5, R"({"actual_midi":69})")}), settings, 1.0);
  EXPECT_GT(envelopeAt(samples, 0.01), 0.1);
  // Attack and decay end at 0.06 s, so this begins 1 ms later and runs to the end of the buffer,
  // through the release from 0.5 to 0.7 s. The samples must be exactly zero, not just quiet.
  const auto afterDecay = samples.begin() + sampleAt(0.061);
  EXPECT_TRUE(std::all_of(afterDecay, samples.end(), [](float x) { return x == 0.0f; }));
}

TEST(VoxSynth, AttackRisesOverItsTime) {
  for (double attackSec : {0.05, 0.2}) {
    const SynthSettings settings =
        sineSettings().copyWith({.adsr = ADSR{.attack = attackSec, .decay = 0.0, .sustain = 1.0, .release = 0.1}});
    // MIDI 81 is 880 Hz, so even the 2 ms windows used below span more than a full period and
    // always contain a peak of the tone.
    const auto samples = renderNotes(Json::array({note(0.0, 0.6, R"({"actual_midi":81})")}), settings, 0.8);
    const double plateau = envelopeAt(samples, 0.4);
    // Stays negative if the level is never reached, which then fails the comparison with the
    // attack time.
    double reached = -1.0;
    for (double t = 0.0; t < 0.4 && reached < 0; t += 0.001) {
      if (envelopeAt(samples, t, 0.002) >= 0.98 * plateau) reached = t;
    }
    // A straight rise reaches 98 percent slightly before its end, and the window looks 2 ms ahead,
    // so the time found comes out early: about 0.194 s for a 0.2 s attack. The tolerance grows
    // with the attack for that reason, 6.5 ms at 0.05 s and 11 ms at 0.2 s.
    EXPECT_NEAR(reached, attackSec, 0.005 + 0.03 * attackSec) << attackSec;
    // Halfway through, the tone must still be clearly below its plateau, so a sudden jump at the
    // end of the attack passes here but an early one does not.
    EXPECT_LT(envelopeAt(samples, attackSec / 2, 0.002), 0.6 * plateau) << attackSec;
  }
}

TEST(VoxSynth, ReleaseFadesOverItsTimeAfterTheNote) {
  for (double releaseSec : {0.1, 0.3}) {
    const SynthSettings settings =
        sineSettings().copyWith({.adsr = ADSR{.attack = 0.01, .decay = 0.05, .sustain = 0.8, .release = releaseSec}});
    const auto samples = renderNotes(Json::array({note(0.0, 0.5, R"({"actual_midi":81})")}), settings, 1.0);
    const double sustained = envelopeAt(samples, 0.45);
    // A straight fade stands at half the sustained level here; the bounds of 0.3 and 0.6 allow for
    // the wave's position and the window looking ahead, but not for a tone that holds or stops at
    // once.
    const double halfway = envelopeAt(samples, 0.5 + releaseSec / 2);
    EXPECT_GT(halfway, 0.3 * sustained) << releaseSec;
    EXPECT_LT(halfway, 0.6 * sustained) << releaseSec;
    const auto lastSound = std::find_if(samples.rbegin(), samples.rend(), [](float x) { return x != 0.0f; });
    // Searching from the back, the distance from rend() is the index of the last non-zero sample
    // plus one, that is the length up to and including it.
    const double endSec = static_cast<double>(samples.rend() - lastSound) / kRate;
    EXPECT_NEAR(endSec, 0.5 + releaseSec, 0.001) << releaseSec;
  }
}

TEST(VoxSynth, ANoteShorterThanAttackAndDecayStillPlaysThemBeforeItsRelease) {
  const SynthSettings settings =
      sineSettings().copyWith({.adsr = ADSR{.attack = 0.05, .decay = 0.1, .sustain = 0.5, .release = 0.1}});
  const auto shortNote = renderNotes(Json::array({note(0.0, 0.02, R"({"actual_midi":69})")}), settings, 0.5);
  const auto longNote = renderNotes(Json::array({note(0.0, 1.0, R"({"actual_midi":69})")}), settings, 0.5);
  // Up to the end of its release (0.02 + 0.1 s) the short note is the long one's beginning.
  const long long endSample = sampleAt(0.12);
  EXPECT_TRUE(std::equal(shortNote.begin(), shortNote.begin() + endSample, longNote.begin()));
  // The attack ends at 0.05 s and the decay would run to 0.15 s, so the short note is cut in the
  // middle of its decay. It is still loud 10 ms before that and exactly silent after it, with no
  // fade in between.
  EXPECT_GT(envelopeAt(shortNote, 0.11), 0.1);
  EXPECT_EQ(envelopeAt(shortNote, 0.12, 0.3), 0.0);
}

TEST(VoxSynth, TimeRatioStretchesTheNote) {
  const auto samples =
      renderNotes(Json::array({note(0.0, 0.4, R"({"actual_midi":69,"time_ratio":1.5})")}), sineSettings(), 1.0);
  const auto lastSound = std::find_if(samples.rbegin(), samples.rend(), [](float x) { return x != 0.0f; });
  // 0.4 s stretched by 1.5 is 0.6 s. The release is added at its own length, not stretched.
  EXPECT_NEAR(static_cast<double>(samples.rend() - lastSound) / kRate, 0.6 + ADSR{}.release, 0.001);
}

TEST(VoxSynth, BufferLengthFollowsTheDuration) {
  struct Case {
    double durationSec;
    size_t samples;
  };
  // The note lasts 5 s throughout, so only the duration decides the size. A fraction of a sample
  // rounds up: 1.00001 s is 44100.44 samples and gives 44101. Zero and negative durations give an
  // empty buffer.
  for (const Case& c : {Case{1.0, 44100}, Case{0.5, 22050}, Case{1.00001, 44101}, Case{0.0, 0}, Case{-2.0, 0}}) {
    EXPECT_EQ(renderNotes(Json::array({note(0.0, 5.0)}), SynthSettings{}, c.durationSec).size(), c.samples)
        << c.durationSec;
  }
}

TEST(VoxSynth, NotesOutsideTheBufferAreCut) {
  const SynthSettings settings = sineSettings();
  // Begun half a second before the buffer: it is already sustaining at the first sample.
  const auto early = renderNotes(Json::array({note(-0.5, 0.5, R"({"actual_midi":69})")}), settings, 1.0);
  ASSERT_EQ(early.size(), 44100u);
  // If the envelope restarted at the buffer's edge, the first millisecond would still be in the
  // attack and far below the level at 0.3 s.
  EXPECT_GT(envelopeAt(early, 0.001), 0.9 * envelopeAt(early, 0.3));
  EXPECT_NEAR(measuredHz(early, 0.01, 0.45), 440.0, 0.05);
  // The end is counted from the note's own times as well: the release follows 0.5 s, not half a
  // second later.
  EXPECT_EQ(envelopeAt(early, 0.5 + ADSR{}.release, 0.3), 0.0);

  const auto late = renderNotes(Json::array({note(0.9, 1.5, R"({"actual_midi":69})")}), settings, 1.0);
  ASSERT_EQ(late.size(), 44100u);
  EXPECT_EQ(envelopeAt(late, 0.0, 0.9), 0.0);
  EXPECT_GT(envelopeAt(late, 0.95), 0.1);

  // The second note starts at 1.0 s, exactly one sample past the last one in the buffer. The first
  // has ended long enough before zero for its release to be over too.
  for (const Json& outside : {note(-2.0, -1.5), note(1.0, 1.5), note(3.0, 4.0)}) {
    EXPECT_EQ(peakOf(renderNotes(Json::array({outside}), settings, 1.0)), 0.0) << outside.dump();
  }
}

struct PcmCase {
  float sample;
  qint16 expected;
};
void PrintTo(const PcmCase& c, std::ostream* os) { *os << c.sample; }

class Pcm16 : public ::testing::TestWithParam<PcmCase> {};

TEST_P(Pcm16, RoundsHalvesAwayFromZeroAndClamps) {
  const QByteArray bytes = floatToPCM16({GetParam().sample});
  ASSERT_EQ(bytes.size(), 2);
  // Rebuilds the value from its low and high byte, which also checks the byte order.
  EXPECT_EQ(qint16(quint8(bytes[0]) | (quint8(bytes[1]) << 8)), GetParam().expected) << GetParam().sample;
}

// The factor is 32767 on both sides, so -1.0 gives -32767; only samples beyond full scale reach
// -32768, as -1.5 does when -49150.5 is clamped.
INSTANTIATE_TEST_SUITE_P(Cases, Pcm16,
                         ::testing::Values(PcmCase{0.0f, 0}, PcmCase{0.5f, 16384},        // 16383.5
                                           PcmCase{-0.5f, -16384}, PcmCase{0.25f, 8192},  // 8191.75
                                           PcmCase{-0.25f, -8192}, PcmCase{1.0f, 32767}, PcmCase{-1.0f, -32767},
                                           PcmCase{1.5f, 32767}, PcmCase{-1.5f, -32768}));

TEST(VoxSynth, WavOfOneSecondReadsBackThroughLibsndfile) {
  const Json notes = Json::array({note(0.0, 0.4, R"({"actual_midi":69})"), note(0.3, 0.9, R"({"actual_midi":76})")});
  const SynthSettings settings;
  const QByteArray wav = renderNotesToWavBytes(notes, settings, 1.0);
  // The header takes 44 bytes and the 44100 mono frames two bytes each.
  ASSERT_EQ(wav.size(), 44 + 88200);
  EXPECT_EQ(wav.left(4), "RIFF");

  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  file.write(wav);
  // libsndfile opens the file by name through a handle of its own, so the bytes must have left
  // Qt's buffer first.
  file.flush();
  // sf_open expects a zeroed format when reading and fills in the fields checked below.
  SF_INFO info{};
  SNDFILE* sf = sf_open(file.fileName().toLocal8Bit().constData(), SFM_READ, &info);
  ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ASSERT_EQ(info.frames, 44100);
  std::vector<short> read(44100);
  EXPECT_EQ(sf_read_short(sf, read.data(), 44100), 44100);
  sf_close(sf);

  // Repeats the float steps behind the WAV, so the only difference left is rounding to whole
  // 16-bit steps, at most half a step per sample.
  std::vector<float> rendered = renderNotes(notes, settings, 1.0);
  preventClipping(rendered);
  ASSERT_GT(peakOf(rendered), 0.1);
  double worst = 0.0;
  for (size_t i = 0; i < rendered.size(); ++i) worst = std::max(worst, std::abs(read[i] - rendered[i] * 32767.0));
  EXPECT_LE(worst, 0.5);
}
