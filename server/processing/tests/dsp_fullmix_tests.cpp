// A full song through the road of an uploaded mix: separation into the stems
// a mix request asks for, the vocal stem written and resampled by the same
// sink the service uses, and its notes scored against the melody sung. The
// accompaniment holds triads around middle C, in the voice's own register,
// so the chord tones leak into the vocal stem and only the note decision can
// tell them from the voice.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/note_metrics.h"
#include "common/synth_voice.h"
#include "dsp/separation.h"
#include "dsp/stem_analysis.h"
#include "service/analysis_job.h"
#include "service_fixture.h"

using namespace tonvik;

namespace {

// The notes of the vocal stem, as the analysis of an uploaded mix finds them.
std::vector<testfx::ScoredNote> vocalNotesOfMix(const dsp::AudioBuffer& mix) {
  processing::testing::TempDir dir;
  auto sink = dsp::StemFileSink::open(dir.file("vocals.flac"), dsp::AudioFileFormat::Flac, mix.sampleRateHz,
                                      mix.channelCount());
  EXPECT_TRUE(sink.ok());
  if (!sink.ok()) return {};
  const auto stems = processing::stemsForMix({"bass", "drums", "piano", "other", "vocals", "instrumental", "guitar"});
  auto st = dsp::separateStems(
      mix, stems, [&](const std::string& key) -> dsp::StemSink* { return key == "vocals" ? sink->get() : nullptr; },
      nullptr, nullptr);
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(sink.value()->finish().ok());
  auto analysis =
      dsp::analyzeStem("vocals", sink.value()->analysisMono(), dsp::kAnalysisRateHz, dsp::StemOrigin::SeparatedFromMix);
  EXPECT_TRUE(analysis.ok());
  std::vector<testfx::ScoredNote> notes;
  if (analysis.ok())
    for (const auto& n : analysis->notes) notes.push_back({n.startSec, n.endSec, n.midi});
  return notes;
}

struct PadCase {
  const char* what;
  double width;
};

}  // namespace

TEST(FullMix, ChordsHeldInTheVoicesRegisterAddNoNotes) {
  // The pad sits about 7 dB below the voice. While it passed the separation as
  // voice, the notes scored P 0.71 R 0.95 F 0.82 (spread) and P 0.75 R 1.0
  // F 0.86 (centred): its chords came out as notes between the phrases.
  const std::vector<PadCase> cases{{"keys spread a little", 0.25}, {"keys in the centre", 0.0}};
  for (const auto& c : cases) {
    testfx::BandSongOptions options;
    options.pad.width = c.width;
    const auto song = testfx::makeBandSong(options);
    std::vector<testfx::ScoredNote> truth;
    for (const auto& n : song.voice.notes) truth.push_back({n.startSec, n.endSec, n.midi});
    const auto found = vocalNotesOfMix(processing::testing::toBuffer(song.mix));
    const auto scores = testfx::scoreNotes(truth, found);
    std::printf("%-22s truth=%d found=%d onset P=%.3f R=%.3f F=%.3f\n", c.what, scores.truthCount, scores.foundCount,
                scores.onset.precision, scores.onset.recall, scores.onset.f);
    EXPECT_GE(scores.onset.f, 0.9) << c.what;
    EXPECT_GE(scores.onset.precision, 0.9) << c.what;
    EXPECT_GE(scores.onset.recall, 0.9) << c.what;
  }
}
