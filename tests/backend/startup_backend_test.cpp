// The start-up steps with the backend client: a login session persisted by an
// earlier run is restored, the event log is wired, and the frame's root is the
// session gate that follows it.
#include <QElapsedTimer>
#include <QLabel>
#include <gtest/gtest.h>

#include "backend/backend_test_support.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/settings.h"
#include "core/timings.h"
#include "support/local_http_server.h"
#include "core/app_context.h"
#include "main/app_frame.h"
#include "main/app_gatekeeper.h"
#include "main/startup.h"
#include "main/tonvik_daw_state_base.h"

using namespace tonvik;
using namespace tonvik::test;

namespace {

class StartupBackendTest : public BackendTestBase {
 protected:
  void SetUp() override {
    BackendTestBase::SetUp();
    saved_ = settings();
    docs_ = std::make_unique<QTemporaryDir>();
    DeploymentSettings s = saved_;
    s.backendUrl = backend_->url();
    s.backendAnonKey = backend_->anonKey();
    s.documentsDir = docs_->path();
    setSettings(s);
    appContext().host = &host_;
  }
  void TearDown() override {
    delete host_.content;
    host_.content = nullptr;
    delete BackendClient::instance();
    appContext().eventLog.reset();
    setSettings(saved_);
    BackendTestBase::TearDown();
  }

  static std::vector<StartupStep> backendAndFrame() {
    std::vector<StartupStep> steps;
    for (auto& step : defaultStartupSteps())
      if (step.name == QLatin1String("backend") || step.name == QLatin1String("frame")) steps.push_back(step);
    return steps;
  }

  AppGatekeeper* gate() const {
    auto* frame = qobject_cast<AppFrame*>(host_.content);
    return frame ? qobject_cast<AppGatekeeper*>(frame->rootScreen()) : nullptr;
  }

  DeploymentSettings saved_;
  std::unique_ptr<QTemporaryDir> docs_;
  FakeHost host_;
};

TEST_F(StartupBackendTest, PersistedSessionIsRestoredAndTheGateOpensTheWorkstation) {
  // Where the platform has a keychain the session would be read from there,
  // not from the documents folder this test prepares.
  KeychainSecretStore probe(QStringLiteral("TonvikProbe-%1").arg(QCoreApplication::applicationPid()),
                            std::make_unique<MemorySecretStore>());
  awaitTask(probe.read(QStringLiteral("probe")));
  if (!probe.usingFallback()) GTEST_SKIP() << "this machine has a keychain service";

  const QString email = newUser(QStringLiteral("earlier-run"));
  MemorySecretStore* earlierStore = nullptr;
  BackendClient* earlier = makeClient({}, &earlierStore);
  ASSERT_TRUE(awaitTask(earlier->signInWithPassword(email, QStringLiteral("earlier-run"))).ok());
  FileSecretStore file(docs_->path() + QStringLiteral("/.session"));
  ASSERT_TRUE(awaitTask(file.write(earlier->storageKey(), earlierStore->values[earlier->storageKey()])));
  backend_->exec("DELETE FROM license_agreements");

  awaitVoid(runStartupSteps(backendAndFrame()));
  ASSERT_NE(BackendClient::instance(), nullptr);
  ASSERT_NE(gate(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return gate()->page() == AppGatekeeper::Page::workstation; }));
  EXPECT_EQ(BackendClient::instance()->currentUserEmail(), email);

  // The workstation's event log reaches the backend with the restored user.
  TonvikDAWStateBase state;
  state.logToSupabase(QStringLiteral("restored-session event"));
  ASSERT_TRUE(waitUntil(
      [&] { return !backend_->query("SELECT id FROM system_logs WHERE message = 'restored-session event'").empty(); }));
  EXPECT_EQ(backend_->query("SELECT user_id FROM system_logs WHERE message = 'restored-session event'")[0]["user_id"]
                .toString(),
            BackendClient::instance()->currentUserId());
}

TEST_F(StartupBackendTest, WithoutAStoredSessionTheGateShowsSignIn) {
  awaitVoid(runStartupSteps(backendAndFrame()));
  ASSERT_NE(gate(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return gate()->page() == AppGatekeeper::Page::signIn; }));
  EXPECT_FALSE(BackendClient::instance()->currentSession().has_value());
}

// A stored session about to expire and a backend that never answers: the
// frame shows at once with the gate restoring the session, and the gate opens
// with the stored session once the bounded refresh gives up.
TEST_F(StartupBackendTest, StalledRefreshAtStartNeverHoldsBackTheFrame) {
  KeychainSecretStore probe(QStringLiteral("TonvikProbe-%1").arg(QCoreApplication::applicationPid()),
                            std::make_unique<MemorySecretStore>());
  awaitTask(probe.read(QStringLiteral("probe")));
  if (!probe.usingFallback()) GTEST_SKIP() << "this machine has a keychain service";

  LocalHttpServer stalled;
  stalled.fallback = CannedResponse{200, "{}", {}, 60000};
  DeploymentSettings s = settings();
  s.backendUrl = stalled.baseUrl();
  setSettings(s);
  Timings t;
  t.startupRefreshLimit = Millis(300);
  t.backendRequestTimeout = Millis(400);
  t.tokenRefreshRetryBase = Millis(10);
  setTimings(t);

  const Json stored =
      AuthSession::fromTokenResponse(
          Json::parse(cannedSession(QStringLiteral("old-access"), QStringLiteral("old-refresh"), 20).toStdString()),
          tonvik::clock().nowEpochMs())
          ->toJson();
  BackendClient naming(stalled.baseUrl(), QStringLiteral("k"), std::make_unique<MemorySecretStore>());
  FileSecretStore file(docs_->path() + QStringLiteral("/.session"));
  ASSERT_TRUE(awaitTask(file.write(naming.storageKey(), QString::fromStdString(stored.dump()))));

  bool started = false;
  auto run = [](bool* done, std::vector<StartupStep> steps) -> QCoro::Task<> {
    co_await runStartupSteps(std::move(steps));
    *done = true;
  };
  QElapsedTimer elapsed;
  elapsed.start();
  launchDetached(run(&started, backendAndFrame()));
  ASSERT_TRUE(waitUntil([&] { return started; }, 2000));
  EXPECT_LT(elapsed.elapsed(), 250);  // before the refresh could have given up
  ASSERT_NE(gate(), nullptr);
  EXPECT_EQ(gate()->page(), AppGatekeeper::Page::waiting);
  auto* restoring = gate()->findChild<QLabel*>(QStringLiteral("gateRestoring"));
  ASSERT_NE(restoring, nullptr);
  EXPECT_EQ(restoring->text(), QStringLiteral("Restoring session…"));

  // The refresh is still out; the stored session opens the gate.
  ASSERT_TRUE(waitUntil([&] { return gate()->page() == AppGatekeeper::Page::workstation; }, 5000));
  EXPECT_EQ(BackendClient::instance()->accessToken(), QStringLiteral("old-access"));
  setTimings(Timings{});
}

}  // namespace
