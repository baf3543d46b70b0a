// The workstation's engine operations on the offline backend: effective
// volumes, the stem load paths and their guard, seeking with nudge offsets,
// the transport and the original mix re-created on unmute.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

#include "core/app_context.h"
#include "audio/audio_engine.h"
#include "core/async.h"
#include "core/settings.h"
#include "main/tonvik_daw_state.h"
#include "support/fake_platform.h"
#include "support/local_http_server.h"
#include "support/test_audio.h"

using namespace tonvik;

namespace {

using test::sineWav;

// Each test gets a fresh workstation state, a scripted local server and an offline engine. Sound
// advances in the blocks a test asks for, so a seek, play or pause is followed by a render before
// positions or levels are read.
class AudioControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the test framework skip the test body, so no test runs on an
    // engine that did not start.
    ASSERT_TRUE(env.engineReady());
    state = std::make_unique<TonvikDAWState>();
    state->serviceBaseUrl = server.baseUrl();
    notices = std::make_unique<QSignalSpy>(state.get(), &TonvikDAWStateBase::noticeRequested);
    // Only the message is kept; the second argument is dropped. Tests tell which load path ran by
    // searching these lines.
    appContext().eventLog = makeEventLog([this](const QString& m, const QString&) { logs << m; });
  }
  void TearDown() override {
    // The log callback writes into this fixture's list, so it is detached before the state is
    // destroyed and before the list itself goes.
    appContext().eventLog.reset();
    state.reset();  // gives the project's sounds back; the engine runs on
  }

  // One block is 256 stereo frames, about 5.8 ms at 44.1 kHz. The assertion inside leaves only
  // this helper, so the calling test carries on after a failed render.
  void render(int blocks = 1) {
    std::vector<float> out(256 * 2);
    for (int i = 0; i < blocks; ++i) ASSERT_TRUE(audioEngine().renderOffline(out).ok());
  }
  // Milliseconds make the rounding of a seek target to a whole millisecond visible in the expected
  // values.
  double positionMs(VoiceHandle h) { return audioEngine().playPositionSec(h) * 1000.0; }
  static float peak(const std::vector<float>& samples) {
    float p = 0;
    for (float v : samples) p = std::max(p, std::abs(v));
    return p;
  }

  // Waits until the load has run to its end, not until it has succeeded: the failure tests below
  // use the same helper and look at what the load left behind.
  void load(const QString& stem, const QString& taskId = QStringLiteral("t1")) {
    ASSERT_TRUE(test::runToCompletion(state->audio().loadStemPlayerSource(stem, server.baseUrl(), taskId)));
  }

  // Matching by prefix lets a test leave out the changing tail of a line, such as a path.
  int logCount(const QString& prefix) const {
    return static_cast<int>(
        std::count_if(logs.begin(), logs.end(), [&](const QString& l) { return l.startsWith(prefix); }));
  }

  // Declared first and so destroyed last, after the state and the server. The folder below is
  // built from it, and the scoped context needs the platform declared above itself, so the order
  // of these members matters.
  test::OfflineWorkstationEnvironment env;
  const QDir docs{env.documents()};
  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
  test::LocalHttpServer server;
  std::unique_ptr<TonvikDAWState> state;
  std::unique_ptr<QSignalSpy> notices;
  QStringList logs;
};

// One volume rule: the setup changes a fresh state, then the gain of the named channel is read as
// a linear factor, where 1.0 is unchanged.
struct VolumeCase {
  const char* name;
  std::function<void(TonvikDAWState&)> setup;
  const char* channel;
  double expected;
};

// Joins the fixture with a case, so every row of the table runs with its own new state and no mute
// or solo carries over.
class EffectiveVolume : public AudioControllerTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(EffectiveVolume, FollowsMuteBusSoloAndMakeUpGain) {
  GetParam().setup(*state);
  // The tolerance allows for expected gains written to one decimal, as with the 2.2 for default
  // make-up.
  EXPECT_NEAR(state->getEffectiveVolume(QString::fromLatin1(GetParam().channel)), GetParam().expected, 0.005);
}

