#pragma once
// Shared set-up of the backend client and session gate tests: one local
// backend per test suite, a fake platform per test, clients on memory stores.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <memory>
#include <vector>

#include "backend/local_backend.h"
#include "core/timings.h"
#include "services/backend_client.h"
#include "support/fake_platform.h"
#include "support/local_http_server.h"

namespace tonvik::test {

class BackendTestBase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new LocalBackend;
    if (!backend_->start()) startError_ = backend_->lastError();
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(startError_.isEmpty()) << startError_.toStdString();
    setTimings(Timings{});
    scope_ = std::make_unique<ScopedAppContext>(platform_);
  }

  void TearDown() override {
    BackendClient::setInstance(nullptr);
    // Requests still out end with their client's network manager.
    clients_.clear();
    setTimings(Timings{});
  }

  BackendClient* makeClient(const QString& url = {}, MemorySecretStore** storeOut = nullptr) {
    auto store = std::make_unique<MemorySecretStore>();
    if (storeOut) *storeOut = store.get();
    clients_.push_back(
        std::make_unique<BackendClient>(url.isEmpty() ? backend_->url() : url, backend_->anonKey(), std::move(store)));
    return clients_.back().get();
  }

  // A fresh account; answers its e-mail and fills `id`.
  QString newUser(const QString& password, QString* id = nullptr) {
    static int counter = 0;
    const QString email =
        QStringLiteral("user%1.%2@example.com").arg(++counter).arg(QCoreApplication::applicationPid());
    const QString userId = backend_->addUser(email, password);
    if (id) *id = userId;
    return email;
  }

  // The application asks for a reset mail, then is started again with the
  // mail's link as its launch link and the first run's stored verifier.
  // Answers the second run's client, not yet initialised.
  BackendClient* relaunchWithResetLink(const QString& email) {
    MemorySecretStore* firstStore = nullptr;
    BackendClient* asker = makeClient({}, &firstStore);
    EXPECT_TRUE(awaitTask(asker->resetPasswordForEmail(email, "tonvik://reset-password")).ok());
    platform_.deepLinks->initial = QUrl(redirectLocation(backend_->latestVerifyLink(email)));
    MemorySecretStore* secondStore = nullptr;
    BackendClient* client = makeClient({}, &secondStore);
    secondStore->values = firstStore->values;
    return client;
  }

  static QByteArray cannedSession(const QString& access, const QString& refresh, int expiresIn = 3600) {
    return QStringLiteral(
               R"({"access_token":"%1","token_type":"bearer","expires_in":%3,"expires_at":1,)"
               R"("refresh_token":"%2","user":{"id":"11111111-1111-4111-8111-111111111111","email":"canned@example.com"}})")
        .arg(access, refresh)
        .arg(expiresIn)
        .toUtf8();
  }

  static inline LocalBackend* backend_ = nullptr;
  static inline QString startError_;
  FakePlatform platform_;
  std::unique_ptr<ScopedAppContext> scope_;
  std::vector<std::unique_ptr<BackendClient>> clients_;
};

// Every authentication event a client emits, in order.
struct AuthEventRecorder {
  explicit AuthEventRecorder(BackendClient* client) {
    QObject::connect(client, &BackendClient::authStateChanged, &context,
                     [this](const AuthState& s) { states.push_back(s); });
  }
  QStringList names() const {
    QStringList out;
    for (const auto& s : states) out << authChangeEventName(s.event);
    return out;
  }
  QObject context;
  std::vector<AuthState> states;
};

}  // namespace tonvik::test
