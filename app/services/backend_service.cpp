/*
 * Gives the screens static calls on the process-wide backend client, and creates that client at
 * start-up. Each call looks the client up when it runs and, finding none, settles for an error, a
 * warning or a fixed text. Start-up registers the client first, then the event log and the token
 * source, and launches the session restore last, so all three are in place when the restore
 * begins.
 */
#include "services/backend_service.h"

#include <QCoreApplication>
#include <QtDebug>

#include "core/async.h"
#include "core/settings.h"
#include "core/app_context.h"

namespace tonvik {
namespace {

// Has kind client and status 0, so isTransient() is false for it.
BackendError noClient() { return BackendError::clientError(QStringLiteral("The backend client is not initialised")); }

}  // namespace

QString BackendService::desktopPlatformTag() {
#if defined(Q_OS_MACOS)
  return QStringLiteral("Qt Desktop (macOS)");
#elif defined(Q_OS_WIN)
  return QStringLiteral("Qt Desktop (Windows)");
#else
  return QStringLiteral("Qt Desktop (Linux)");
#endif
}

QString BackendService::shortPlatformTag() { return QStringLiteral("Qt Desktop"); }

// The strings come by value because the coroutine runs detached: its frame must own them once the
// caller's references are gone.
QCoro::Task<void> BackendService::logEvent(QString message, QString platform, QString severity) {
  // Starts as the missing-client error, so the warning at the end has a reason to print when no
  // insert was tried.
  BackendResult<void> outcome = noClient();
  if (BackendClient* c = client()) {
    Json row = Json::object();
    const QString userId = c->currentUserId();
    // Without a session the id is empty and the row carries a JSON null in its place.
    row["user_id"] = userId.isEmpty() ? Json(nullptr) : Json(toStd(userId));
    row["platform"] = toStd(platform);
    row["layer"] = "client";
    row["severity"] = toStd(severity);
    row["message"] = toStd(message);
    // Named, not a temporary across the await (GCC 12 coroutine temporaries).
    const RestQuery table = c->from(QStringLiteral("system_logs"));
    outcome = co_await table.insert(std::move(row));
  }
  // Each event already printed itself; its delivery is only worth a line when it fails.
  if (outcome)
    qDebug().noquote() << QStringLiteral("Event sent to the backend (%1)").arg(severity);
  else
    qWarning().noquote()
        << QStringLiteral("Could not send an event to the backend (%1): %2").arg(severity, outcome.error().toString());
}

QCoro::Task<BackendResult<AuthSession>> BackendService::signInEmail(QString email, QString password) {
  BackendClient* c = client();
  if (!c) co_return noClient();
  co_return co_await c->signInWithPassword(email, password);
}

QCoro::Task<BackendResult<void>> BackendService::signOut() {
  BackendClient* c = client();
  if (!c) co_return noClient();
  co_return co_await c->signOut();
}

QCoro::Task<QString> BackendService::fetchAppContent(QString key) {
  const QString failed = QStringLiteral("Failed to load content.");
  BackendClient* c = client();
  if (!c) co_return failed;
  RestQuery query = c->from(QStringLiteral("app_content"));
  query.select(QStringLiteral("content")).eq(QStringLiteral("key"), key);
  const auto row = co_await query.single();
  if (!row) co_return failed;
  const auto it = row->find("content");
  // A missing or null content is a valid empty text, whereas a number or an object counts as a
  // failed load.
  if (it == row->end() || it->is_null()) co_return QString();
  if (!it->is_string()) co_return failed;
  co_return toQ(it->get<std::string>());
}

void BackendService::installEventLog() {
  appContext().eventLog = makeEventLog([](const QString& message, const QString& severity) {
    launchDetached(logEvent(message, desktopPlatformTag(), severity));
  });
}

QCoro::Task<void> initialiseBackend() {
  // The application object is the parent and deletes the client at its own destruction.
  auto* client = new BackendClient(settings().backendUrl, settings().backendAnonKey, makeDefaultSecretStore(),
                                   QCoreApplication::instance());
  BackendClient::setInstance(client);
  BackendService::installEventLog();
  // The processing service learns who is asking from this token.
  appContext().accessToken = []() -> std::optional<QString> {
    BackendClient* c = BackendClient::instance();
    if (!c || c->accessToken().isEmpty()) return std::nullopt;
    return c->accessToken();
  };
  // Not awaited: the frame shows at once and the gate waits on the session
  // ("Restoring session…") instead of a blank window.
  launchDetached(client->initialize());
  // Nothing is awaited here; this statement is what makes the function a coroutine, which it must
  // be to return a Task.
  co_return;
}

}  // namespace tonvik
