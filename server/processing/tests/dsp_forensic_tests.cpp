#include "common/festival_song.h"
// The AI-vocal detector's features on sung takes whose making is known: the
// same melody hard-quantised to semitones with instant moves, and sung with
// vibrato, drift, jitter and glides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "common/synth_voice.h"
#include "dsp/ai_vocal_detector.h"
#include "dsp/audio_io.h"
#include "dsp/stem_analysis.h"

using namespace tonvik;

namespace {

using Melody = std::vector<testfx::TruthNote>;

const std::vector<Melody>& melodies() {
  static const std::vector<Melody> all{
      testfx::melodyTruth(),
      {{0.30, 0.80, 57, false},
       {0.80, 1.30, 59, true},
       {1.30, 1.90, 60, true},
       {1.90, 2.40, 64, true},
       {2.60, 3.20, 62, false},
       {3.20, 3.70, 60, true},
       {3.70, 4.40, 59, true},
       {4.60, 5.30, 57, false}},
      {{0.25, 0.70, 65, false},
       {0.70, 1.20, 69, true},
       {1.20, 1.60, 67, true},
       {1.80, 2.50, 72, false},
       {2.50, 2.90, 70, true},
       {2.90, 3.60, 69, true},
       {3.60, 4.00, 65, true},
       {4.20, 5.00, 67, false}},
  };
  return all;
}

std::vector<float> take(const Melody& melody, bool quantised) {
  testfx::SungVoiceOptions options;
  options.melody = &melody;
  if (quantised) {
    options.vibratoCents = 0.0;
    options.glideSec = 0.0;
  } else {
    options.vibratoCents = 35.0;
    options.glideSec = 0.09;
    options.driftCents = 12.0;
    options.jitterCents = 5.0;
  }
  auto voice = testfx::makeSungVoice(dsp::kAnalysisRateHz, options);
  return voice.samples;
}

class DetectorMelodies : public ::testing::TestWithParam<int> {};

TEST_P(DetectorMelodies, QuantisedTakeScoresAboveTheSungOneWithEvidenceAtItsJumps) {
  const Melody& melody = melodies()[static_cast<std::size_t>(GetParam())];
  const auto machine = dsp::extractDetectorFeatures(take(melody, true), dsp::kAnalysisRateHz);
  const auto human = dsp::extractDetectorFeatures(take(melody, false), dsp::kAnalysisRateHz);
  const auto& weights = dsp::defaultDetectorWeights();
  const double machineScore = dsp::score(machine, weights);
  const double humanScore = dsp::score(human, weights);
  std::string figures;
  for (const char* name : dsp::kDetectorFeatureNames)
    figures += std::string(name) + " " + std::to_string(machine.values.at(name)) + " vs " +
               std::to_string(human.values.at(name)) + "; ";
  EXPECT_GT(machineScore, humanScore + 30.0) << figures;
  EXPECT_GT(machineScore, 50.0);
  EXPECT_LT(humanScore, 50.0);

  std::vector<double> jumps;
  for (std::size_t i = 1; i < melody.size(); ++i)
    if (melody[i].legato) jumps.push_back(melody[i].startSec);
  ASSERT_FALSE(jumps.empty());
  auto nearestJump = [&](double t) {
    double best = 1e9;
    for (double j : jumps) best = std::min(best, std::abs(j - t));
    return best;
  };
  std::vector<double> slewEvents;
  for (const auto& e : machine.evidence) {
    EXPECT_GE(e.timeSec, 0.0);
    EXPECT_FALSE(e.detail.empty());
    if (e.metricKey == "pitch_slew") {
      slewEvents.push_back(e.timeSec);
      EXPECT_LT(nearestJump(e.timeSec), 0.25) << "a slew event at " << e.timeSec << " s is at no jump";
    }
  }
  for (double j : jumps) {
    const bool flagged =
        std::any_of(slewEvents.begin(), slewEvents.end(), [&](double t) { return std::abs(t - j) < 0.25; });
    EXPECT_TRUE(flagged) << "the jump at " << j << " s was not flagged";
  }
  // The sung take's glides are not flagged as jumps.
  for (const auto& e : human.evidence) EXPECT_NE(e.metricKey, "pitch_slew") << e.timeSec << " " << e.detail;
}

INSTANTIATE_TEST_SUITE_P(ThreeMelodies, DetectorMelodies, ::testing::Values(0, 1, 2));

TEST(Detector, SilenceAndUnpitchedStemsGiveNoEvidenceAndAnEvenScore) {
  const std::vector<float> silence(dsp::kAnalysisRateHz * 2, 0.0f);
  for (const char* stem : {"vocals", "kick"}) {
    const auto features = dsp::extractDetectorFeatures(silence, dsp::kAnalysisRateHz, stem);
    EXPECT_TRUE(features.evidence.empty()) << stem;
    EXPECT_NEAR(dsp::score(features, dsp::defaultDetectorWeights()), 50.0, 1e-9) << stem;
  }
}

TEST(Detector, ScoreFollowsTheWeights) {
  dsp::DetectorFeatures features;
  for (const char* name : dsp::kDetectorFeatureNames) features.values[name] = 0.5;
  features.values["grid_lock"] = 1.0;
  EXPECT_NEAR(dsp::score(features, {}), 50.0, 1e-9);
  EXPECT_NEAR(dsp::score(features, {{"grid_lock", 2.0}}), 100.0 / (1.0 + std::exp(-1.0)), 1e-9);
  EXPECT_NEAR(dsp::score(features, {{"grid_lock", 2.0}, {"bias", -1.0}}), 50.0, 1e-9);
}

// A low sung tone (D3, vibrato) whose odd partials vanish for a moment: for that long the wave repeats at the
// octave, and a pitch tracker reads the note an octave up in one frame and back in the next.
std::vector<float> toneWithOctaveMisreads(const std::vector<std::pair<double, double>>& evenOnlySpans) {
  const int rate = dsp::kAnalysisRateHz;
  const double seconds = 3.2, f0Hz = 146.8;
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  double phase = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double hz = f0Hz * std::pow(2.0, 35.0 / 1200.0 * std::sin(2.0 * M_PI * 5.5 * t));
    phase += 2.0 * M_PI * hz / rate;
    const bool evenOnly = std::any_of(evenOnlySpans.begin(), evenOnlySpans.end(),
                                      [&](const auto& span) { return t >= span.first && t < span.second; });
    double v = 0.0;
    for (int h = 1; h <= 12; ++h)
      if (!evenOnly || h % 2 == 0) v += std::sin(h * phase) / h;
    const double fade = std::min({1.0, t / 0.05, (seconds - t) / 0.05});
    out[i] = static_cast<float>(0.25 * fade * v);
  }
  return out;
}

