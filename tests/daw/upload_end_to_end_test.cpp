// The whole upload road against the real local processing service: a sung
// melody uploaded as a single "vocals" stem is analysed, its notes arrive in
// the state, and the stem plays in sync with the original mix.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

#include "audio/audio_engine.h"
#include "core/async.h"
#include "core/settings.h"
#include "core/timings.h"
#include "main/tonvik_daw_state.h"
#include "models/note_record.h"
#include "common/child_process.h"
#include "common/synth_voice.h"
#include "common/temp_dir.h"
#include "support/fake_platform.h"
#include "support/scripted_dialogs.h"
#include "support/test_audio.h"

using namespace tonvik;

namespace {

class ClientServiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_unique<testsupport::ServerProcess>(
        TONVIK_PROCESSING_PATH, std::vector<std::string>{"serve", "--data", serviceData.path().string()},
        std::chrono::seconds(20));
    ASSERT_NE(service->port(), 0) << service->firstLine();
    baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(service->port());

    Timings t;
    t.pollPeriod = std::chrono::milliseconds(50);
    setTimings(t);
    ASSERT_TRUE(env.engineReady());
  }
  void TearDown() override {
    if (service) service->process().terminate(std::chrono::seconds(10));
    setTimings(Timings{});
  }

  testsupport::TempDir serviceData;
  std::unique_ptr<testsupport::ServerProcess> service;
  test::OfflineWorkstationEnvironment env;
  const QDir docs{env.documents()};
  QString baseUrl;
  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
};

TEST_F(ClientServiceEndToEnd, SungMelodyBecomesNotesAndPlaysInSyncWithTheMix) {
  const testfx::VoiceFixture voice = testfx::makeSungVoice();
  const std::vector<testfx::TruthNote>& melody = voice.notes;
  const QString path = docs.filePath(QStringLiteral("melody.wav"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(test::wavFromSamples(voice.samples, voice.sampleRateHz));
  f.close();
  platform.filePicker->answers.push_back(platform::PickedFile{path, QStringLiteral("melody.wav")});

  TonvikDAWState state;
  state.serviceBaseUrl = baseUrl;
  state.api().setDialogs(test::ScriptedDialogs::vocalsStem());
  launchDetached(state.api().loadFileAndAnalyze(nullptr));
  ASSERT_TRUE(test::waitUntil(
      [&] { return state.generatedStems.contains("vocals") && !state.isProcessing && state.loadingStems.empty(); },
      90000))
      << state.statusMessage.toStdString();

  // The channel and the notes are in the state.
  ASSERT_EQ(state.channels.size(), 1u);
  EXPECT_EQ(state.channels[0].stemKey, QStringLiteral("vocals"));
  const Json& notes = *state.allStemsNotes.get("vocals");
  ASSERT_GE(notes.size(), melody.size());
  int matched = 0;
  for (const auto& truth : melody) {
    for (const auto& n : notes) {
      NoteView v(n);
      if (std::abs(v.startTime() - truth.startSec) < 0.05 && std::abs(v.actualMidi() - truth.midi) < 0.5) {
        ++matched;
        break;
      }
    }
  }
  // The service's promise for sung material: nine notes in ten within 50 ms
  // and half a semitone, glides and vibrato included.
  EXPECT_GE(matched * 10, static_cast<int>(melody.size()) * 9) << matched << " of " << melody.size();
  EXPECT_GT(state.songDuration, melody.back().endSec);
  EXPECT_FALSE(state.getChannelState("vocals").rmsEnvelope.empty());

  // The uploaded stem plays from memory; dropped from memory, it comes back
  // from the service's stem route as an Ogg cache file and streams from disk.
  ASSERT_TRUE(state.stemHandles.contains("vocals"));
  EXPECT_EQ(audioEngine().sourceInfo(*state.stemSources.get("vocals"))->name,
            (*state.currentTaskId + "_vocals_aligned").toStdString());
  state.stemAudioBuffers.remove("vocals");
  ASSERT_TRUE(test::runToCompletion(
      state.audio().loadStemPlayerSource(QStringLiteral("vocals"), state.serviceBaseUrl, *state.currentTaskId), 60000));
  const QString cache = docs.filePath(*state.currentTaskId + "_vocals.ogg");
  ASSERT_TRUE(QFile::exists(cache));
  EXPECT_EQ(audioEngine().sourceInfo(*state.stemSources.get("vocals"))->kind, engine::SourceKind::Streamed);
  ASSERT_TRUE(state.originalMixHandle.has_value());
  state.getChannelState("original").isMuted = false;
  state.jumpToTimelinePosition(1.0);
  launchDetached(state.audio().playAllPlayers());
  std::vector<float> block(256 * 2);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(audioEngine().renderOffline(block).ok());
  const double mixPos = audioEngine().playPositionSec(*state.originalMixHandle);
  const double stemPos = audioEngine().playPositionSec(*state.stemHandles.get("vocals"));
  EXPECT_GT(mixPos, 1.1);
  EXPECT_NEAR(stemPos, mixPos, 1.0 / 44100.0);
}

}  // namespace