// The solo rows show that the relation runs one way. Soloing the drums bus keeps its pieces
// audible, while soloing one piece silences the bus channel and the other pieces. The case name
// becomes part of the test name, so it must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Rules, EffectiveVolume,
    ::testing::Values(
        VolumeCase{"DefaultsAreUnity", [](TonvikDAWState&) {}, "vocals", 1.0},
        VolumeCase{"MutedIsSilent", [](TonvikDAWState& s) { s.getChannelState("vocals").isMuted = true; }, "vocals",
                   0.0},
        VolumeCase{"CompressorMakeUpWithDefaults",
                   [](TonvikDAWState& s) { s.getChannelState("vocals").plugin3 = "Compressor"; }, "vocals", 2.2},
        VolumeCase{"RatioOneHasNoMakeUp",
                   [](TonvikDAWState& s) {
                     auto& c = s.getChannelState("vocals");
                     c.plugin1 = "Compressor";
                     // Make-up depends on 1 − 1/ratio, which is 0 at ratio 1, so the gain is 0 dB
                     // whatever the threshold.
                     c.compressorRatio = 1.0;
                   },
                   "vocals", 1.0},
        VolumeCase{"LimitedToFour",
                   [](TonvikDAWState& s) {
                     auto& c = s.getChannelState("vocals");
                     // The fader multiplies the make-up gain: 1.5 × about 3 gives about 4.5, which
                     // is then cut to 4.0. Without the limit this row would fail.
                     c.volume = 1.5;
                     c.plugin2 = "Compressor";
                     c.compressorThreshold = -40;  // 40 × (1 − 1/ratio) × 0.4 = 9.54 dB → ×3
                     c.compressorRatio = 2.5;
                   },
                   "vocals", 4.0},
        VolumeCase{"DrumBusScalesPieces",
                   [](TonvikDAWState& s) {
                     // The bus fader multiplies the piece's own fader: 0.5 × 0.8 = 0.4.
                     s.getChannelState("drums").volume = 0.5;
                     s.getChannelState("kick").volume = 0.8;
                   },
                   "kick", 0.4},
        VolumeCase{"MutedBusSilencesPieces",
                   [](TonvikDAWState& s) {
                     // A muted bus counts as zero, so even a piece boosted to 2.0 stays silent.
                     s.getChannelState("drums").isMuted = true;
                     s.getChannelState("snare").volume = 2.0;
                   },
                   "snare", 0.0},
        VolumeCase{"SoloedDrumsKeepPieces", [](TonvikDAWState& s) { s.soloedChannels.insert("drums"); }, "hihat", 1.0},
        VolumeCase{"SoloedDrumsSilenceOthers", [](TonvikDAWState& s) { s.soloedChannels.insert("drums"); }, "vocals",
                   0.0},
        VolumeCase{"SoloedKickSilencesDrums", [](TonvikDAWState& s) { s.soloedChannels.insert("kick"); }, "drums", 0.0},
        VolumeCase{"SoloedKickSilencesSnare", [](TonvikDAWState& s) { s.soloedChannels.insert("kick"); }, "snare", 0.0},
        VolumeCase{"SoloedKickSounds", [](TonvikDAWState& s) { s.soloedChannels.insert("kick"); }, "kick", 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks that a seek is rounded to whole milliseconds after the nudge is taken off. 3.0625 s is
// exact in binary, so 3062.5 ms is a true half and goes up to 3063.
TEST_F(AudioControllerTest, SeekRoundsHalvesAwayAndRespectsNudgeOffsets) {
  state->stemAudioBuffers.insertOrAssign("vocals", sineWav(6));
  state->stemAudioBuffers.insertOrAssign("bass", sineWav(6, 110));
  // Half a second of nudge means the bass begins at 0.5 s of the song, so song time t is bass time
  // t − 0.5.
  state->stemOffsets.insertOrAssign("bass", 0.5);
  load("vocals");
  load("bass");
  const VoiceHandle vocals = *state->stemHandles.get("vocals");
  const VoiceHandle bass = *state->stemHandles.get("bass");

  state->audio().seekAllPlayers(3.0625);
  // The seek takes effect in the next block. The voices are still paused, so rendering that block
  // does not move them past the target.
  render();
  EXPECT_NEAR(positionMs(vocals), 3063.0, 0.01);
  EXPECT_NEAR(positionMs(bass), 2563.0, 0.01);  // 3.0625 − 0.5

  // For the bass this would be 0.2 − 0.5 = −0.3 s, which is held at 0 instead.
  state->audio().seekAllPlayers(0.2);  // before the nudged stem's start
  render();
  EXPECT_NEAR(positionMs(bass), 0.0, 0.01);
  // Playback begins here 0.3 s before the bass is due.
  state->playheadPosition = 0.2;
  launchDetached(state->audio().playAllPlayers());
  // Eight blocks are 2048 frames, about 46 ms. That is enough to see the vocals move and far short
  // of the 300 ms after which the bass would be due.
  render(8);
  EXPECT_GT(positionMs(vocals), 200.0);      // playing
  EXPECT_NEAR(positionMs(bass), 0.0, 0.01);  // left paused at its start
  EXPECT_TRUE(state->isPlaying);

  state->audio().pauseAllPlayers();
  // One block lets the pause land before the position is noted; the four after it would show any
  // voice still running.
  render();
  const double paused = positionMs(vocals);
  render(4);
  EXPECT_DOUBLE_EQ(positionMs(vocals), paused);
  EXPECT_FALSE(state->isPlaying);
}

// Meter values are set by hand here, because the point is what pausing does to them and not how
// they are measured.
TEST_F(AudioControllerTest, StoppingPlaybackDropsEveryMeterToZero) {
  state->stemAudioBuffers.insertOrAssign("vocals", sineWav(6));
  load("vocals");
  launchDetached(state->audio().playAllPlayers());
  render(4);
  ASSERT_TRUE(state->isPlaying);
  // As the frames left them while the song played.
  for (const char* channel : {"vocals", "master", "kick", "synth"}) state->meterLevel(channel).setValue(0.7);
  // Kick and synth have no sound loaded, yet their meters must fall too. Nothing is rendered
  // before the check, so the reset has to happen within this call.
  state->audio().pauseAllPlayers();
  for (const auto& [name, level] : state->meterLevels) EXPECT_EQ(level->value(), 0.0) << name.toStdString();
  // Keeps the loop above from passing merely because there were no meters to look at.
  EXPECT_FALSE(state->meterLevels.empty());
}

// Runs the same call twice, once with the stem marked as loading and once without, so that the
// mark alone explains the difference.
TEST_F(AudioControllerTest, SecondLoadOfTheSameStemIsIgnoredWhileOneRuns) {
  state->stemAudioBuffers.insertOrAssign("vocals", sineWav(1));
  int finished = 0;
  // The controller and the counter are parameters because a coroutine keeps those in its own
  // frame, while captures would stay behind in the lambda object.
  auto flow = [](DawAudioController& a, int* n) -> QCoro::Task<> {
    // No service address is given: the audio is already in memory, so nothing needs to be
    // downloaded.
    co_await a.loadStemPlayerSource(QStringLiteral("vocals"), QString(), QStringLiteral("t1"));
    ++*n;
  };
  // A load under way (a one-second buffer may decode before the first load
  // awaits it, so the test marks it instead of racing one).
  state->update([&] { state->loadingStems.insert("vocals"); });
  launchDetached(flow(state->audio(), &finished));
  // The counter is read with no event loop turn in between, so the ignored load must finish
  // without suspending.
  EXPECT_EQ(finished, 1) << "returns at once";
  EXPECT_EQ(logCount("Loading aligned/cached RAM buffer for track [vocals]"), 0);
  EXPECT_FALSE(state->stemHandles.contains("vocals"));

  // With the mark gone, the same call must now go through, which shows that a blocked load leaves
  // nothing behind that blocks later ones.
  state->update([&] { state->loadingStems.remove("vocals"); });
  launchDetached(flow(state->audio(), &finished));
  // Waits for the removal of the loading mark as well as for the end of the flow, since a mark
  // left behind would make later loads return early.
  ASSERT_TRUE(test::waitUntil([&] { return finished == 2 && state->loadingStems.empty(); }));
  EXPECT_EQ(logCount("Loading aligned/cached RAM buffer for track [vocals]"), 1);
  EXPECT_TRUE(state->stemHandles.contains("vocals"));
  // Audio from memory is named after task, stem and an "_aligned" ending, here t1 + vocals.
  EXPECT_EQ(audioEngine().sourceInfo(*state->stemSources.get("vocals"))->name, "t1_vocals_aligned");
}

// Both sources are present and playable, so only the order of preference decides. The rendered
// audio is kept under the stem's key with "_rendered" added.
TEST_F(AudioControllerTest, RenderedBufferWinsOverThePlainCacheFile) {
  const QString cache = docs.filePath("t1_vocals.ogg");
  QFile f(cache);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(sineWav(1));
  // Closing flushes the data, so the cache file is complete on disk before the load could look at
  // it.
  f.close();
  state->stemFilePaths.insertOrAssign("vocals", cache);
  state->stemAudioBuffers.insertOrAssign("vocals_rendered", sineWav(2));
  load("vocals");
  EXPECT_EQ(logCount("Loading non-destructive rendered audio for track [vocals]..."), 1);
  EXPECT_EQ(logCount("Loading aligned/cached RAM buffer for track [vocals_rendered]..."), 1);
  // The cache line is absent, so the file was not used even as a second choice.
  EXPECT_EQ(logCount("Cache verified."), 0);
}

TEST_F(AudioControllerTest, CachedFileIsStreamedAndMissingOneIsDownloadedAndKept) {
  // Only one answer is scripted; the second load below has to do without the server.
  server.responses.push_back({200, sineWav(1)});
  state->activeLayers.insert("bass");
  load("bass", "t1");
  // Fatal on purpose: the next line reads the first request, which must exist.
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0].path, "/api/stem/t1/bass?format=ogg");
  // The cache name is task id, underscore, stem key and ".ogg", placed in the documents folder.
  const QString expected = docs.filePath("t1_bass.ogg");
  EXPECT_EQ(*state->stemFilePaths.get("bass"), expected);
  EXPECT_TRUE(QFileInfo::exists(expected));
  EXPECT_TRUE(state->stemHandles.contains("bass"));
  // A file on disk is streamed, unlike the stems in other tests that are loaded from memory
  // buffers.
  EXPECT_EQ(audioEngine().sourceInfo(*state->stemSources.get("bass"))->kind, engine::SourceKind::Streamed);

  load("bass", "t1");  // now from the cache: no second download
  EXPECT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(logCount("Cache verified. Streaming [bass] directly from storage path: " + expected), 1);
  EXPECT_TRUE(notices->isEmpty());
}

