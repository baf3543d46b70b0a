// The mixer on the offline engine: each plug-in measured in rendered audio
// (EQ, reverb tails, compression and make-up, overdrive's harmonics), the
// master chain, the drum bus over its pieces, solos, pans, and the rules the
// mixer's controls follow (nudge limits, the meter bridge's order, meters).
#include <QSignalSpy>
#include <cmath>
#include <gtest/gtest.h>

#include "audio/audio_engine.h"
#include "core/app_context.h"
#include "core/async.h"
#include "main/tonvik_daw_state.h"
#include "support/coroutines.h"
#include "support/fake_platform.h"
#include "support/test_audio.h"

using namespace tonvik;
using engine::FilterKind;
using Setting = MixerOperations::PluginSetting;

namespace {

// Seconds become frame counts through this rate, both for the stems built here and for the lengths
// rendered from the mix: 0.25 s is 11025 frames.
constexpr int kRate = 44100;

// `amplitude` is the peak, not the RMS level. The phase starts at zero, and a fractional frame
// count is cut off by the cast.
std::vector<float> sine(double seconds, double hz, double amplitude) {
  std::vector<float> s(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / kRate));
  return s;
}

// Runs over both channels together, so the result is one level for the whole mix. The empty case
// is answered separately because the division would otherwise be 0 / 0.
double rms(const std::vector<float>& interleaved) {
  double sum = 0;
  for (float v : interleaved) sum += double(v) * v;
  return interleaved.empty() ? 0.0 : std::sqrt(sum / interleaved.size());
}

// The floor keeps the logarithm finite for pure silence: a ratio of 0 gives -240 dB instead of
// minus infinity.
double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

// The EQ slider position that asks for `hz`.
double sliderFor(double hz) { return std::cbrt((hz - 20.0) / 19980.0); }

// Runs the workstation state against an engine that moves forward only as the tests render it. A
// test loads stems, starts them, changes the mixer and measures the next stretch of audio. Each
// render uses up playing time, so the stems must last longer than all the renders of their test
// together.
class MixerTest : public ::testing::Test {
 protected:
  // The state is built only once the engine is known to be ready. Event log messages are collected
  // in `logs`, where tests look for failures that are reported rather than thrown.
  void SetUp() override {
    ASSERT_TRUE(env.engineReady());
    state = std::make_unique<TonvikDAWState>();
    appContext().eventLog = makeEventLog([this](const QString& m, const QString&) { logs << m; });
  }
  // The log callback captures this fixture, so it goes first. The state follows while the engine
  // environment and the app context, both members, still exist.
  void TearDown() override {
    appContext().eventLog.reset();
    state.reset();
  }

  // The samples are stored as a WAV before the load is started, and the stem joins `activeLayers`
  // after it. A failed assertion here leaves only this helper, not the calling test.
  void loadStem(const QString& stem, const std::vector<float>& samples) {
    state->stemAudioBuffers.insertOrAssign(stem, test::wavFromSamples(samples));
    ASSERT_TRUE(test::runToCompletion(state->audio().loadStemPlayerSource(stem, QString(), QStringLiteral("t1"))));
    ASSERT_TRUE(state->stemHandles.contains(stem));
    state->activeLayers.insert(stem);
    // The load's own change notice is queued; delivered here, a spy made
    // after the load sees only what the test does.
    QCoreApplication::processEvents();
  }
  // The start is launched without waiting for it; the short render then carries it through, using
  // up 512 frames of every stem.
  void play() {
    launchDetached(state->audio().playAllPlayers());
    test::renderMix(512);  // the start reaches the audio thread
  }
  // Amplitude of a tone in the left channel over the next `seconds`.
  double toneNow(double hz, double seconds = 0.25) {
    // The mix is interleaved stereo, read as two channels with index 0 on the left. A quarter
    // second holds whole cycles of 440 Hz (110) or 2000 Hz (500), but 82.5 of 330 Hz, so such a
    // tone leaks a little into measurements at other frequencies.
    return test::toneAmplitude(test::renderMix(static_cast<size_t>(seconds * kRate)), 2, 0, hz);
  }
  // A quarter-second burst, then silence: what is heard afterwards is a tail.
  static std::vector<float> burstThenSilence() {
    std::vector<float> burst = sine(0.25, 440, 0.5);
    burst.resize(static_cast<size_t>(2.0 * kRate), 0.0f);
    return burst;
  }
  // Seeks back to the start, so it can be repeated within one test. The first 0.3 s, holding the
  // 0.25 s burst and 50 ms more, is thrown away; the RMS covers 0.3 s to 0.6 s, where the stem
  // itself is silent.
  double tailAfterBurst() {
    state->audio().seekAllPlayers(0.0);
    test::renderMix(static_cast<size_t>(0.3 * kRate));
    return rms(test::renderMix(static_cast<size_t>(0.3 * kRate)));
  }
  ChannelState& channel(const QString& c) { return state->getChannelState(c); }
  MixerOperations& mixer() { return state->mixer(); }

