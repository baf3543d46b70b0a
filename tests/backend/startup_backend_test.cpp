// The start-up steps with the backend client: a login session persisted by an
// earlier run is restored, the event log is wired, and the frame's root is the
// session gate that follows it.
#include <gtest/gtest.h>

#include "backend/backend_test_support.h"
#include "core/settings.h"
#include "main/app_context.h"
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
    TonvikDAWStateBase::setEventLogSink(nullptr);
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
  EXPECT_EQ(BackendClient::instance()->currentUserEmail(), email);
  ASSERT_NE(gate(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return gate()->page() == AppGatekeeper::Page::workstation; }));

  // The workstation's event log reaches the backend with the restored user.
  TonvikDAWStateBase state;
  state.logToSupabase(QStringLiteral("restored-session event"));
  ASSERT_TRUE(waitUntil([&] {
    return !backend_->query("SELECT id FROM system_logs WHERE message = 'restored-session event'").empty();
  }));
  EXPECT_EQ(backend_->query("SELECT user_id FROM system_logs WHERE message = 'restored-session event'")[0]["user_id"]
                .toString(),
            BackendClient::instance()->currentUserId());
}

TEST_F(StartupBackendTest, WithoutAStoredSessionTheGateShowsSignIn) {
  awaitVoid(runStartupSteps(backendAndFrame()));
  ASSERT_NE(gate(), nullptr);
  EXPECT_EQ(gate()->page(), AppGatekeeper::Page::signIn);
  EXPECT_FALSE(BackendClient::instance()->currentSession().has_value());
}

}  // namespace