// One way for a load to fail. The error is the text after the log prefix, and the last field tells
// whether the failure comes before or after the service is asked.
struct LoadFailureCase {
  const char* name;
  const char* taskId;
  int status;  // 0: no answer scripted
  const char* error;
  bool requestMade;
};

class StemLoadFailure : public AudioControllerTest, public ::testing::WithParamInterface<LoadFailureCase> {};

TEST_P(StemLoadFailure, WarnsDropsTheLayerAndRestoresTheTransport) {
  // Where the status is 0 no answer is queued, as those loads must give up before making a
  // request.
  if (GetParam().status) server.responses.push_back({GetParam().status, "nope"});
  state->activeLayers.insert("piano");
  // Set with no voice playing: the load has to hand this flag back unchanged even when it fails.
  state->isPlaying = true;
  load("piano", QString::fromLatin1(GetParam().taskId));
  EXPECT_EQ(logCount(QStringLiteral("Audio Layer Processing Failure [Track: piano]: ") + GetParam().error), 1)
      << logs.join('\n').toStdString();
  ASSERT_EQ(notices->size(), 1);
  EXPECT_EQ(notices->at(0).at(0).toString(),
            QStringLiteral("Warning: Audio for piano could not be located on disk or downloaded. You may need to "
                           "re-generate this stem."));
  // The layer is taken out again, so the stem does not stay listed as active without any sound
  // behind it.
  EXPECT_FALSE(state->activeLayers.contains("piano"));
  EXPECT_FALSE(state->loadingStems.contains("piano"));
  EXPECT_TRUE(state->isPlaying);  // restored as it was
  EXPECT_EQ(!server.requests.empty(), GetParam().requestMade);
  // The body of a refused download, "nope", must not end up as a cache file, or a later load would
  // take it for audio.
  EXPECT_TRUE(docs.entryList(QDir::Files).isEmpty());  // nothing written
}

