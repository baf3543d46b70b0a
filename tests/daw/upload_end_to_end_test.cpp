// The whole upload road against the real local processing service: a sung
// melody uploaded as a single "vocals" stem is analysed, its notes arrive in
// the state, and the stem plays in sync with the original mix.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

#include "audio/audio_engine.h"
#include "core/async.h"
#include "core/settings.h"
#include "core/timings.h"
#include "main/tonvik_daw_state.h"
#include "models/note_record.h"
#include "support/fake_platform.h"
#include "support/test_audio.h"

using namespace tonvik;

namespace {

struct SungNote {
  double startSec, endSec, midi;
};

// A voice-like tone: a few harmonics with a gentle vibrato, rests between notes.
std::vector<float> singMelody(const std::vector<SungNote>& notes, double totalSec) {
  const int rate = 44100;
  std::vector<float> out(static_cast<size_t>(totalSec * rate), 0.0f);
  for (const auto& n : notes) {
    double phase = 0.0;
    const size_t a = static_cast<size_t>(n.startSec * rate), b = static_cast<size_t>(n.endSec * rate);
    for (size_t i = a; i < b && i < out.size(); ++i) {
      const double t = (i - a) / double(rate);
      const double cents = 20.0 * std::sin(2 * M_PI * 5.5 * t);
      const double hz = 440.0 * std::pow(2.0, (n.midi + cents / 100.0 - 69.0) / 12.0);
      phase += 2 * M_PI * hz / rate;
      const double env = std::min({1.0, t / 0.03, (n.endSec - n.startSec - t) / 0.03});
      out[i] = static_cast<float>(0.4 * env * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase)));
    }
  }
  return out;
}

class ClientServiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    service.setProgram(QStringLiteral(TONVIK_PROCESSING_PATH));
    service.setArguments({"serve", "--data", serviceData.path(), "--port", "0"});
    service.start();
    ASSERT_TRUE(service.waitForStarted(10000));
    QByteArray out;
    while (!out.contains("listening on ")) {
      ASSERT_TRUE(service.waitForReadyRead(20000)) << out.toStdString();
      out += service.readAllStandardOutput();
    }
    const int at = out.indexOf("listening on ") + 13;
    baseUrl = QString::fromUtf8(out.mid(at, out.indexOf('\n', at) - at)).trimmed();

    Timings t;
    t.pollPeriod = std::chrono::milliseconds(50);
    setTimings(t);
    ASSERT_TRUE(env.engineReady());
  }
  void TearDown() override {
    service.terminate();
    service.waitForFinished(10000);
    setTimings(Timings{});
  }

  QProcess service;
  QTemporaryDir serviceData;
  test::OfflineWorkstationEnvironment env;
  const QDir docs{env.documents()};
  QString baseUrl;
  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
};

class VocalsOnly : public UploadDialogs {
 public:
  QCoro::Task<std::optional<UploadChoice>> showUploadTypeDialog(QWidget*, QStringList) override {
    co_return UploadChoice{"stem", "vocals"};
  }
  QCoro::Task<std::optional<QString>> showAcousticProfileDialog(QWidget*) override { co_return std::nullopt; }
  QCoro::Task<std::optional<InstrumentChoice>> showOptimizeMixDialog(QWidget*) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> showIdentifyImportedTrackDialog(QWidget*, QStringList) override {
    co_return std::nullopt;
  }
};

TEST_F(ClientServiceEndToEnd, SungMelodyBecomesNotesAndPlaysInSyncWithTheMix) {
  const std::vector<SungNote> melody = {{0.3, 0.9, 60}, {1.1, 1.7, 64}, {1.9, 2.5, 67}, {2.7, 3.6, 72}};
  const QString path = docs.filePath(QStringLiteral("melody.wav"));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(test::wavFromSamples(singMelody(melody, 4.0)));
  f.close();
  platform.filePicker->answers.push_back(platform::PickedFile{path, QStringLiteral("melody.wav")});

  TonvikDAWState state;
  state.serviceBaseUrl = baseUrl;
  state.api().setDialogs(std::make_unique<VocalsOnly>());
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
  EXPECT_EQ(matched, static_cast<int>(melody.size()));
  EXPECT_GT(state.songDuration, 3.9);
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
