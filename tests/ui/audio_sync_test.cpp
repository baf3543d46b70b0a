// The per-frame synchroniser against the engine's offline backend: positions
// come from rendered blocks, and what is heard is measured in the rendered mix.
#include <gtest/gtest.h>

#include <QDir>

#include "audio/audio_engine.h"
#include "core/async.h"
#include "main/tonvik_daw_state.h"
#include "support/coroutines.h"
#include "support/fake_platform.h"
#include "support/test_audio.h"
#include "ui/timeline/audio_sync.h"

using namespace tonvik;
using namespace tonvik::timeline;

namespace {

// The engine moves only when a test renders blocks, and the synchroniser only when a test calls
// tick(). The usual order is load, play, advance, tick, then compare.
class AudioSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.engineReady());
    fresh();
  }
  void TearDown() override {
    sync.reset();
    state.reset();
  }
  // A new project with its synchroniser; the previous one gives its sounds back.
  void fresh() {
    // The synchroniser was built on a reference to the state, so it goes first.
    sync.reset();
    state.reset();
    state = std::make_unique<TonvikDAWState>();
    state->songDuration = 4.0;
    sync = std::make_unique<AudioSync>(*state, playhead);
  }

  // Each stem its own tone, so the mix tells who is heard.
  void load(const QString& stem, double hz) {
    state->stemAudioBuffers.insertOrAssign(stem, test::sineWav(4, hz));
    ASSERT_TRUE(test::runToCompletion(state->audio().loadStemPlayerSource(stem, QString(), QStringLiteral("sync"))));
  }
  void play() {
    ASSERT_TRUE(test::runToCompletion(state->audio().playAllPlayers()));
    ASSERT_TRUE(state->isPlaying);
  }
  // Advances the engine by about `seconds`.
  void advance(double seconds) {
    std::vector<float> block(256 * 2);
    // Rounds up to whole blocks, so at least `seconds` pass: at 44.1 kHz, 0.5 s becomes 87 blocks,
    // about 0.505 s.
    const int blocks = static_cast<int>(seconds * audioEngine().sampleRate() / 256.0) + 1;
    for (int i = 0; i < blocks; ++i) ASSERT_TRUE(audioEngine().renderOffline(block).ok());
  }
  // Reads the vocals voice, so that stem must have been loaded.
  double position() { return audioEngine().playPositionSec(*state->stemHandles.get(QStringLiteral("vocals"))); }
  void tick() { sync->tick(*notes, canvasPitchRange(state->selectedStem)); }

  test::OfflineWorkstationEnvironment env;
  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
  std::unique_ptr<TonvikDAWState> state;
  ObservableNumber playhead;
  DisplayNotesPtr notes = buildDisplayNotes(Json::array());
  // Declared last and so destroyed first, before the state and playhead it refers to.
  std::unique_ptr<AudioSync> sync;
};

TEST_F(AudioSyncTest, StoppedTransportShowsTheStatePlayheadUnlessTheUserScrolls) {
  state->playheadPosition = 2.5;
  tick();
  EXPECT_DOUBLE_EQ(playhead.value(), 2.5);
  state->isUserScrolling = true;
  state->playheadPosition = 3.0;
  tick();
  EXPECT_DOUBLE_EQ(playhead.value(), 2.5);
}

TEST_F(AudioSyncTest, PlayheadTrailsTheEngineByATenthOfASecond) {
  load(QStringLiteral("vocals"), 440);
  play();
  advance(0.5);
  // Nothing is rendered between this reading and the tick, so both see the same engine position.
  const double engineSec = position();
  tick();
  EXPECT_NEAR(playhead.value(), engineSec - 0.10, 1e-9);
  EXPECT_DOUBLE_EQ(state->playheadPosition, playhead.value());
}

TEST_F(AudioSyncTest, MixEndPausesAndReturnsToTheMixStartOnlyInsideTheSong) {
  struct Case {
    double trimEnd;
    bool stops;
  };
  // The song lasts 4 s. Trim ends of 9999 and 4.0 don't lie inside it and playback goes on; 0.3
  // does, and half a second of rendering takes even the trailing playhead past it.
  for (const Case& c : {Case{9999.0, false}, Case{4.0, false}, Case{0.3, true}}) {
    fresh();
    load(QStringLiteral("vocals"), 440);
    state->trimStart = 0.1;
    state->trimEnd = c.trimEnd;
    play();
    advance(0.5);
    tick();
    EXPECT_EQ(state->isPlaying, !c.stops) << c.trimEnd;
    if (c.stops) {
      EXPECT_DOUBLE_EQ(playhead.value(), 0.1);
      advance(0.05);  // the seek lands with the next block
      EXPECT_NEAR(position(), 0.1, 0.01);
    }
  }
}

