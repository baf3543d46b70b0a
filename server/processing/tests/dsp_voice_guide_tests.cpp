// The voice's fundamental followed through spectra built by hand: a voice's
// many partials against a bass line's few loud ones, octave traps and silence.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dsp/pitch_tracker.h"
#include "dsp/stem_analysis.h"
#include "dsp/voice_pitch_guide.h"

using namespace tonvik;

namespace {

constexpr std::size_t kBins = 1025;
constexpr double kBinHz = 44100.0 / 2048.0;
constexpr double kFramesPerSec = 44100.0 / 512.0;

// Adds a partial as a Hann window's main lobe would show it.
void addPartial(std::vector<float>& mag, double hz, double amplitude) {
  const double at = hz / kBinHz;
  for (int k = static_cast<int>(at) - 2; k <= static_cast<int>(at) + 3; ++k) {
    if (k < 0 || k >= static_cast<int>(kBins)) continue;
    const double d = std::abs(k - at);
    if (d < 2.0)
      mag[static_cast<std::size_t>(k)] += static_cast<float>(amplitude * 0.5 * (1.0 + std::cos(M_PI * d / 2.0)));
  }
}

struct Source {
  double f0Hz;
  double level;
  std::vector<double> partials;  // relative amplitude of harmonics 1, 2, ...
};

std::vector<double> voicePartials(int count, int formantHarmonic = 0) {
  std::vector<double> out;
  for (int h = 1; h <= count; ++h) out.push_back((h == formantHarmonic ? 4.0 : 1.0) / h);
  return out;
}

// A sung vowel: the source falling 6 dB an octave, shaped by a first and a second formant ("ah": 700 and 1200 Hz).
std::vector<double> vowelPartials(double f0Hz, int count) {
  auto resonance = [](double f, double centreHz, double widthHz) {
    const double x = (f - centreHz) / widthHz;
    return 1.0 / (1.0 + x * x);
  };
  std::vector<double> out;
  for (int h = 1; h <= count; ++h) {
    const double f = h * f0Hz;
    out.push_back((0.3 + 3.0 * resonance(f, 700.0, 120.0) + 2.0 * resonance(f, 1200.0, 150.0)) / h);
  }
  return out;
}

std::vector<float> spectrum(const std::vector<Source>& sources) {
  std::vector<float> mag(kBins, 1e-5f);
  for (const auto& s : sources)
    for (std::size_t h = 0; h < s.partials.size(); ++h)
      addPartial(mag, s.f0Hz * static_cast<double>(h + 1), s.level * s.partials[h]);
  return mag;
}

double centsBetween(double a, double b) { return 1200.0 * std::log2(a / b); }

struct GuideCase {
  std::string what;
  std::vector<Source> sources;
  double expectedHz;  // 0: unvoiced
};

}  // namespace

TEST(VoicePitchGuide, FollowsTheVoiceNotTheBassNorAnOctave) {
  // The bass as loud against the voice as in a pop mix: its fundamental three times the voice's.
  const std::vector<Source> bass65{{65.4, 3.0, {1.0, 0.4, 0.2}}};
  const std::vector<GuideCase> cases{
      {"low male voice over a louder bass", {{110.0, 1.0, voicePartials(30)}, {55.0, 3.0, {1.0, 0.4, 0.2}}}, 110.0},
      {"baritone's A2, a vowel, with the bass a fourth under",
       {{110.0, 1.0, vowelPartials(110.0, 40)}, {82.4, 3.0, {1.0, 0.4, 0.2}}},
       110.0},
      {"voice with its second partial the loudest", {{196.0, 1.0, voicePartials(20, 2)}}, 196.0},
      {"high voice", {{660.0, 1.0, voicePartials(7)}, bass65[0]}, 660.0},
      {"bass line alone", bass65, 0.0},
      {"silence", {}, 0.0},
  };
  for (const auto& c : cases) {
    dsp::VoicePitchGuide guide(kBins, kBinHz, kFramesPerSec);
    const auto mag = spectrum(c.sources);
    const int frames = 80;
    // A second of the louder band before: the loudness gate compares with what came earlier.
    for (int i = 0; i < frames; ++i) guide.push(mag.data());
    const double decided = guide.decided(frames - 1 - 12);
    if (c.expectedHz == 0.0) {
      EXPECT_EQ(decided, 0.0) << c.what;
    } else {
      ASSERT_GT(decided, 0.0) << c.what;
      EXPECT_LT(std::abs(centsBetween(decided, c.expectedHz)), 30.0) << c.what << ": " << decided << " Hz";
    }
  }
}

TEST(VoicePitchGuide, AVoiceFadedFarUnderItsPhrasesIsUnvoiced) {
  dsp::VoicePitchGuide guide(kBins, kBinHz, kFramesPerSec);
  const auto sung = spectrum({{220.0, 1.0, voicePartials(20)}});
  const auto faint = spectrum({{220.0, 0.005, voicePartials(20)}});  // -46 dB: what a separation leaves of it
  for (int i = 0; i < 40; ++i) guide.push(sung.data());
  EXPECT_LT(std::abs(centsBetween(guide.decided(guide.pushed() - 13), 220.0)), 30.0);
  for (int i = 0; i < 40; ++i) guide.push(faint.data());
  EXPECT_EQ(guide.decided(guide.pushed() - 13), 0.0);
  // Only the last lagFrames frames can still be asked for; the rest are settled and gone.
  EXPECT_EQ(guide.decided(guide.pushed() - 60), 0.0);
  EXPECT_EQ(guide.decided(guide.pushed()), 0.0);
}

