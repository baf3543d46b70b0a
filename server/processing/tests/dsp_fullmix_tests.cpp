// A full song through the road of an uploaded mix: separation into the stems
// a mix request asks for, the vocal stem written and resampled by the same
// sink the service uses, and its notes scored against the melody sung. The
// accompaniment holds triads around middle C, in the voice's own register,
// so the chord tones leak into the vocal stem and only the note decision can
// tell them from the voice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/note_metrics.h"
#include "common/synth_voice.h"
#include "dsp/separation.h"
#include "dsp/stem_analysis.h"
#include "service/analysis_job.h"
#include "service_fixture.h"
#include "support/sung_band.h"

using namespace tonvik;

namespace {

struct PadCase {
  const char* what;
  double width;
};

}  // namespace

TEST(FullMix, TheBandIsSeparatedIntoTheStemsAMixRequestGets) {
  auto asked = processing::stemsForMix({"bass", "drums", "piano", "other", "vocals", "instrumental", "guitar"});
  auto separated = testfx::mixRequestStems();
  std::sort(asked.begin(), asked.end());
  std::sort(separated.begin(), separated.end());
  EXPECT_EQ(separated, asked);
}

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
    const auto found = testfx::separateBand(song.mix).vocalNotes;
    const auto scores = testfx::scoreNotes(truth, found);
    std::printf("%-22s truth=%d found=%d onset P=%.3f R=%.3f F=%.3f\n", c.what, scores.truthCount, scores.foundCount,
                scores.onset.precision, scores.onset.recall, scores.onset.f);
    EXPECT_GE(scores.onset.f, 0.9) << c.what;
    EXPECT_GE(scores.onset.precision, 0.9) << c.what;
    EXPECT_GE(scores.onset.recall, 0.9) << c.what;
  }
}

namespace {

// A Festival song in the band: the kal voice (G2-D4, where a baritone sings) over the drum pattern and the bass
// line (C2-G2), no chords, and the truth of what it sang.
struct SungBand {
  testfx::BandAroundVoice band;
  std::vector<testfx::ScoredNote> truth;
  double voiceEndSec = 0.0;
};

SungBand lowVoiceInBand(const std::string& name, double bandAloneAfterSec = 0.0) {
  SungBand out;
  const auto& song = testfx::festivalSong(name);
  std::string error;
  std::vector<float> voice = testfx::festivalVoiceForBand(song, testfx::kFestivalKal, error);
  EXPECT_FALSE(voice.empty()) << error;
  out.voiceEndSec = static_cast<double>(voice.size()) / 44100.0;
  voice.resize(voice.size() + static_cast<std::size_t>(bandAloneAfterSec * 44100.0), 0.0f);
  out.band = testfx::makeBandAroundVoice(voice, {});
  out.truth = testfx::festivalTruth(song);
  return out;
}

}  // namespace

TEST(FullMix, LowVoiceOverDrumsAndBassKeepsItsPitchAndItsFundamental) {
  // While the voice had a fixed band above 120 Hz and the bass everything under 200 Hz, a low voice lost its
  // fundamental to the bass stem and some notes were read from its harmonics or the bass: pitch right on 79 % of
  // these notes, vocals 6.3 dB signal-to-distortion (bass 7.7 dB). Following the voice's pitch: 97 %, 8.0 dB
  // (bass 7.8 dB).
  const char* const songs[] = {"low", "hymn", "leaps", "thirds"};
  int truthNotes = 0;
  double rightNotes = 0.0, vocalsDb = 0.0, bassDb = 0.0;
  for (const char* name : songs) {
    const auto sung = lowVoiceInBand(name);
    const auto separated = testfx::separateBand(sung.band.mix);
    const double accuracy = testfx::pitchAccuracy(sung.truth, separated.vocalNotes);
    const double v = testfx::sdrDb(sung.band.voice, separated.vocals),
                 b = testfx::sdrDb(sung.band.bass, separated.bass);
    std::printf("%-8s pitch right %.2f  sdr vocals %.1f dB bass %.1f dB\n", name, accuracy, v, b);
    truthNotes += static_cast<int>(sung.truth.size());
    rightNotes += accuracy * static_cast<double>(sung.truth.size());
    vocalsDb += v / std::size(songs);
    bassDb += b / std::size(songs);
  }
  EXPECT_GE(rightNotes / truthNotes, 0.9);
  EXPECT_GE(vocalsDb, 7.5);
  EXPECT_GE(bassDb, 7.5);  // the bass keeps what is its own
}

