// Note extraction scored against voices with known notes: Festival's singing
// voice (real consonants and formants, repeated pitches on new syllables) and
// the synthesized test voice with deep vibrato or consonant-like bursts. The
// Festival songs are rendered by its text2wave program and kept in a cache
// folder keyed by the score, so a run after the first costs no rendering.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/festival_song.h"
#include "common/note_metrics.h"
#include "common/synth_voice.h"
#include "dsp/audio_io.h"
#include "dsp/stem_analysis.h"

using namespace tonvik;

namespace {

std::vector<testfx::ScoredNote> vocalNotes(const std::vector<float>& mono) {
  std::vector<testfx::ScoredNote> notes;
  auto analysis = dsp::analyzeStem("vocals", mono, dsp::kAnalysisRateHz);
  EXPECT_TRUE(analysis.ok());
  if (analysis.ok())
    for (const auto& n : analysis->notes) notes.push_back({n.startSec, n.endSec, n.midi});
  return notes;
}

}  // namespace

TEST(FestivalSongs, NotesStartAtEverySyllableAndOnlyThere) {
  // Repeated pitches on new syllables, leaps, a fast passage, rests; the
  // whole set of twelve is measured by notes_bench.
  const char* const subset[] = {"repeats", "leaps", "fast", "chant", "rests"};
  testfx::PooledScores pooled;
  for (const char* name : subset) {
    const auto& song = testfx::festivalSong(name);
    const auto render = testfx::renderFestivalSong(song, testfx::festivalCacheDir());
    ASSERT_FALSE(render.wavPath.empty()) << render.error;
    auto audio = dsp::decodeAudioFile(render.wavPath, {}, dsp::kAnalysisRateHz);
    ASSERT_TRUE(audio.ok()) << audio.error().message;
    const auto scores = testfx::scoreNotes(testfx::festivalTruth(song), vocalNotes(audio->channels[0]));
    std::printf("%-8s truth=%d found=%d f_onset=%.3f f_onset_offset=%.3f\n", name, scores.truthCount, scores.foundCount,
                scores.onset.f, scores.onsetOffset.f);
    pooled.add(scores);
  }
  EXPECT_GE(pooled.fOnset(), 0.9);
  EXPECT_GE(pooled.fOnsetOffset(), 0.8);
}

TEST(FestivalSongs, RepeatedPitchesAreSeparateNotes) {
  // Four syllables on one pitch, then four on another: eight notes, not two.
  const auto& song = testfx::festivalSong("chant");
  const auto render = testfx::renderFestivalSong(song, testfx::festivalCacheDir());
  ASSERT_FALSE(render.wavPath.empty()) << render.error;
  auto audio = dsp::decodeAudioFile(render.wavPath, {}, dsp::kAnalysisRateHz);
  ASSERT_TRUE(audio.ok()) << audio.error().message;
  const auto truth = testfx::festivalTruth(song);
  const auto found = vocalNotes(audio->channels[0]);
  EXPECT_EQ(found.size(), truth.size());
  EXPECT_GE(testfx::scoreNotes(truth, found).onset.matched, static_cast<int>(truth.size()) - 1);
}

namespace {

struct OwnVoiceCase {
  const char* what;
  testfx::SungVoiceOptions options;
};

}  // namespace

TEST(OwnVoice, DeepVibratoAndConsonantBurstsKeepTheNotes) {
  const std::vector<OwnVoiceCase> cases{
      {"+-100 cents at 4.5 Hz", {100.0, 4.5, 0.0, false}},
      {"+-100 cents at 8 Hz, lower", {100.0, 8.0, -3.0, false}},
      {"noise bursts before each syllable", {35.0, 5.5, 0.0, true}},
      {"bursts and +-80 cents", {80.0, 5.0, 0.0, true}},
  };
  for (const auto& c : cases) {
    const auto voice = testfx::makeSungVoice(44100, c.options);
    auto mono = dsp::resampleMono(voice.samples, voice.sampleRateHz, dsp::kAnalysisRateHz);
    ASSERT_TRUE(mono.ok());
    std::vector<testfx::ScoredNote> truth;
    for (const auto& n : voice.notes) truth.push_back({n.startSec, n.endSec, n.midi});
    const auto scores = testfx::scoreNotes(truth, vocalNotes(mono.value()));
    EXPECT_EQ(scores.foundCount, scores.truthCount) << c.what;
    EXPECT_GE(scores.onset.f, 0.9) << c.what;
    EXPECT_GE(scores.onsetOffset.f, 0.8) << c.what;
  }
}