TEST(VoicePitchGuide, CombCoversThePartialsAndNothingBelowTheFundamental) {
  std::vector<float> comb;
  dsp::VoicePitchGuide::combWeights(110.0, kBinHz, kBins, comb);
  ASSERT_EQ(comb.size(), kBins);
  for (int h = 1; h <= 20; ++h) EXPECT_EQ(comb[static_cast<std::size_t>(std::lround(h * 110.0 / kBinHz))], 1.0f) << h;
  EXPECT_EQ(comb[static_cast<std::size_t>(55.0 / kBinHz)], 0.0f);                // a bass an octave under
  EXPECT_LT(comb[static_cast<std::size_t>(std::lround(165.0 / kBinHz))], 0.1f);  // half-way to the second partial
  dsp::VoicePitchGuide::combWeights(0.0, kBinHz, kBins, comb);
  for (float w : comb) ASSERT_EQ(w, 0.0f);
}

namespace {

// A voice track of constant fundamental, 100 frames a second, for `seconds`.
dsp::VoiceTrack steadyVoice(double f0Hz, double seconds) {
  dsp::VoiceTrack voice;
  voice.framesPerSec = 100.0;
  voice.f0Hz.assign(static_cast<std::size_t>(seconds * 100.0), static_cast<float>(f0Hz));
  return voice;
}

}  // namespace

TEST(VoiceTrackCheck, AFrameReadAtAPartialOfTheVoiceComesDownToItsFundamental) {
  const double f0Midi = 45.0;  // A2, where a bass guitar plays too
  struct Case {
    const char* what;
    double readMidi;
    double expectedMidi;
  };
  const Case cases[] = {
      {"the fundamental stays", 45.1, 45.1},
      {"the octave comes down", 57.2, 45.2},
      {"the twelfth comes down", 45.0 + 12.0 * std::log2(3.0) - 0.3, 45.0 - 0.3},
      {"the double octave comes down", 68.6, 44.6},
      {"a fifth above is another note, kept", 52.0, 52.0},
      {"half-way to the octave is kept", 51.0, 51.0},
      {"below the voice is kept", 33.0, 33.0},
  };
  const auto voice = steadyVoice(dsp::midiToHz(f0Midi), 1.0);
  for (const auto& c : cases) {
    std::vector<dsp::PitchFrame> frames(1);
    frames[0].timeSec = 0.5;
    frames[0].voiced = true;
    frames[0].midi = c.readMidi;
    dsp::correctPartialsByVoice(frames, voice);
    EXPECT_NEAR(frames[0].midi, c.expectedMidi, 1e-9) << c.what;
  }
}

TEST(VoiceTrackCheck, WhereTheVoiceIsSilentOrOutsideItsTrackNothingMoves) {
  auto voice = steadyVoice(110.0, 1.0);
  std::fill(voice.f0Hz.begin() + 40, voice.f0Hz.begin() + 60, 0.0f);
  std::vector<dsp::PitchFrame> frames(3);
  for (auto& f : frames) {
    f.voiced = true;
    f.midi = 57.0;  // A3, the octave of the track's A2
  }
  frames[0].timeSec = 0.5;   // the voice is silent here
  frames[1].timeSec = 1.5;   // past the track's end
  frames[2].timeSec = -0.1;  // before its start
  EXPECT_EQ(dsp::correctPartialsByVoice(frames, voice), 0u);
  for (const auto& f : frames) EXPECT_EQ(f.midi, 57.0);
}

TEST(NoteConfidence, CountsTheHeldPartHeardAtTheNotesPitch) {
  const double hopSec = 0.01;
  // A 1-second note at MIDI 60 from 0.5 s; its held part runs from 0.57 to 1.46 s.
  struct Case {
    const char* what;
    double pitchAfterHalfway;  // the frames' pitch from 1.0 s on
    double voicedProbability;
    bool voicedAfterHalfway;
    double low, high;
  };
  const Case cases[] = {
      {"heard throughout", 60.2, 1.0, true, 0.99, 1.0},
      {"weakly heard", 60.2, 0.4, true, 0.39, 0.41},
      {"an octave up from half-way", 72.0, 1.0, true, 0.45, 0.55},
      {"silent from half-way", 60.0, 1.0, false, 0.45, 0.55},
  };
  for (const auto& c : cases) {
    std::vector<dsp::PitchFrame> frames(200);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto& f = frames[i];
      f.timeSec = static_cast<double>(i) * hopSec;
      const bool late = f.timeSec >= 1.0;
      f.voiced = !late || c.voicedAfterHalfway;
      f.midi = late ? c.pitchAfterHalfway : 59.9;
      f.voicedProbability = c.voicedProbability;
    }
    const double confidence = dsp::notePitchConfidence(frames, hopSec, 0.5, 1.5, 60.0);
    EXPECT_GE(confidence, c.low) << c.what;
    EXPECT_LE(confidence, c.high) << c.what;
  }
  // A note too short to have a held part was not heard at all.
  std::vector<dsp::PitchFrame> few(10);
  EXPECT_EQ(dsp::notePitchConfidence(few, hopSec, 0.0, 0.005, 60.0), 0.0);
}
