/*
 * Gives each test a fresh state whose service address is a local scripted server, with signal
 * spies and a log sink attached before any flow starts. A test queues responses on the server,
 * runs a flow to its end and then looks at the recorded requests, notices and log lines. Teardown
 * removes the log sink and the state while the fixture members they use are still alive.
 */
#pragma once
// A workstation state on the offline engine talking to a scripted processing
// service on 127.0.0.1, with its notices, previews and event-log lines
// recorded: the ground of the service flows' tests.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "core/app_context.h"
#include "core/async.h"
#include "core/timings.h"
#include "main/tonvik_daw_state.h"
#include "support/coroutines.h"
#include "support/fake_platform.h"
#include "support/local_http_server.h"
#include "support/test_audio.h"

namespace tonvik::test {

// A note record with the three keys every flow reads.
inline Json noteRecord(double startSec, double endSec, double midi = 60.0) {
  return Json{{"start_time", startSec}, {"end_time", endSec}, {"actual_midi", midi}};
}

class ServiceFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.engineReady());
    Timings t;
    // Set before the state exists; at 2 ms between polls, a flow that asks for progress several
    // times still ends quickly.
    t.pollPeriod = std::chrono::milliseconds(2);
    setTimings(t);
    state = std::make_unique<TonvikDAWState>();
    state->serviceBaseUrl = server.baseUrl();
    notices = std::make_unique<QSignalSpy>(state.get(), &TonvikDAWStateBase::noticeRequested);
    previews = std::make_unique<QSignalSpy>(state.get(), &TonvikDAWStateBase::previewNoticeRequested);
    // The sink captures this fixture, so TearDown has to drop it before the fixture is destroyed.
    appContext().eventLog = makeEventLog([this](const QString& m, const QString&) { logs << m; });
  }
  void TearDown() override {
    appContext().eventLog.reset();
    state.reset();
    setTimings(Timings{});
  }
  QStringList noticeTexts() const {
    QStringList out;
    for (const auto& args : *notices) out << args.at(0).toString();
    return out;
  }
  // A failed assertion leaves only this helper; the calling test goes on after it.
  void run(QCoro::Task<> task) { ASSERT_TRUE(test::runToCompletion(std::move(task))); }
  QString cacheFile(const QString& name, const QByteArray& bytes) {
    const QString path = QDir(env.documents()).filePath(name);
    QFile f(path);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // The file is flushed and closed when `f` goes out of scope.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }
  // A song with one sung stem, its cache file and a service session.
  void song() {
    // One second here and two for the stem below give 88,244 and 176,444 bytes, so the two files
    // can be told apart by size.
    state->originalMixBytes = test::sineWav(1);
    state->originalFileName = "take.final.wav";
    state->originalMixLocalPath = cacheFile("cached_original_mix.dat", *state->originalMixBytes);
    state->currentTaskId = QStringLiteral("t1");
    state->selectedStem = "vocals";
    state->allStemsNotes.insertOrAssign("vocals", Json::array({noteRecord(0, 1), noteRecord(1, 2, 62)}));
    state->stemFilePaths.insertOrAssign("vocals", cacheFile("t1_vocals.ogg", test::sineWav(2)));
    state->dirtyStems.insert("vocals");
  }
  static CannedResponse ok(const Json& j) { return {200, QByteArray::fromStdString(j.dump()), {}, 0}; }
  static CannedResponse complete(const Json& result) {
    return ok({{"status", "complete"}, {"progress", 100}, {"message", "Done"}, {"result", result}});
  }

  // Members are built in this order and destroyed in reverse: `platform` must come before `scope`,
  // which is constructed from it.
  test::OfflineWorkstationEnvironment env;
  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
  test::LocalHttpServer server;
  std::unique_ptr<TonvikDAWState> state;
  std::unique_ptr<QSignalSpy> notices;
  std::unique_ptr<QSignalSpy> previews;
  QStringList logs;
};

}  // namespace tonvik::test