// A task id becomes part of a file name, as in t1_bass.ogg, so one with path parts is refused
// before a request is made. An empty id fails only because no cache path is known either.
INSTANTIATE_TEST_SUITE_P(
    Cases, StemLoadFailure,
    ::testing::Values(LoadFailureCase{"NoTaskIdNoCache", "", 0,
                                      "Cannot fetch stem: no valid server Task ID or offline cache path available.",
                                      false},
                      LoadFailureCase{"DownloadRefused", "t1", 404, "Stem fetch error 404", true},
                      LoadFailureCase{"PathLikeTaskId", "../etc", 0,
                                      "Refusing a task id or stem key that is not a plain name.", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The drums fader acts as a bus for the pieces and must not open the drums channel's own voice,
// even when raised to 2.0.
TEST_F(AudioControllerTest, DrumsVoiceStaysSilentThroughVolumeUpdates) {
  // Each stem its own tone, so the mix tells who is heard.
  state->stemAudioBuffers.insertOrAssign("drums", sineWav(2, 220.0));
  state->stemAudioBuffers.insertOrAssign("kick", sineWav(2, 880.0));
  load("drums");
  load("kick");
  state->getChannelState("drums").volume = 2.0;
  // Both ways of applying volumes are run, for all channels and for one stem, since either could
  // hand the bus gain to the drums voice.
  state->audio().refreshAllVolumes();
  state->audio().updateStemVolume("drums");
  state->playheadPosition = 0.0;
  launchDetached(state->audio().playAllPlayers());
  render(4);  // past the start fades
  // 4410 frames are 0.1 s, which holds 22 whole cycles of 220 Hz and 88 of 880 Hz. Whole cycles
  // keep one tone from showing up in the measurement of the other.
  const std::vector<float> out = test::renderMix(4410);
  EXPECT_GT(test::toneAmplitude(out, 2, 0, 880.0), 0.1);
  EXPECT_LT(test::toneAmplitude(out, 2, 0, 220.0), 1e-3);
}

// Starting playback leaves the playhead alone inside the trimmed range and moves it to the trim
// start otherwise.
TEST_F(AudioControllerTest, PlayButtonJumpsToTheMixStartOnlyOutsideTheTrims) {
  struct Case {
    double playhead, trimStart, trimEnd;
    double expectedPlayhead;
  };
  // The first case lies before the range (1 < 5, so it goes to 5) and the second after it (20 >
  // 15, so it goes to 0). The last two lie inside and keep their position.
  for (const Case& c : {Case{1.0, 5.0, 9999.0, 5.0}, Case{20.0, 0.0, 15.0, 0.0}, Case{29.0, 2.0, 9999.0, 29.0},
                        Case{10.0, 2.0, 15.0, 10.0}}) {
    // Cleared so that the first toggle of each case starts playback and the second stops it.
    state->isPlaying = false;
    state->playheadPosition = c.playhead;
    state->trimStart = c.trimStart;
    state->trimEnd = c.trimEnd;
    state->audio().toggleMasterTransport();
    EXPECT_DOUBLE_EQ(state->playheadPosition, c.expectedPlayhead) << c.playhead;
    EXPECT_TRUE(state->isPlaying);
    state->audio().toggleMasterTransport();
    EXPECT_FALSE(state->isPlaying);
  }
}

// Unlike a seek, which rounds 3062.5 ms up to 3063, re-creating the original cuts the fraction off
// and starts at 3062.
TEST_F(AudioControllerTest, UnmutedOriginalIsRecreatedAtTheTruncatedPlayhead) {
  state->originalMixBytes = sineWav(5);
  // Two dots in the name: only the last part, "wav", is carried over into the source name checked
  // below.
  state->originalFileName = "song.flac.wav";
  state->playheadPosition = 3.0625;
  state->getChannelState("original").isMuted = false;
  state->audio().refreshAllVolumes();
  // The refresh only starts the re-creation; the voice appears later, so the test has to wait for
  // its handle.
  ASSERT_TRUE(test::waitUntil([&] { return state->originalMixHandle.has_value(); }));
  render();
  EXPECT_NEAR(positionMs(*state->originalMixHandle), 3062.0, 0.01);
  EXPECT_TRUE(state->activeLayers.contains("original"));
  EXPECT_EQ(audioEngine().sourceInfo(*state->originalMixSource)->name, "master_revived.wav");
  // A file name without a dot falls back to "wav".
  EXPECT_EQ(DawAudioController::originalExtension("take"), QStringLiteral("wav"));
}

}  // namespace

namespace {

// Several fader moves while the original mix is being re-created start one
// voice, and that voice holds the latest song's audio even when an earlier
// song was re-created under the same name.
TEST_F(AudioControllerTest, OriginalMixIsRecreatedOnceWithTheCurrentSongsAudio) {
  state->originalFileName = "first.wav";
  state->originalMixBytes = sineWav(5, 220.0);
  state->getChannelState("original").isMuted = false;
  state->audio().refreshAllVolumes();
  ASSERT_TRUE(test::waitUntil([&] { return state->originalMixHandle.has_value(); }));

  // The next song, same extension; the old voice is gone with the old project.
  state->audio().releaseAllSounds();
  // Both songs end in ".wav", so both give the source the same name. Audio looked up by name alone
  // would still be the first song's 220 Hz tone.
  state->originalFileName = "second.wav";
  state->originalMixBytes = sineWav(5, 880.0);
  // Marked as playing, so the re-created voice is heard without a separate play call.
  state->isPlaying = true;
  // Three refreshes run back to back while no handle exists yet, so each of them finds the mix
  // missing.
  for (int i = 0; i < 3; ++i) state->audio().refreshAllVolumes();
  ASSERT_TRUE(test::waitUntil([&] { return state->originalMixHandle.has_value(); }));
  test::waitUntil([] { return false; }, 100);  // a stray second load would land by now
  render();                                    // commands land in the next block
  EXPECT_EQ(audioEngine().activeVoiceCount(), 1);

  render(4);
  const std::vector<float> out = test::renderMix(4410);
  EXPECT_GT(test::toneAmplitude(out, 2, 0, 880.0), 0.1);
  EXPECT_LT(test::toneAmplitude(out, 2, 0, 220.0), 1e-3);

  state->audio().pauseAllPlayers();
  render(4);
  // The peak covers every frequency, so any leftover voice would show, not just the two tones
  // measured above.
  EXPECT_LT(peak(test::renderMix(2048)), 1e-4f);
}

// Signing out disposes the workstation; the next one (after signing in again
// in the same process) loads and plays on the same engine.
TEST_F(AudioControllerTest, EngineOutlivesTheWorkstationAndServesTheNextOne) {
  // The second round repeats the whole cycle with a new state, so anything the first one left in
  // the engine would show up in its load or counts.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    state->stemAudioBuffers.insertOrAssign("vocals", sineWav(2, 440.0));
    load("vocals");
    ASSERT_TRUE(state->stemHandles.contains("vocals")) << logs.join('\n').toStdString();
    state->playheadPosition = 0.0;
    launchDetached(state->audio().playAllPlayers());
    render(4);
    EXPECT_GT(test::toneAmplitude(test::renderMix(4410), 2, 0, 440.0), 0.1);

    state->dispose();
    render();  // commands land in the next block
    EXPECT_TRUE(audioEngine().isInitialised());
    EXPECT_EQ(audioEngine().sourceCount(), 0u);  // the project's audio is given back
    EXPECT_EQ(audioEngine().activeVoiceCount(), 0);
    // The new state is built before the assignment destroys the old one, so both exist for a
    // moment. The old one has already given back its sounds through dispose().
    state = std::make_unique<TonvikDAWState>();
    state->serviceBaseUrl = server.baseUrl();
  }
}

}  // namespace

namespace {

// The pitch is a MIDI note number: 69 is 440 Hz and 81, an octave higher, is 880 Hz.
Json sungNote(double startSec, double endSec, double midi) {
  return Json{{"start_time", startSec}, {"end_time", endSec}, {"actual_midi", midi}};
}

// The synth layer plays the selected stem's notes; a second rendering after an
// edit replaces the first, and the transport comes back as it was.
TEST_F(AudioControllerTest, SynthLayerPlaysTheNotesAndARenderingReplacesTheLast) {
  state->selectedStem = "vocals";
  state->songDuration = 3.0;
  state->allStemsNotes.insertOrAssign("vocals", Json::array({sungNote(0.0, 2.5, 69)}));
  state->getChannelState("synth").isMuted = false;
  QSignalSpy changes(state.get(), &TonvikDAWStateBase::changed);
  ASSERT_TRUE(test::runToCompletion(state->audio().togglePlaybackSource()));
  EXPECT_TRUE(state->activeLayers.contains("synth"));
  EXPECT_FALSE(state->isRenderingSynth);
  EXPECT_TRUE(state->synthStatusMessage.isEmpty());
  ASSERT_TRUE(state->synthHandle.has_value());
  EXPECT_EQ(audioEngine().sourceInfo(*state->synthSource)->name, "synth_layer");

  // Half a second in lies well inside the note, which lasts until 2.5 s, so the captured audio
  // contains its tone.
  state->playheadPosition = 0.5;
  launchDetached(state->audio().playAllPlayers());
  render(4);
  std::vector<float> out = test::renderMix(4410);
  EXPECT_GT(test::toneAmplitude(out, 2, 0, 440.0), 0.05);

  // An octave up, re-rendered while playing: the layer follows the edit.
  (*state->allStemsNotes.edit("vocals"))[0]["actual_midi"] = 81;
  ASSERT_TRUE(test::runToCompletion(state->audio().refreshSynthLayerIfActive()));
  EXPECT_TRUE(state->isPlaying);
  render(4);
  out = test::renderMix(4410);
  EXPECT_GT(test::toneAmplitude(out, 2, 0, 880.0), 0.05);
  // The old pitch has to be gone, which shows the new rendering replaced the layer and was not
  // mixed on top of it.
  EXPECT_LT(test::toneAmplitude(out, 2, 0, 440.0), 1e-3);
  EXPECT_EQ(audioEngine().activeVoiceCount(), 1);
}

// Two separate reasons to do nothing: first the stem has no notes, then it has notes but the synth
// is not among the active layers.
TEST_F(AudioControllerTest, SynthLayerWithoutNotesOrOutsideTheActiveLayersDoesNothing) {
  state->selectedStem = "vocals";
  ASSERT_TRUE(test::runToCompletion(state->audio().loadSynthSource()));
  EXPECT_FALSE(state->synthSource.has_value());
  state->allStemsNotes.insertOrAssign("vocals", Json::array({sungNote(0.0, 1.0, 60)}));
  ASSERT_TRUE(test::runToCompletion(state->audio().refreshSynthLayerIfActive()));
  EXPECT_FALSE(state->synthSource.has_value());
  EXPECT_FALSE(state->isRenderingSynth);
}

// Pitch feedback: heard at once, half a second long, then silent.
TEST_F(AudioControllerTest, PreviewToneSoundsHalfASecondAtItsPitch) {
  ASSERT_TRUE(test::runToCompletion(state->audio().playPreviewTone(440.0)));
  // These two blocks are 512 frames of the tone, which the frame count further down subtracts
  // again.
  render(2);
  const std::vector<float> during = test::renderMix(8820);
  EXPECT_GT(test::toneAmplitude(during, 2, 0, 440.0), 0.05);
  test::renderMix(22050 - 8820 - 512 + 4410);  // past the half second
  // By now 512 + 8820 + 17128 = 26460 frames have gone by, which is 0.6 s and so 0.1 s past the
  // end of the tone.
  EXPECT_LT(peak(test::renderMix(2048)), 1e-4f);
  // A pitch of 0 Hz still completes normally; it is reported in the log and does not fail the
  // flow.
  ASSERT_TRUE(test::runToCompletion(state->audio().playPreviewTone(0.0)));
  EXPECT_TRUE(logs.contains(QStringLiteral("Preview error: no pitch at 0 Hz")));
}

}  // namespace