  // Members are destroyed in reverse order, so `state` would go before the context and the engine
  // environment even without TearDown.
  test::OfflineWorkstationEnvironment env;
  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
  std::unique_ptr<TonvikDAWState> state;
  QStringList logs;
};

TEST(SliderToFrequency, CubicFrom20HzTo20kHz) {
  EXPECT_DOUBLE_EQ(sliderToFrequency(0.0), 20.0);
  // Half way up the slider the cube is 0.125, and 20 + 19980 * 0.125 = 2517.5 Hz.
  EXPECT_DOUBLE_EQ(sliderToFrequency(0.5), 2517.5);
  EXPECT_DOUBLE_EQ(sliderToFrequency(1.0), 20000.0);
}

TEST_F(MixerTest, EqAttenuatesAnOctaveAboveItsCutoffAndOpensFullyAtTheTop) {
  loadStem("vocals", sine(3, 2000, 0.5));
  play();
  const double dry = toneNow(2000);
  ASSERT_NEAR(dry, 0.5 * std::cos(M_PI / 4), 0.02);  // centre pan

  // The slider position is about 0.366, the cube root of 980 / 19980. The cutoff is set before the
  // EQ is in a slot, so the choice on the next line has to pick up the stored value.
  mixer().setPluginSetting("vocals", Setting::eqCutoff, sliderFor(1000));
  mixer().choosePlugin("vocals", 2, "EQ");
  test::renderMix(4096);  // the filter settles
  EXPECT_LT(db(toneNow(2000) / dry), -8.0) << "a resonant low-pass at 1 kHz, one octave up";

  // Fully open: 20 kHz is beyond the filter, which then works at its top
  // rather than staying at 1 kHz.
  mixer().setPluginSetting("vocals", Setting::eqCutoff, 1.0);
  test::renderMix(4096);
  EXPECT_NEAR(db(toneNow(2000) / dry), 0.0, 1.0);
  EXPECT_FLOAT_EQ(*audioEngine().filterParameter(*state->stemSources.get("vocals"), FilterKind::BiquadResonant,
                                                 engine::biquad::Frequency),
                  16000.0f);

  mixer().choosePlugin("vocals", 2, "None");
  test::renderMix(1024);
  EXPECT_NEAR(toneNow(2000), dry, 1e-4) << "a dry EQ passes the signal untouched";
}

TEST_F(MixerTest, StemReverbIsHalfWetUntilItsMixMovesAndLeavesATail) {
  loadStem("vocals", burstThenSilence());
  play();
  EXPECT_LT(tailAfterBurst(), 1e-6) << "no reverb, no tail";

  // The stored mix is still zero, so the 0.5 found in the filter below is a default put in for an
  // untouched stem, not a value read from the channel.
  ASSERT_EQ(channel("vocals").reverbMix, 0.0);
  mixer().choosePlugin("vocals", 1, "Reverb");
  EXPECT_FLOAT_EQ(
      *audioEngine().filterParameter(*state->stemSources.get("vocals"), FilterKind::Freeverb, engine::freeverb::Wet),
      0.5f);
  // -50 dB is an RMS of about 0.003 against full scale, far above the 1e-6 allowed for the dry
  // stem.
  EXPECT_GT(db(tailAfterBurst()), -50.0) << "half wet by default";
}

