/*
 * Checks that startup steps run strictly one after another, and that the default steps bring the
 * application up even when the audio session is refused. Steps run as a detached coroutine that
 * raises a flag at its end, while the test waits on that flag. The second test puts a fake
 * platform and a recording host into the application context before launching, because the steps
 * take their surroundings from there. It then inspects the global state they leave behind and
 * removes it.
 */
#include <QApplication>
#include <QStyle>
#include <QCoroTimer>
#include <QNetworkAccessManager>
#include <gtest/gtest.h>

#include "audio/audio_engine.h"
#include "core/async.h"
#include "core/error_reporter.h"
#include "core/app_context.h"
#include "main/app_frame.h"
#include "main/startup.h"
#include "services/backend_client.h"
#include "support/fake_platform.h"

using namespace tonvik;

namespace {

// The steps are taken by value, so they live in the coroutine's own frame for as long as it runs.
// The flag is a pointer into the test, which must wait for it before returning.
QCoro::Task<> runAndFlag(std::vector<StartupStep> steps, bool* done) {
  co_await runStartupSteps(std::move(steps));
  *done = true;
}

QCoro::Task<> tracedStep(std::vector<QString>* trace, QString name) {
  trace->push_back(name + QStringLiteral(":begin"));
  // The pause gives a step that was not awaited the chance to start early, which would put
  // "b:begin" ahead of "a:end" in the trace.
  co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  trace->push_back(name + QStringLiteral(":end"));
}

}  // namespace

TEST(Startup, StepsRunInOrderEachAwaitedBeforeTheNext) {
  std::vector<QString> trace;
  bool done = false;
  std::vector<StartupStep> steps;
  for (const QString& name : {QStringLiteral("a"), QStringLiteral("b")})
    steps.push_back({name, [&trace, name] { return tracedStep(&trace, name); }});
  launchDetached(runAndFlag(std::move(steps), &done));
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_EQ(trace, (std::vector<QString>{"a:begin", "a:end", "b:begin", "b:end"}));
}

TEST(Startup, RefusedAudioSessionIsSwallowedAndTheFrameStillRuns) {
  test::FakePlatform platform;
  test::ScopedAppContext scope(platform);
  platform.audioSession->refuse = true;
  setAudioBackend(engine::BackendKind::Offline);
  // What the frame finds when it appears: every earlier step has done its work.
  struct RecordingHost : test::FakeHost {
    bool engineRunning = false, reporterReady = false, backendReady = false;
    // The flags are read at the moment the frame is installed. Checking them after the run could
    // not show that the earlier steps had finished first.
    void installContent(QWidget* c) override {
      engineRunning = audioEngine().isInitialised();
      reporterReady = appContext().errorReporter != nullptr;
      backendReady = BackendClient::instance() != nullptr && appContext().eventLog != nullptr;
      FakeHost::installContent(c);
    }
  } host;
  QNetworkAccessManager nam;
  appContext().host = &host;
  appContext().network = &nam;

  bool done = false;
  launchDetached(runAndFlag(defaultStartupSteps(), &done));
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_EQ(platform.audioSession->calls, 1);
  EXPECT_EQ(platform.audioSession->lastConfig->contentType, QStringLiteral("music"));
  ASSERT_NE(host.content, nullptr);
  EXPECT_NE(qobject_cast<AppFrame*>(host.content), nullptr);
  EXPECT_TRUE(host.engineRunning);
  EXPECT_TRUE(host.reporterReady);
  EXPECT_TRUE(host.backendReady);
  EXPECT_EQ(QLocale().name(), QStringLiteral("en_US"));
  EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
  ASSERT_TRUE(platform.errorReporting->handler);  // reporting hooks installed
  EXPECT_TRUE(audioEngine().isInitialised());
  EXPECT_EQ(audioEngine().backendName(), "offline");
  // The engine, the reporter and the client outlive the steps that made them, so they are taken
  // down here before later tests run.
  shutdownAudioEngine();
  delete appContext().errorReporter;
  delete BackendClient::instance();
}