TEST(FullMix, BassPlayingOnAfterTheVoiceStopsGivesNoVocalNotes) {
  // The voice band reached down to 120 Hz whether anyone sang or not, so a bass line's third partial (F2's,
  // at C4) came out as a vocal note once the voice had stopped.
  const auto sung = lowVoiceInBand("steps", 3.0);
  const auto separated = testfx::separateBand(sung.band.mix);
  int after = 0;
  for (const auto& n : separated.vocalNotes)
    if (n.startSec > sung.voiceEndSec + 0.2) {
      ++after;
      std::printf("note after the voice: %.2f-%.2f s, MIDI %.1f\n", n.startSec, n.endSec, n.midi);
    }
  EXPECT_EQ(after, 0);
  EXPECT_GE(testfx::pitchAccuracy(sung.truth, separated.vocalNotes), 0.75);
}

TEST(FullMix, AChordChangeUnderAHeldNoteDoesNotSplitIt) {
  // The voice holds E4 for 2.4 s while the keys move from C to A minor beneath it, both chords holding an E.
  // With the syllable dips of a voice recorded alone, the drum hits and the chord change leaking into the vocal
  // stem cut it into four notes (at 1.47, 1.73 and 2.84 s).
  const std::vector<testfx::TruthNote> melody{{0.5, 1.0, 60, false}, {1.2, 3.6, 64, false}, {3.8, 4.3, 62, false}};
  testfx::SungVoiceOptions options;
  options.melody = &melody;
  options.driftCents = 10.0;
  options.jitterCents = 6.0;
  const auto voice = testfx::makeSungVoice(44100, options);
  const double durationSec = static_cast<double>(voice.samples.size()) / 44100.0;
  const std::vector<testfx::ChordHold> chords{{0.2, 2.2, {60, 64, 67}}, {2.2, 4.6, {57, 60, 64}}};
  const auto mix = testfx::makeBandMix(voice, testfx::makeDrumPattern(durationSec), testfx::makeBassLine(durationSec),
                                       testfx::makeChordPad(chords, durationSec, 44100, {}));
  const auto separated = testfx::separateBand(mix);
  int covering = 0, inside = 0;
  for (const auto& n : separated.vocalNotes) {
    std::printf("note %.2f-%.2f MIDI %.2f\n", n.startSec, n.endSec, n.midi);
    if (n.startSec < 3.5 && n.endSec > 1.3) ++inside;
    if (n.startSec <= 1.25 && n.endSec >= 3.5 && std::abs(n.midi - 64.0) < 0.5) ++covering;
  }
  EXPECT_EQ(covering, 1);
  EXPECT_EQ(inside, 1);
}

TEST(FullMix, NotesTheVoiceDidNotConfirmAreDoubtfulAndTheConfidentOnesAreRight) {
  // A second singer, chords in his register. Read from the separated stem alone, a low voice's note now and then
  // came out at its second or third partial (an F3 drawn as F4, a C3 as G4) and the scorecard took it for the
  // singer's error. Checked against the fundamental the separation followed, such a note is either brought down or
  // left doubtful; verdicts are drawn from the rest.
  // All twelve songs: 0.86 of the found notes had the sung pitch, 0.96 of the 78 % left confident.
  std::vector<testfx::ScoredNote> all, confident;
  double allRight = 0.0, confidentRight = 0.0;
  for (const auto& song : testfx::festivalSongs()) {
    std::string error;
    const std::vector<float> voice = testfx::festivalVoiceForBand(song, testfx::kFestivalKed, error);
    ASSERT_FALSE(voice.empty()) << error;
    const auto band = testfx::makeBandAroundVoice(voice, testfx::transposedChords(testfx::bandChords(), -7.0));
    const auto separated = testfx::separateBand(band.mix);
    ASSERT_FALSE(separated.voice.f0Hz.empty());
    ASSERT_EQ(separated.vocalNoteConfidence.size(), separated.vocalNotes.size());
    std::vector<testfx::ScoredNote> sure;
    for (std::size_t i = 0; i < separated.vocalNotes.size(); ++i)
      if (separated.vocalNoteConfidence[i] >= dsp::kConfidentPitch) sure.push_back(separated.vocalNotes[i]);
    const auto truth = testfx::festivalTruth(song);
    // Of the found notes, the share whose pitch is that of the sung note they overlap most.
    allRight += testfx::pitchAccuracy(separated.vocalNotes, truth) * static_cast<double>(separated.vocalNotes.size());
    confidentRight += testfx::pitchAccuracy(sure, truth) * static_cast<double>(sure.size());
    all.insert(all.end(), separated.vocalNotes.begin(), separated.vocalNotes.end());
    confident.insert(confident.end(), sure.begin(), sure.end());
  }
  const double allShare = allRight / static_cast<double>(all.size());
  const double confidentShare = confidentRight / static_cast<double>(confident.size());
  std::printf("pitch right: %.3f of %zu notes, %.3f of the %zu confident ones\n", allShare, all.size(), confidentShare,
              confident.size());
  EXPECT_GE(confidentShare, 0.93);
  EXPECT_GT(confidentShare, allShare + 0.05);
  // Doubt is for the few: most notes still count.
  EXPECT_GE(static_cast<double>(confident.size()), 0.65 * static_cast<double>(all.size()));
}

