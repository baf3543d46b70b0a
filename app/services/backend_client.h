#pragma once
// The one client of the hosted backend for the whole process: authentication
// (password sign-in, rotating refresh, password recovery with PKCE, password
// update, sign-out), the authentication-state stream, and REST table access.
//
// UI thread only. Every request is a coroutine that awaits one request of the HTTP layer; the
// client owns its network manager, so requests still open when the client
// goes away are dropped with it instead of resuming into a dead object.
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "core/json.h"
#include "services/backend_error.h"
#include "core/http.h"
#include "core/timings.h"
#include "services/secret_store.h"

namespace tonvik {

enum class AuthChangeEvent { initialSession, signedIn, signedOut, tokenRefreshed, userUpdated, passwordRecovery };

// "INITIAL_SESSION", "SIGNED_IN", "SIGNED_OUT", "TOKEN_REFRESHED", "USER_UPDATED", "PASSWORD_RECOVERY".
QString authChangeEventName(AuthChangeEvent event);

struct AuthSession {
  QString accessToken;
  QString tokenType = QStringLiteral("bearer");
  QString refreshToken;
  qint64 expiresIn = 0;         // seconds, as granted
  qint64 expiresAt = 0;         // unix seconds on the server's clock (informative only)
  qint64 localExpiresAtMs = 0;  // local receipt time + expiresIn: what refresh is scheduled from
  Json user = Json::object();

  QString userId() const { return json::text(user, "id"); }
  QString email() const { return json::text(user, "email"); }

  // The stored form: the token answer plus the local expiry.
  Json toJson() const;
  // From a token answer received at `receivedAtMs`, or from the stored form.
  static std::optional<AuthSession> fromTokenResponse(const Json& body, qint64 receivedAtMs);
  static std::optional<AuthSession> fromStored(const Json& stored);
};

struct AuthState {
  AuthChangeEvent event = AuthChangeEvent::initialSession;
  std::optional<AuthSession> session;
};

class BackendClient;

// A REST request under construction: select/filter/order/limit, then one of
// the terminal operations. A value type; the terminal operations copy it, so
// a temporary query may be awaited directly.
class RestQuery {
 public:
  RestQuery(BackendClient* client, QString table);

  RestQuery& select(const QString& columns = QStringLiteral("*"));
  RestQuery& eq(const QString& column, const QString& value);
  RestQuery& eq(const QString& column, qint64 value);
  RestQuery& order(const QString& column, bool ascending, bool nullsLast = true);
  RestQuery& limit(int rows);

  // The request URL the query stands for (for GET and DELETE).
  QUrl url() const;

  QCoro::Task<BackendResult<Json>> execute() const;                     // array of rows
  QCoro::Task<BackendResult<Json>> single() const;                      // exactly one row
  QCoro::Task<BackendResult<std::optional<Json>>> maybeSingle() const;  // zero or one row
  QCoro::Task<BackendResult<void>> insert(Json rowOrRows) const;
  QCoro::Task<BackendResult<void>> remove() const;  // needs at least one filter

  // Filter value as the REST service reads it: double-quoted (inner quotes and
  // backslashes escaped) when it holds a character with a meaning there.
  static QString quoteFilterValue(const QString& value);

 private:
  static QCoro::Task<BackendResult<Json>> runSelect(RestQuery query, bool singleObject);
  static QCoro::Task<BackendResult<std::optional<Json>>> runMaybeSingle(RestQuery query);
  static QCoro::Task<BackendResult<void>> runInsert(RestQuery query, Json rows);
  static QCoro::Task<BackendResult<void>> runRemove(RestQuery query);

  QPointer<BackendClient> client_;
  QString table_;
  QList<QPair<QString, QString>> params_;
  bool hasFilter_ = false;
};

class BackendClient : public QObject {
  Q_OBJECT
 public:
  BackendClient(QString projectUrl, QString anonKey, std::unique_ptr<SecretStore> store, QObject* parent = nullptr);
  ~BackendClient() override;

  // The process-wide client; none until start-up created it.
  static BackendClient* instance();
  static void setInstance(BackendClient* client);

