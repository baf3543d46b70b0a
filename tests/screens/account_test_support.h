#pragma once
// What the account, dashboard, about and help tests share: a backend client
// signed in against a scripted auth server, the workstation screen built on
// that client, and waiting for a dialog or page to open.
#include <QApplication>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <memory>

#include "core/app_context.h"
#include "core/settings.h"
#include "main/tonvik_daw.h"
#include "services/backend_client.h"
#include "support/coroutines.h"
#include "support/local_http_server.h"
#include "support/screen_fixture.h"

namespace tonvik::test {

// Runs the event loop, deleted widgets included, until `done` or `timeoutMs`.
inline bool settleUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  return QTest::qWaitFor(done, timeoutMs);
}

// The auth service's answer to a password sign-in as `email` (none: a user without an address).
inline QByteArray sessionAnswer(const QString& email, const QString& accessToken) {
  const QString user = email.isEmpty()
                           ? QStringLiteral(R"({"id":"22222222-2222-4222-8222-222222222222"})")
                           : QStringLiteral(R"({"id":"22222222-2222-4222-8222-222222222222","email":"%1"})").arg(email);
  return QStringLiteral(R"({"access_token":"%1","token_type":"bearer","expires_in":3600,"expires_at":1,)"
                        R"("refresh_token":"r-1","user":%2})")
      .arg(accessToken, user)
      .toUtf8();
}

// A workstation screen whose backend client is signed in (or not) against a
// scripted auth server, with the processing service scripted too.
class AccountScreenTest : public WorkstationScreenTest {
 protected:
  void SetUp() override {
    WorkstationScreenTest::SetUp();
    DeploymentSettings s = settings();
    s.adminEmail = QStringLiteral("admin@tonvik.test");
    setSettings(s);
  }
  void TearDown() override {
    screen.reset();
    BackendClient::setInstance(nullptr);
    client.reset();
    WorkstationScreenTest::TearDown();
  }

  // Signs in as `email` ("" for a user without an address) and rebuilds the
  // screen on that client; the access token is what the service flows send.
  void signIn(const QString& email, const QString& accessToken = QStringLiteral("token-1")) {
    client =
        std::make_unique<BackendClient>(auth.baseUrl(), QStringLiteral("anon"), std::make_unique<MemorySecretStore>());
    auth.responses.clear();
    auth.responses.push_back({200, sessionAnswer(email, accessToken), {}, 0});
    ASSERT_TRUE(awaitTask(client->signInWithPassword(QStringLiteral("x@y.z"), QStringLiteral("pw"))).ok());
    auth.requests.clear();
    BackendClient::setInstance(client.get());
    appContext().accessToken = [c = client.get()]() -> std::optional<QString> {
      if (c->accessToken().isEmpty()) return std::nullopt;
      return c->accessToken();
    };
    rebuildScreen();
  }

  void rebuildScreen() {
    screen.reset();
    screen = std::make_unique<TonvikDAW>(client.get());
    screen->resize(1280, 800);
    screen->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    QApplication::setActiveWindow(screen.get());
    state().serviceBaseUrl = service.baseUrl();
  }

  QToolButton* menuButton() const { return screen->control(QStringLiteral("Main Menu")); }

  // The dialog with this object name once it is open, or none after `timeoutMs`.
  template <typename T = QWidget>
  T* waitForDialog(const QString& objectName, int timeoutMs = 3000) {
    T* found = nullptr;
    waitUntil(
        [&] {
          for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == objectName && w->isVisible()) found = qobject_cast<T*>(w);
            if (!found && w->isVisible())
              if (auto* child = w->findChild<T*>(objectName); child && child->isVisible()) found = child;
          }
          return found != nullptr;
        },
        timeoutMs);
    return found;
  }

  LocalHttpServer auth;
  LocalHttpServer service;
  std::unique_ptr<BackendClient> client;
};

}  // namespace tonvik::test