TEST_F(MixerTest, MasterReverbIsHeardAsSoonAsItIsChosenAndFollowsItsMix) {
  loadStem("vocals", burstThenSilence());
  play();
  mixer().choosePlugin("master", 1, "Reverb");
  EXPECT_TRUE(audioEngine().isGlobalFilterActive(FilterKind::Freeverb));
  // Choosing the master's reverb writes the audible mix into the channel itself. A stored zero can
  // therefore mean dry for the master, while an untouched stem with zero sounds half wet.
  EXPECT_EQ(channel("master").reverbMix, ChannelState::kAudibleReverbMix);
  EXPECT_GT(db(tailAfterBurst()), -50.0) << "heard at once, half wet";
  mixer().setPluginSetting("master", Setting::reverbMix, 0.0);
  EXPECT_LT(tailAfterBurst(), 1e-6) << "the master's mix is used as set";
  mixer().setPluginSetting("master", Setting::reverbMix, 0.6);
  EXPECT_GT(db(tailAfterBurst()), -50.0);
  // Taken out of the slots, the global reverb stays in the chain, dry.
  mixer().choosePlugin("master", 1, "None");
  EXPECT_TRUE(audioEngine().isGlobalFilterActive(FilterKind::Freeverb));
  EXPECT_LT(tailAfterBurst(), 1e-6);
}

TEST_F(MixerTest, CompressorReducesLoudPassagesAndTheFaderGetsTheMakeUpGain) {
  loadStem("vocals", sine(3, 440, 0.9));
  play();
  const double dry = toneNow(440);
  mixer().choosePlugin("vocals", 3, "Compressor");
  test::renderMix(static_cast<size_t>(0.2 * kRate));  // attack
  // With the default settings the make-up is 24 * (1 - 1 / 3.5) * 0.4, about 6.86 dB, or a factor
  // of 2.2.
  const double makeUp = channel("vocals").makeUpGain();
  EXPECT_NEAR(makeUp, 2.2, 0.01);
  // The measured tone already contains the make-up from the fader, so its decibels are taken off
  // to leave the filter's reduction alone.
  const double reductionDb = db(toneNow(440) / dry) - db(makeUp);
  // -0.9 dBFS is about 23 dB over the -24 dB threshold; at 3.5:1 about 16 dB
  // of it goes (a peak detector on a sine reduces a little less).
  EXPECT_LT(reductionDb, -10.0);
  EXPECT_GT(reductionDb, -20.0);

  // A ratio beyond the filter's range compresses at its limit, the make-up
  // follows the ratio as set.
  mixer().setPluginSetting("vocals", Setting::compressorRatio, 15);
  const auto source = *state->stemSources.get("vocals");
  EXPECT_FLOAT_EQ(*audioEngine().filterParameter(source, FilterKind::Compressor, engine::compressor::Ratio), 10.0f);
  // At 15:1 the make-up is 24 * (14 / 15) * 0.4 = 8.96 dB, a factor of about 2.81. Worked out from
  // the filter's limit of 10:1 it would be 8.64 dB, which the tight tolerance would reject.
  EXPECT_NEAR(state->getEffectiveVolume("vocals"), std::pow(10.0, 24 * (1 - 1 / 15.0) * 0.4 / 20), 1e-9);
}

// `setup` edits the master channel directly, bypassing the mixer's operations. `name` becomes part
// of the test's name, so it must be unique and made of letters, digits and underscores.
struct MasterGainCase {
  const char* name;
  std::function<void(ChannelState&)> setup;
  double expectedGlobalVolume;
};

class MasterGain : public MixerTest, public ::testing::WithParamInterface<MasterGainCase> {};

