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
#include "support/coroutines.h"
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

namespace {

// The forensic tools of the workstation against the real service: a doubled
// take delayed by 0.37 s is pulled back into place, a sung stem gets an
// inspection report, and a drum pattern gives a bar grid.
TEST_F(ClientServiceEndToEnd, ForensicToolsOnARealService) {
  const testfx::VoiceFixture voice = testfx::makeSungVoice();
  std::vector<float> delayedSamples(static_cast<size_t>(0.37 * voice.sampleRateHz), 0.0f);
  delayedSamples.insert(delayedSamples.end(), voice.samples.begin(), voice.samples.end());
  const std::vector<float>& delayed = delayedSamples;
  auto contourNotes = [&](double shiftSec) {
    Json notes = Json::array();
    for (const auto& n : voice.notes)
      notes.push_back({{"start_time", n.startSec + shiftSec},
                       {"end_time", n.endSec + shiftSec},
                       {"actual_midi", n.midi},
                       {"contour", Json::array({0.0, 0.0})}});
    return notes;
  };
  TonvikDAWState state;
  state.serviceBaseUrl = baseUrl;
  state.songDuration = static_cast<double>(delayed.size()) / voice.sampleRateHz;
  state.selectedStem = "vocals";
  for (const auto& [key, label, samples, shift] :
       {std::tuple{QStringLiteral("vocals"), QStringLiteral("Lead"), &voice.samples, 0.0},
        std::tuple{QStringLiteral("vocals2"), QStringLiteral("Double"), &delayed, 0.37}}) {
    state.stemAudioBuffers.insertOrAssign(key, test::wavFromSamples(*samples, voice.sampleRateHz));
    state.allStemsNotes.insertOrAssign(key, contourNotes(shift));
    state.channels.push_back(AudioChannel{key, label, key, QStringLiteral("vocals")});
  }

  // Alignment.
  Timings t = timings();
  t.dualTakePollPeriod = std::chrono::milliseconds(50);
  setTimings(t);
  const auto summary =
      test::awaitTask(state.api().runAnyToAnyForensicAlign(state.channels[0], state.channels[1]), 120000);
  ASSERT_TRUE(summary.has_value()) << state.statusMessage.toStdString();
  EXPECT_NEAR(summary->offsetSec, -0.37, 0.01);
  EXPECT_GT(summary->confidence, 0.85);
  EXPECT_GT(summary->matchedSegments, 0);
  EXPECT_TRUE(state.isDualContourActive);
  // Take B's notes now start where take A's do.
  const Json& shifted = *state.allStemsNotes.get("vocals2");
  ASSERT_FALSE(shifted.empty());
  EXPECT_NEAR(json::number(shifted[0], "start_time", -1.0), voice.notes[0].startSec, 0.02);
  ASSERT_TRUE(state.stemSources.contains("vocals2"));

  // Inspection of the sung stem.
  const std::optional<Json> report = test::awaitTask(state.api().runAiVocalInspection(), 120000);
  ASSERT_TRUE(report.has_value());
  const double score = json::number((*report)["summary"], "ai_probability_score", -1.0);
  EXPECT_GE(score, 0.0);
  EXPECT_LE(score, 100.0);
  EXPECT_TRUE(state.aiDetectionResult.has_value());

  // Bar grid from a 4/4 drum pattern at 120 BPM sent as the drum stem.
  // A drummer leaning on the one, as the grid needs to tell the bar's start.
  const testfx::DrumFixture drums =
      testfx::makeDrumPattern(16.0, voice.sampleRateHz, testfx::DrumPatternOptions{120.0, 1.6});
  state.stemAudioBuffers.insertOrAssign("drums", test::wavFromSamples(drums.samples, drums.sampleRateHz));
  state.originalMixBytes = QByteArray("unused");
  QStringList notices;
  QObject::connect(&state, &TonvikDAWStateBase::noticeRequested, [&](const QString& m) { notices << m; });
  ASSERT_TRUE(test::runToCompletion(state.api().runRhythmAnalysis(), 120000));
  ASSERT_EQ(notices.size(), 1);
  EXPECT_TRUE(notices[0].startsWith("Tempo Map Ready! Found ")) << notices[0].toStdString();
  ASSERT_GE(state.barLines.size(), 6u);
  int close = 0;
  for (double bar : state.barLines)
    for (double truth : drums.barSec) close += std::abs(bar - truth) < 0.03 ? 1 : 0;
  EXPECT_GE(close, static_cast<int>(drums.barSec.size()) - 1) << [&] {
    std::string found;
    for (double bar : state.barLines) found += std::to_string(bar) + " ";
    found += "| truth ";
    for (double bar : drums.barSec) found += std::to_string(bar) + " ";
    return found;
  }();
  ASSERT_FALSE(state.tempoMap.empty());
  EXPECT_NEAR(state.tempoMap[0].bpm, 120.0, 1.0);
}

}  // namespace