  // Restores a stored session (refreshing it when it is about to expire, for
  // at most `startupRefreshLimit`), announces it as INITIAL_SESSION, starts
  // the refresh ticker and takes recovery links from the platform.
  QCoro::Task<void> initialize();
  bool isInitialized() const { return initialized_; }
  bool isInitializing() const { return initializing_; }

  const QString& projectUrl() const { return projectUrl_; }
  const QString& anonKey() const { return anonKey_; }
  // Key of the stored session; the PKCE verifier is kept under "{key}-code-verifier".
  const QString& storageKey() const { return storageKey_; }

  // ---- Authentication
  QCoro::Task<BackendResult<AuthSession>> signInWithPassword(QString email, QString password);
  // Sends the recovery mail for the PKCE flow; the mail's link comes back as
  // "{redirectTo}?code=..." and is handled by handleDeepLink.
  QCoro::Task<BackendResult<void>> resetPasswordForEmail(QString email, QString redirectTo);
  // Trades the code of a recovery link for a session; reported as PASSWORD_RECOVERY.
  QCoro::Task<BackendResult<AuthSession>> exchangeCodeForSession(QString authCode);
  QCoro::Task<BackendResult<void>> updatePassword(QString password);
  // Ends the session at the backend and here. A backend that no longer knows
  // the session (401/403/404) counts as signed out.
  QCoro::Task<BackendResult<void>> signOut();
  // One refresh at a time: callers arriving while one runs share its outcome,
  // so a refresh token is never presented twice.
  QCoro::Task<BackendResult<AuthSession>> refreshSession();
  // "tonvik://reset-password?code=..." (or one carrying an error).
  void handleDeepLink(const QUrl& link);

  const std::optional<AuthSession>& currentSession() const { return session_; }
  QString accessToken() const { return session_ ? session_->accessToken : QString(); }
  QString currentUserId() const { return session_ ? session_->userId() : QString(); }
  QString currentUserEmail() const { return session_ ? session_->email() : QString(); }

  // Delivers the current state at once as INITIAL_SESSION (or, while
  // initialize() still reads the stored session, when it is done; followed by
  // PASSWORD_RECOVERY while a session from a reset link awaits its new
  // password), then every change while `context` lives.
  QMetaObject::Connection subscribe(QObject* context, std::function<void(const AuthState&)> listener);

  // ---- REST
  RestQuery from(const QString& table) { return RestQuery(this, table); }

  // ---- Transport, shared with RestQuery
  struct Request {
    QByteArray verb = "GET";
    QUrl url;
    std::optional<Json> body;
    QList<QPair<QByteArray, QByteArray>> headers;
    bool withUserToken = true;  // false: always the anon key
  };
  QCoro::Task<Result<HttpAnswer>> send(Request request);
  QUrl authUrl(const QString& path, const QList<QPair<QString, QString>>& query = {}) const;
  QUrl restUrl(const QString& table, const QList<QPair<QString, QString>>& query) const;
  // The bearer for a user request: the session's token, refreshed first when
  // it has expired; the anon key without a session.
  QCoro::Task<QString> bearerToken();

 signals:
  void authStateChanged(const tonvik::AuthState& state);
  void refreshFinished();

 private:
  QCoro::Task<Result<HttpAnswer>> sendOnce(Request request, QString bearer);
  QCoro::Task<void> refreshInBackground();
  QCoro::Task<void> exchangeRecoveryCode(QString code);
  QCoro::Task<BackendResult<AuthSession>> doRefresh();
  QCoro::Task<void> pause(Millis duration);
  QCoro::Task<void> storeSession();
  QCoro::Task<void> clearSession();
  void emitState(AuthChangeEvent event);
  void onTick();
  QString verifierKey() const { return storageKey_ + QStringLiteral("-code-verifier"); }

  QString projectUrl_;
  QString anonKey_;
  QString storageKey_;
  std::unique_ptr<SecretStore> store_;
  QNetworkAccessManager* network_;
  HttpClient http_;
  QTimer* ticker_;
  std::optional<AuthSession> session_;
  bool initialized_ = false;
  bool initializing_ = false;
  bool refreshing_ = false;
  bool recoveryPending_ = false;  // the last event was PASSWORD_RECOVERY
  std::optional<BackendResult<AuthSession>> lastRefresh_;
};

}  // namespace tonvik

Q_DECLARE_METATYPE(tonvik::AuthState)