TEST(Detector, AnOctaveTheTrackerReadsInAnInstantIsNoMachineEvidence) {
  // A tracker's octave error is the fastest "move" there is; counted, it made an in-tune voice's report list
  // "12.0 semitones in 6 ms" transitions as a machine's. A voice never moves by exactly an octave or a twelfth
  // in an instant, and a machine's jumps between notes are of every interval: such moves are not counted.
  const auto features =
      dsp::extractDetectorFeatures(toneWithOctaveMisreads({{0.9, 1.3}, {2.0, 2.35}}), dsp::kAnalysisRateHz, "vocals");
  ASSERT_GE(features.noteCount, 1u);
  for (const auto& e : features.evidence) EXPECT_NE(e.metricKey, "pitch_slew") << e.timeSec << " " << e.detail;
  EXPECT_LE(features.values.at("pitch_slew"), 0.5);
}

TEST(Detector, ADiphoneSynthesiserIsAMachineVoice) {
  // Festival's singing mode holds each note flat to a few cents and glides into the next in a straight line; its
  // glides and the glitches at its diphone joins made the held pitch look as unsteady as a voice's, and its takes
  // scored 28 % (kal) and 33 % (ked) on average, "probably a human performance".
  struct Figures {
    double sum = 0.0;
    int count = 0, machine = 0;
  };
  Figures all;
  for (const char* voice : {testfx::kFestivalKal, testfx::kFestivalKed}) {
    Figures figures;
    for (const auto& song : testfx::festivalSongs()) {
      const auto render = testfx::renderFestivalSong(song, testfx::festivalCacheDir(), voice);
      ASSERT_FALSE(render.wavPath.empty()) << render.error;
      auto audio = dsp::decodeAudioFile(render.wavPath, {}, dsp::kAnalysisRateHz);
      ASSERT_TRUE(audio.ok());
      const double score = dsp::score(dsp::extractDetectorFeatures(audio->channels[0], dsp::kAnalysisRateHz),
                                      dsp::defaultDetectorWeights());
      for (Figures* f : {&figures, &all}) {
        f->sum += score;
        ++f->count;
        f->machine += score > 50.0;
      }
    }
    std::printf("%s: mean %.1f %%, %d of %d takes on the machine side\n", voice, figures.sum / figures.count,
                figures.machine, figures.count);
    EXPECT_GT(figures.sum / figures.count, 50.0) << voice;
  }
  EXPECT_GE(3 * all.machine, 2 * all.count);
  // The sung takes stay where they were.
  for (const auto& melody : melodies())
    EXPECT_LT(dsp::score(dsp::extractDetectorFeatures(take(melody, false), dsp::kAnalysisRateHz),
                         dsp::defaultDetectorWeights()),
              10.0);
}

}  // namespace
