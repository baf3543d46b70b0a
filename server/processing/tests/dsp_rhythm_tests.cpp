// Where the bars begin: the first bar line of a band song, as the workstation asks for it (the separated drums,
// with the bass and the vocals as helpers), and of a drum part that starts before its first downbeat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/synth_voice.h"
#include "dsp/audio_io.h"
#include "dsp/rhythm.h"
#include "dsp/stem_analysis.h"
#include "support/sung_band.h"

using namespace tonvik;

namespace {

std::vector<float> analysisMono(const testfx::StereoAudio& audio) {
  std::vector<float> mono(audio.channels[0].size());
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * (audio.channels[0][i] + audio.channels[1][i]);
  auto converted = dsp::resampleMono(mono, audio.sampleRateHz, dsp::kAnalysisRateHz);
  EXPECT_TRUE(converted.ok());
  return converted.ok() ? converted.value() : std::vector<float>{};
}

}  // namespace

TEST(Rhythm, ABandSongsFirstBarLineIsItsFirstDownbeat) {
  // The drum part leans on the third beat as on the first (kick on 1, 3 and the "and" of 3), and the separated
  // drums carry some of the bass: the half bar was taken for the bar, and the bar lines fell on beat 3 (first
  // bar line 1.2 s instead of 0.2 s) in these songs, with the bass and vocals sent as helpers or without.
  struct Case {
    const char* song;
    const char* voice;
    bool helpers;
  };
  const Case cases[] = {{"repeats", testfx::kFestivalKal, true},
                        {"leaps", testfx::kFestivalKal, true},
                        {"hymn", testfx::kFestivalKal, false},
                        {"mixed", testfx::kFestivalKed, true},
                        {"thirds", testfx::kFestivalKed, true}};
  for (const Case& c : cases) {
    std::string error;
    const auto voice = testfx::festivalVoiceForBand(testfx::festivalSong(c.song), c.voice, error);
    ASSERT_FALSE(voice.empty()) << error;
    const auto band = testfx::makeBandAroundVoice(voice, testfx::transposedChords(testfx::bandChords(), -7.0));
    const auto separated = testfx::separateBand(band.mix);
    const auto drums = analysisMono(separated.drums), bass = analysisMono(separated.bass),
               vocals = analysisMono(separated.vocals);
    dsp::RhythmSources sources{&drums, c.helpers ? &bass : nullptr, c.helpers ? &vocals : nullptr,
                               dsp::kAnalysisRateHz};
    const auto rhythm = dsp::analyzeRhythm(sources);
    ASSERT_TRUE(rhythm.ok()) << c.song;
    ASSERT_FALSE(rhythm->bars.empty()) << c.song;
    EXPECT_EQ(rhythm->beatsPerBar, 4) << c.song;
    // makeDrumPattern starts its first bar at 0.2 s.
    EXPECT_NEAR(rhythm->bars.front().timeSec, 0.2, 0.03) << c.song;
  }
}

TEST(Rhythm, APickupBeforeTheFirstDownbeatIsNotABar) {
  // A drummer leaning on the one (kick 1.8 times as loud there), the part starting on the third beat of a bar:
  // the first bar line is the first downbeat, two beats in, not the first beat heard.
  const double bpm = 110.0, beatSec = 60.0 / bpm;
  const auto drums = testfx::makeDrumPattern(16.0, dsp::kAnalysisRateHz, testfx::DrumPatternOptions{bpm, 1.8});
  std::vector<float> mono(drums.kick.size());
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = drums.kick[i] + drums.snare[i] + drums.hihat[i];
  const double cutSec = drums.barSec[0] + 2.0 * beatSec - 0.1;  // 0.1 s before the third beat
  mono.erase(mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(cutSec * dsp::kAnalysisRateHz));
  const auto rhythm = dsp::analyzeRhythm(dsp::RhythmSources{&mono, nullptr, nullptr, dsp::kAnalysisRateHz});
  ASSERT_TRUE(rhythm.ok());
  ASSERT_FALSE(rhythm->bars.empty());
  ASSERT_FALSE(rhythm->beatSec.empty());
  EXPECT_NEAR(rhythm->beatSec.front(), 0.1, 0.03);  // the pickup is heard
  EXPECT_NEAR(rhythm->bars.front().timeSec, drums.barSec[1] - cutSec, 0.03);
}