TEST_P(MasterGain, CompressorSlotSetsTheGlobalVolumeWithinFour) {
  ChannelState& master = channel("master");
  GetParam().setup(master);
  // The direct edits in `setup` reach the engine through this call.
  state->audio().applyMasterPlugins();
  EXPECT_NEAR(audioEngine().globalVolume(), GetParam().expectedGlobalVolume, 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, MasterGain,
    ::testing::Values(MasterGainCase{"NoCompressorIsTheFader", [](ChannelState& m) { m.volume = 0.7; }, 0.7},
                      MasterGainCase{"DefaultsGiveAbout2_2", [](ChannelState& m) { m.plugin4 = "Compressor"; }, 2.2},
                      MasterGainCase{"NeverAboveFour",
                                     [](ChannelState& m) {
                                       // The make-up alone would be 60 * 0.95 * 0.4 = 22.8 dB, a
                                       // factor of about 13.8, and the fader raises it to about
                                       // 20.7, well past the limit of four.
                                       m.plugin1 = "Compressor";
                                       m.volume = 1.5;
                                       m.compressorThreshold = -60;
                                       m.compressorRatio = 20;
                                     },
                                     4.0},
                      MasterGainCase{"MutedIsSilent",
                                     [](ChannelState& m) {
                                       // A compressor is in the slot so that the mute has to win
                                       // over a make-up of about 2.2, not just over a plain fader.
                                       m.plugin1 = "Compressor";
                                       m.isMuted = true;
                                     },
                                     0.0},
                      MasterGainCase{"OverdriveHasNoMasterCounterpart",
                                     [](ChannelState& m) { m.plugin1 = "Overdrive"; }, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MixerTest, OverdriveAddsHarmonicsAndLeavesTheChainWhenRemoved) {
  loadStem("vocals", sine(3, 440, 0.8));
  play();
  const auto source = *state->stemSources.get("vocals");
  // 1320 Hz is three times 440 Hz. Symmetric distortion of a sine produces odd harmonics, so the
  // third shows the overdrive clearly.
  EXPECT_LT(toneNow(1320), 1e-3) << "a clean sine has no third harmonic";
  mixer().setPluginSetting("vocals", Setting::overdriveAmount, 0.8);
  mixer().choosePlugin("vocals", 4, "Overdrive");
  EXPECT_TRUE(audioEngine().isFilterActive(source, FilterKind::WaveShaper));
  test::renderMix(512);
  EXPECT_GT(toneNow(1320), 0.03);
  mixer().choosePlugin("vocals", 4, "None");
  // Here the filter itself must be gone, unlike the master's reverb, which stays in the chain with
  // its mix at zero.
  EXPECT_FALSE(audioEngine().isFilterActive(source, FilterKind::WaveShaper));
  test::renderMix(512);
  EXPECT_LT(toneNow(1320), 1e-3);
  // Slot 1 this time instead of slot 4: the effect depends on the name being in a slot, not on
  // which one.
  mixer().choosePlugin("vocals", 1, "Overdrive");
  EXPECT_TRUE(audioEngine().isFilterActive(source, FilterKind::WaveShaper)) << "chosen again, it comes back";
}

TEST_F(MixerTest, ChoosingTheSlotsCurrentNameChangesNothingAndTheSameNameTwiceActsOnce) {
  loadStem("vocals", sine(1, 440, 0.5));
  QSignalSpy changes(state.get(), &TonvikDAWStateBase::changed);
  mixer().choosePlugin("vocals", 1, "None");
  // Change notices are queued, so they are delivered before counting; otherwise a count of zero
  // would prove nothing.
  QCoreApplication::processEvents();
  EXPECT_EQ(changes.count(), 0);
  mixer().choosePlugin("vocals", 1, "Compressor");
  mixer().choosePlugin("vocals", 2, "Compressor");
  // Applied once per slot, the make-up would be 2.2 * 2.2, about 4.85.
  EXPECT_NEAR(state->getEffectiveVolume("vocals"), 2.2, 0.01) << "two compressors make one make-up";
}

TEST_F(MixerTest, AStemWithoutSourceIsLeftAloneAndAVanishedSourceIsLogged) {
  // The slot is written directly because no audio was loaded for bass; applying its plug-ins must
  // pass without a log entry.
  channel("bass").plugin1 = "EQ";
  state->audio().applyStemPlugins("bass");
  EXPECT_TRUE(logs.filter("Stem DSP update failed").isEmpty());

  loadStem("vocals", sine(1, 440, 0.5));
  // The engine drops the source while `stemSources` still lists it, so the next update works with
  // a stale entry and has to report the failure once.
  audioEngine().dispose(*state->stemSources.get("vocals"));  // gone under the workstation's feet
  channel("vocals").plugin1 = "Reverb";
  state->audio().applyStemPlugins("vocals");
  EXPECT_EQ(logs.filter("Stem DSP update failed for vocals: ").size(), 1);
}

TEST_F(MixerTest, DrumBusScalesAndSilencesItsPiecesWhileTheDrumsVoiceStaysSilent) {
  // The combined drums and two of their pieces are selected together, the case in which the bus
  // acts on the pieces instead of sounding itself.
  state->targetStemsSelection = {"drums", "kick", "snare"};
  loadStem("drums", sine(3, 220, 0.5));
  loadStem("kick", sine(3, 330, 0.5));
  loadStem("snare", sine(3, 550, 0.5));
  play();
  // A stem of amplitude 0.5 at centre pan reaches the left channel at about 0.354. This test's
  // nine quarter-second measurements and four short renders take about 2.3 s of the 3 s stems, so
  // there is little room for more.
  const double unit = 0.5 * std::cos(M_PI / 4);
  // A heard drums voice would show about 0.35 here; the rest is the pieces' leakage.
  EXPECT_LT(toneNow(220), 0.01) << "the combined drums are heard through their pieces";
  EXPECT_NEAR(toneNow(330), unit, 0.01);

  mixer().setDrumVolume("drums", 0.5);
  mixer().setDrumVolume("kick", 1.2);
  test::renderMix(512);
  // The kick is heard at bus times piece, 0.5 * 1.2 = 0.6; the snare, whose own fader was not
  // moved, at 0.5.
  EXPECT_NEAR(toneNow(330), 0.6 * unit, 0.01);
  EXPECT_NEAR(toneNow(550), 0.5 * unit, 0.01);
  EXPECT_LT(toneNow(220), 0.01);
  EXPECT_TRUE(state->dirtyStems.contains("drums"));
  EXPECT_TRUE(state->dirtyStems.contains("kick"));

  mixer().toggleDrumMute("drums");
  test::renderMix(512);
  EXPECT_LT(toneNow(330), 1e-4);
  EXPECT_LT(toneNow(550), 1e-4);
  EXPECT_FALSE(channel("kick").isMuted) << "the pieces' own mutes stay off";
  mixer().toggleDrumMute("drums");
  test::renderMix(512);
  // Unmuting brings back the same 0.6, so the mute left both fader values as they were.
  EXPECT_NEAR(toneNow(330), 0.6 * unit, 0.01);
  EXPECT_LT(toneNow(220), 0.01);
}

TEST_F(MixerTest, SolosAcrossStemsAndPieces) {
  state->targetStemsSelection = {"vocals", "bass", "drums", "kick"};
  loadStem("vocals", sine(3, 440, 0.5));
  loadStem("bass", sine(3, 110, 0.5));
  loadStem("kick", sine(3, 330, 0.5));
  play();
  // A heard stem measures about 0.35, well clear of the 0.1 limit. A tenth of a second holds whole
  // cycles of 440, 110 and 330 Hz (44, 11 and 33), so the tones do not leak into one another.
  auto heard = [&](double hz) { return toneNow(hz, 0.1) > 0.1; };
  mixer().toggleSolo("vocals");
  // The second solo joins the first instead of replacing it.
  mixer().toggleSolo("bass");
  test::renderMix(512);
  EXPECT_TRUE(heard(440));
  EXPECT_TRUE(heard(110));
  EXPECT_FALSE(heard(330));
  mixer().toggleSolo("vocals");
  test::renderMix(512);
  EXPECT_FALSE(heard(440)) << "solo tapped again: only bass stays soloed";
  EXPECT_TRUE(heard(110));
  mixer().toggleSolo("bass");
  // No drums stem is loaded here, so the solo on the bus can be heard only through the kick.
  mixer().toggleSolo("drums");
  test::renderMix(512);
  EXPECT_TRUE(heard(330)) << "the soloed bus keeps its pieces";
  EXPECT_FALSE(heard(440));
}

TEST_F(MixerTest, DockedMasterPanMovesEveryVoiceAndKeepsTheirOwnPans) {
  loadStem("vocals", sine(3, 440, 0.5));
  loadStem("bass", sine(3, 110, 0.5));
  play();
  mixer().setPan("bass", 0.25, MixerOperations::PanScope::ownVoice);
  mixer().setPan("master", -1.0, MixerOperations::PanScope::everyVoice);
  test::renderMix(512);
  // Both channels and both tones are measured in this one render, so they describe the same
  // passage.
  const std::vector<float> mix = test::renderMix(kRate / 4);
  for (double hz : {440.0, 110.0}) {
    // Hard left gives the full 0.5, while a centred voice would stay near 0.354, so 0.45 tells the
    // two apart.
    EXPECT_GT(test::toneAmplitude(mix, 2, 0, hz), 0.45) << hz;
    EXPECT_LT(test::toneAmplitude(mix, 2, 1, hz), 1e-3) << hz;
  }
  // The master's pan overrides what is heard, but the bass channel still stores its own 0.25.
  EXPECT_DOUBLE_EQ(channel("bass").pan, 0.25);
  EXPECT_DOUBLE_EQ(channel("vocals").pan, 0.0);
  EXPECT_DOUBLE_EQ(channel("master").pan, -1.0);
}

TEST_F(MixerTest, DoubleTappedFaderReturnsToUnityWithoutAnAutosave) {
  QSignalSpy autosaves(state.get(), &TonvikDAWStateBase::autoSaveRequested);
  mixer().setVolume("master", 0.3);
  EXPECT_FLOAT_EQ(audioEngine().globalVolume(), 0.3f);
  EXPECT_EQ(autosaves.count(), 1);
  mixer().resetVolume("master");
  EXPECT_FLOAT_EQ(audioEngine().globalVolume(), 1.0f);
  EXPECT_EQ(MixerOperations::volumeText(channel("master").volume), "100%");
  mixer().resetPan("vocals", MixerOperations::PanScope::ownVoice);
  // The count is still the 1 from `setVolume`: neither the volume reset nor the pan reset asked
  // for a save.
  EXPECT_EQ(autosaves.count(), 1);
}

TEST(MixerTexts, PanAndVolume) {
  // Only the first pair is spelled out; it fixes the element type for the rest. The side comes
  // from the sign and the number is rounded, so -0.004 reads "L 0" while exact zero reads "C".
  for (const auto& [pan, text] : {std::pair{0.25, "R 25"}, {-0.6, "L 60"}, {0.0, "C"}, {1.0, "R 100"}, {-0.004, "L 0"}})
    EXPECT_EQ(MixerOperations::panText(pan), text) << pan;
  EXPECT_EQ(MixerOperations::volumeText(1.234), "123%");
}

// In the second case kick and snare are missing from the result, because the drums strip stands
// for them. Banjo and cello then follow the leading stems in alphabetical order.
TEST(MeterBridgeOrder, PopRockFirstThenAlphabeticalAndInstrumentalLast) {
  struct Case {
    OrderedSet<QString> stems;
    std::vector<QString> expected;
  };
  for (const Case& c :
       {Case{{"other", "bass", "vocals", "instrumental", "violin"},
             {"vocals", "bass", "other", "violin", "instrumental"}},
        Case{{"kick", "drums", "snare", "vocals", "cello", "banjo"}, {"vocals", "drums", "banjo", "cello"}},
        Case{{}, {}}})
    EXPECT_EQ(MixerOperations::meterBridgeOrder(c.stems), c.expected);
}

TEST_F(MixerTest, NudgeStopsAtTenSecondsEitherWay) {
  // One nudge more than the hundred needed to reach 10 s, so the last must be held at the limit.
  // The 250 steps back would likewise end at -15 s without one.
  for (int i = 0; i < 101; ++i) mixer().nudgeStemOffset("bass", 0.1);
  EXPECT_DOUBLE_EQ(*state->stemOffsets.get("bass"), 10.0);
  for (int i = 0; i < 250; ++i) mixer().nudgeStemOffset("bass", -0.1);
  EXPECT_DOUBLE_EQ(*state->stemOffsets.get("bass"), -10.0);
  state->stemOffsets.insertOrAssign("vocals", 0.37);  // found by an alignment
  mixer().nudgeStemOffset("vocals", 0.1);
  // The nudge is added to the offset as it stands; snapping to tenths would give 0.5 here.
  EXPECT_DOUBLE_EQ(*state->stemOffsets.get("vocals"), 0.47);
}

TEST_F(MixerTest, DrumBusLevelIsTheRootOfThePiecesSummedSquares) {
  // Installed before any level is set, since the bus level is then expected to follow each change
  // of its pieces.
  mixer().installDrumMeter();
  struct Case {
    double kick, snare, bus;
  };
  // 0.6 and 0.8 give the root of 0.36 + 0.64, exactly 1. Two pieces at 0.9 would give about 1.27
  // and are held at 1, and the last case checks that the bus falls back to zero.
  for (const Case& c : {Case{0.6, 0.8, 1.0}, Case{0.3, 0.4, 0.5}, Case{0.9, 0.9, 1.0}, Case{0, 0, 0}}) {
    state->meterLevel("kick").setValue(c.kick);
    state->meterLevel("snare").setValue(c.snare);
    EXPECT_NEAR(state->meterLevel("drums").value(), c.bus, 1e-9) << c.kick << " " << c.snare;
  }
}

TEST_F(MixerTest, MetersShowLevelsOnlyWhilePlayingLiveAndUnmuted) {
  using Kind = MixerOperations::StripKind;
  // The levels stay at these values throughout; only the conditions for showing them change, one
  // at a time.
  state->meterLevel("vocals").setValue(0.7);
  state->meterLevel("master").setValue(0.5);
  EXPECT_EQ(mixer().shownLevel("vocals", Kind::channel), 0.0) << "transport stopped";
  state->isPlaying = true;
  EXPECT_EQ(mixer().shownLevel("vocals", Kind::channel), 0.0) << "not heard";
  // The master has no layer of its own, so its meter depends on whether any stem is heard.
  EXPECT_EQ(mixer().shownLevel("master", Kind::master), 0.0) << "nothing heard at all";
  state->activeLayers.insert("vocals");
  EXPECT_EQ(mixer().shownLevel("vocals", Kind::channel), 0.7);
  EXPECT_EQ(mixer().shownLevel("master", Kind::master), 0.5);
  channel("vocals").isMuted = true;
  EXPECT_EQ(mixer().shownLevel("vocals", Kind::channel), 0.0);
}

TEST_F(MixerTest, ChipSelectsItsStemWithXrayModeFromItsContours) {
  state->allStemsNotes.insertOrAssign("vocals", Json::parse(R"([{"start_time":0,"end_time":1,"contour":[1,2]}])"));
  state->allStemsNotes.insertOrAssign("bass", Json::parse(R"([{"start_time":0,"end_time":1}])"));
  state->generatedStems.insert("vocals");
  state->generatedStems.insert("bass");
  mixer().selectStemFromChip("vocals");
  EXPECT_EQ(state->selectedStem, "vocals");
  EXPECT_TRUE(state->isXrayMode);
  // Bass comes second because its notes have no contour: the mode switched on by the vocals has to
  // be switched off again.
  mixer().selectStemFromChip("bass");
  EXPECT_FALSE(state->isXrayMode);
}

TEST_F(MixerTest, TenThousandFaderMovesGoThroughWithoutHoldingTheInterface) {
  loadStem("vocals", sine(3, 440, 0.5));
  play();
  // The loop sweeps the fader from 0 to 1.49 over and over and ends at 0.99. The final 0.25 is far
  // enough from that to show a stale value: about 0.088 is expected, against 0.35.
  for (int i = 0; i < 10000; ++i) mixer().setVolume("vocals", (i % 150) / 100.0);
  mixer().setVolume("vocals", 0.25);
  test::renderMix(1024);
  EXPECT_NEAR(toneNow(440), 0.25 * 0.5 * std::cos(M_PI / 4), 0.01) << "the last movement is the one heard";
}

}  // namespace