TEST_F(AudioSyncTest, LoopWrapsOnlyWhenItsEndLiesAfterItsStart) {
  struct Case {
    double loopStart, loopEnd;
    bool wraps;
  };
  // After half a second the position is past each of these loop ends, but only the first loop has
  // a positive length.
  for (const Case& c : {Case{0.0, 0.3, true}, Case{0.0, 0.0, false}, Case{0.4, 0.3, false}, Case{0.3, 0.3, false}}) {
    fresh();
    load(QStringLiteral("vocals"), 440);
    state->isLoopEnabled = true;
    state->loopStart = c.loopStart;
    state->loopEnd = c.loopEnd;
    play();
    advance(0.5);
    tick();
    EXPECT_TRUE(state->isPlaying);
    // A few blocks let a seek take effect: a wrapped voice is then near 0.02 s, one that ran on is
    // past 0.5 s.
    advance(0.02);
    if (c.wraps) {
      EXPECT_LT(position(), 0.1) << c.loopEnd;
    } else {
      EXPECT_GT(position(), 0.45) << c.loopStart << ".." << c.loopEnd;
    }
  }
}

TEST_F(AudioSyncTest, CutRegionsSilenceTheirStemAndDrumCutsSilenceEveryPiece) {
  load(QStringLiteral("vocals"), 440);
  load(QStringLiteral("drums"), 220);
  load(QStringLiteral("kick"), 880);
  // Full volume on the drums channel, so the missing 220 Hz below can't be put down to a low
  // fader.
  state->getChannelState(QStringLiteral("drums")).volume = 1.0;
  play();
  advance(0.2);
  struct Case {
    std::vector<std::pair<QString, CutRegion>> cuts;
    bool vocals, kick;
  };
  // A cut on "drums" silences the kick, and so does a cut on the kick itself. The last case starts
  // its cut at 5 s, which playback never reaches here, so both stay audible.
  for (const Case& c :
       {Case{{}, true, true}, Case{{{"vocals", {0.0, 10.0}}}, false, true}, Case{{{"drums", {0.0, 10.0}}}, true, false},
        Case{{{"kick", {0.0, 10.0}}}, true, false}, Case{{{"drums", {5.0, 10.0}}}, true, true}}) {
    // Playback runs on through the cases; replacing the regions has to bring a silenced stem back
    // at the next tick.
    state->cutRegions = {};
    for (const auto& [stem, region] : c.cuts) state->cutRegions.insertOrAssign(stem, std::vector<CutRegion>{region});
    tick();
    advance(0.05);  // past the volume ramp
    // At 44.1 kHz this is 0.1 s, which holds 44, 22 and 88 whole periods of the three tones, so
    // none leaks into another's measurement.
    const std::vector<float> out = test::renderMix(4410);
    EXPECT_EQ(test::toneAmplitude(out, 2, 0, 440.0) > 0.05, c.vocals) << c.cuts.size();
    EXPECT_EQ(test::toneAmplitude(out, 2, 0, 880.0) > 0.05, c.kick) << c.cuts.size();
    EXPECT_LT(test::toneAmplitude(out, 2, 0, 220.0), 1e-3) << "the drums voice itself is never heard";
  }
}

TEST_F(AudioSyncTest, NoLiveVoiceEndsPlaybackAtTheStart) {
  load(QStringLiteral("vocals"), 440);
  play();
  advance(0.3);
  // Stops the voice in the engine without telling the state, which learns of it at the next tick.
  audioEngine().stop(*state->stemHandles.get(QStringLiteral("vocals")));
  advance(0.01);
  tick();
  EXPECT_FALSE(state->isPlaying);
  EXPECT_DOUBLE_EQ(state->playheadPosition, 0.0);
}

TEST_F(AudioSyncTest, MetersReadTheEnvelopeAtTheMeterTimeScaledByTheFader) {
  load(QStringLiteral("vocals"), 440);
  ChannelState& vocals = state->getChannelState(QStringLiteral("vocals"));
  // Every envelope value is the same, so the result doesn't depend on which one the meter time
  // picks.
  vocals.rmsEnvelope = std::vector<double>(40, 0.5);
  vocals.volume = 0.5;
  state->selectedStem = QStringLiteral("vocals");
  state->allStemsNotes.insertOrAssign(QStringLiteral("vocals"),
                                      Json::array({{{"start_time", 0.0}, {"end_time", 3.0}, {"amplitude", 0.6}}}));
  state->getChannelState(QStringLiteral("synth")).isMuted = false;
  state->getChannelState(QStringLiteral("synth")).volume = 0.5;
  play();
  advance(0.5);
  tick();
  // 0.5 is about -6.02 dB; on a 48 dB scale that is 0.875, and the fader halves it to about 0.437.
  EXPECT_NEAR(state->meterLevel(QStringLiteral("vocals")).value(), 0.5 * (20 * std::log10(0.5) + 48) / 48, 1e-9);
  // The synth has no envelope set here; its level follows the sounding note: amplitude 0.6 × fader
  // 0.5.
  EXPECT_NEAR(state->meterLevel(QStringLiteral("synth")).value(), 0.3, 1e-9);
  vocals.isMuted = true;
  tick();
  EXPECT_EQ(state->meterLevel(QStringLiteral("vocals")).value(), 0.0);
}

}  // namespace
