/*
 * Talks to the backend's auth and REST endpoints and keeps the login session. RestQuery collects
 * parameters and sends them through BackendClient::send, which adds the bearer token and, when
 * that has expired, refreshes it. The session lives in session_ and in the secret store; sign-in,
 * recovery links, refresh and sign-out change both and then announce it through emitState.
 * initialize() must run to load the stored session, start the refresh timer and take deep links.
 * Most methods are coroutines, so session_ may have changed after any co_await and is checked
 * again.
 */
#include "services/backend_client.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QtDebug>
#include <QCoroSignal>
#include <QCoroTimer>

#include "core/async.h"
#include "core/clock.h"
#include "core/timings.h"
#include "core/units.h"
#include "core/app_context.h"
#include "platform/interfaces.h"

namespace tonvik {
namespace {

BackendClient*& instanceSlot() {
  static BackendClient* client = nullptr;
  return client;
}

QByteArray toBody(const Json& j) { return QByteArray::fromStdString(j.dump()); }

// Parses without exceptions: malformed or empty input gives a discarded value, which is neither
// object nor array, so callers detect it with their type checks.
Json parseBody(const QByteArray& bytes) {
  return Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

QByteArray base64Url(const QByteArray& bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// A fresh PKCE verifier: 32 random bytes, base64url → 43 characters of the
// allowed alphabet.
QString newCodeVerifier() {
  QByteArray bytes(32, Qt::Uninitialized);
  // fillRange counts 32-bit words, so 32 / 4 = 8 words fill the whole uninitialised buffer. The
  // system generator is used because the verifier must not be predictable.
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
  return QString::fromLatin1(base64Url(bytes));
}

// Hashes the verifier's text, not the 32 bytes behind it, as PKCE's S256 method requires. The
// server repeats this sum when the code is exchanged.
QString codeChallenge(const QString& verifier) {
  return QString::fromLatin1(base64Url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)));
}

// Encodes names and values separately, so a separator inside a value stays data: "a&b" becomes
// "a%26b", and a plus becomes "%2B" instead of being read as a space.
QByteArray encodeQuery(const QList<QPair<QString, QString>>& query) {
  QByteArray out;
  for (const auto& [key, value] : query) {
    if (!out.isEmpty()) out += '&';
    out += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
  }
  return out;
}

bool succeeded(const Result<HttpAnswer>& r) { return r.ok() && r->isSuccess(); }

// Call it only when succeeded() is false. Without an answer the error is a network error whatever
// `kind` says; otherwise the status and body are parsed as an error of that kind.
BackendError transportError(const Result<HttpAnswer>& r, BackendError::Kind kind) {
  if (!r.ok()) return BackendError::networkError(r.error().isEmpty() ? QStringLiteral("no answer") : r.error());
  return parseBackendError(kind, r->status, r->body);
}

}  // namespace

QString authChangeEventName(AuthChangeEvent event) {
  switch (event) {
    case AuthChangeEvent::initialSession: return QStringLiteral("INITIAL_SESSION");
    case AuthChangeEvent::signedIn: return QStringLiteral("SIGNED_IN");
    case AuthChangeEvent::signedOut: return QStringLiteral("SIGNED_OUT");
    case AuthChangeEvent::tokenRefreshed: return QStringLiteral("TOKEN_REFRESHED");
    case AuthChangeEvent::userUpdated: return QStringLiteral("USER_UPDATED");
    case AuthChangeEvent::passwordRecovery: return QStringLiteral("PASSWORD_RECOVERY");
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new event is left out.
  return {};
}

// ---------------------------------------------------------------- AuthSession

Json AuthSession::toJson() const {
  // The field names are those of a token response, so fromStored can read this through
  // fromTokenResponse. Only local_expires_at_ms is an addition.
  Json j = Json::object();
  j["access_token"] = toStd(accessToken);
  j["token_type"] = toStd(tokenType);
  j["expires_in"] = expiresIn;
  j["expires_at"] = expiresAt;
  j["refresh_token"] = toStd(refreshToken);
  j["user"] = user;
  j["local_expires_at_ms"] = localExpiresAtMs;
  return j;
}

std::optional<AuthSession> AuthSession::fromTokenResponse(const Json& body, qint64 receivedAtMs) {
  if (!body.is_object()) return std::nullopt;
  AuthSession s;
  s.accessToken = json::text(body, "access_token");
  s.refreshToken = json::text(body, "refresh_token");
  s.tokenType = json::text(body, "token_type", QStringLiteral("bearer"));
  s.expiresIn = json::integer(body, "expires_in", 3600);
  s.expiresAt = json::integer(body, "expires_at", 0);
  // Expiry is reckoned on this machine's clock from the lifetime, so a wrong local clock does no
  // harm as long as it runs evenly. Received at 1,000,000 ms with 3600 s to live, the session ends
  // at 4,600,000 ms.
  s.localExpiresAtMs = receivedAtMs + wholeSecondsToMs(s.expiresIn);
  if (auto it = body.find("user"); it != body.end() && it->is_object()) s.user = *it;
  // Both tokens are required: without a refresh token the session could not be renewed.
  if (s.accessToken.isEmpty() || s.refreshToken.isEmpty()) return std::nullopt;
  return s;
}

// The receipt time of 0 is a filler, since the expiry computed from it is overwritten below. The
// saved local expiry wins, then the server's expires_at; with neither it stays 0, which counts as
// long expired and leads to a refresh at start.
std::optional<AuthSession> AuthSession::fromStored(const Json& stored) {
  auto s = fromTokenResponse(stored, 0);
  if (!s) return std::nullopt;
  s->localExpiresAtMs = json::integer(stored, "local_expires_at_ms", 0);
  if (s->localExpiresAtMs == 0 && s->expiresAt > 0) s->localExpiresAtMs = wholeSecondsToMs(s->expiresAt);
  return s;
}

// ------------------------------------------------------------------ RestQuery

RestQuery::RestQuery(BackendClient* client, QString table) : client_(client), table_(std::move(table)) {}

RestQuery& RestQuery::select(const QString& columns) {
  params_.append({QStringLiteral("select"), columns});
  return *this;
}

// Besides adding the parameter, this sets hasFilter_, without which remove() refuses to run.
RestQuery& RestQuery::eq(const QString& column, const QString& value) {
  params_.append({column, QStringLiteral("eq.") + quoteFilterValue(value)});
  hasFilter_ = true;
  return *this;
}

RestQuery& RestQuery::eq(const QString& column, qint64 value) { return eq(column, QString::number(value)); }

// Adds one "order" parameter; column "name", ascending with nullsLast false, gives
// "name.asc.nullsfirst".
RestQuery& RestQuery::order(const QString& column, bool ascending, bool nullsLast) {
  params_.append(
      {QStringLiteral("order"), QStringLiteral("%1.%2.%3")
                                    .arg(column, ascending ? QStringLiteral("asc") : QStringLiteral("desc"),
                                         nullsLast ? QStringLiteral("nullslast") : QStringLiteral("nullsfirst"))});
  return *this;
}

RestQuery& RestQuery::limit(int rows) {
  params_.append({QStringLiteral("limit"), QString::number(rows)});
  return *this;
}

// Quotes a value only if it holds a character with a meaning in the filter syntax. Thus a,b
// becomes "a,b" in double quotes, while abc is unchanged. Inside the quotes, each double quote and
// backslash gets a backslash in front.
QString RestQuery::quoteFilterValue(const QString& value) {
  static const QString reserved = QStringLiteral(",.:*()\"\\");
  bool needsQuotes = false;
  for (QChar c : value)
    if (reserved.contains(c)) needsQuotes = true;
  if (!needsQuotes) return value;
  QString escaped;
  for (QChar c : value) {
    if (c == QLatin1Char('"') || c == QLatin1Char('\\')) escaped += QLatin1Char('\\');
    escaped += c;
  }
  return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QUrl RestQuery::url() const { return client_ ? client_->restUrl(table_, params_) : QUrl(); }

// The run functions are static and take the query by value, so the coroutine owns its copy. A
// query chained on a temporary therefore stays valid after the temporary is gone.
QCoro::Task<BackendResult<Json>> RestQuery::execute() const { return runSelect(*this, false); }
QCoro::Task<BackendResult<Json>> RestQuery::single() const { return runSelect(*this, true); }
QCoro::Task<BackendResult<std::optional<Json>>> RestQuery::maybeSingle() const { return runMaybeSingle(*this); }
QCoro::Task<BackendResult<void>> RestQuery::insert(Json rowOrRows) const {
  return runInsert(*this, std::move(rowOrRows));
}
QCoro::Task<BackendResult<void>> RestQuery::remove() const { return runRemove(*this); }

namespace {
const BackendError kNoClient = BackendError::clientError(QStringLiteral("The backend client is not initialised"));
}

QCoro::Task<BackendResult<Json>> RestQuery::runSelect(RestQuery query, bool singleObject) {
  if (!query.client_) co_return kNoClient;
  BackendClient::Request request;
  request.url = query.url();
  // The object type asks PostgREST for exactly one row as a bare object and makes any other row
  // count an error; plain JSON brings an array.
  request.headers.append(qMakePair(
      QByteArray("Accept"), QByteArray(singleObject ? "application/vnd.pgrst.object+json" : "application/json")));
  const Result<HttpAnswer> r = co_await query.client_->send(request);
  if (!succeeded(r)) co_return transportError(r, BackendError::Kind::rest);
  Json body = parseBody(r->body);
  // A successful status is not enough: the body must also have the requested shape, so callers can
  // use the value as object or array without checking again.
  if (body.is_discarded() || (singleObject ? !body.is_object() : !body.is_array()))
    co_return BackendError{
        BackendError::Kind::rest, r->status, {}, QStringLiteral("Unexpected answer from the backend")};
  co_return body;
}

// Fetches a list so that "no row" can be told from a failure: an empty list gives an empty
// optional, one row gives that row, and two or more give the error code PostgREST itself uses for
// single().
QCoro::Task<BackendResult<std::optional<Json>>> RestQuery::runMaybeSingle(RestQuery query) {
  auto rows = co_await runSelect(std::move(query), false);
  if (!rows) co_return rows.error();
  const Json& list = rows.value();
  if (list.empty()) co_return std::optional<Json>{};
  if (list.size() > 1)
    co_return BackendError{BackendError::Kind::rest, 406, QStringLiteral("PGRST116"),
                           QStringLiteral("JSON object requested, multiple (or no) rows returned")};
  co_return std::optional<Json>{list.front()};
}

QCoro::Task<BackendResult<void>> RestQuery::runInsert(RestQuery query, Json rows) {
  if (!query.client_) co_return kNoClient;
  BackendClient::Request request;
  request.verb = "POST";
  // Built without params_, so filters, ordering or limits set on the query have no effect on an
  // insert.
  request.url = query.client_->restUrl(query.table_, {});
  request.body = std::move(rows);
  // Asks the server not to send the inserted rows back; the body of a successful answer is not
  // read.
  request.headers.append(qMakePair(QByteArray("Prefer"), QByteArray("return=minimal")));
  const Result<HttpAnswer> r = co_await query.client_->send(request);
  if (!succeeded(r)) co_return transportError(r, BackendError::Kind::rest);
  co_return BackendResult<void>{};
}

QCoro::Task<BackendResult<void>> RestQuery::runRemove(RestQuery query) {
  if (!query.client_) co_return kNoClient;
  // A delete without a filter would empty the table; refuse it here.
  if (!query.hasFilter_) co_return BackendError::clientError(QStringLiteral("A delete needs at least one filter"));
  BackendClient::Request request;
  request.verb = "DELETE";
  request.url = query.url();
  const Result<HttpAnswer> r = co_await query.client_->send(request);
  if (!succeeded(r)) co_return transportError(r, BackendError::Kind::rest);
  co_return BackendResult<void>{};
}

// -------------------------------------------------------------- BackendClient

BackendClient::BackendClient(QString projectUrl, QString anonKey, std::unique_ptr<SecretStore> store, QObject* parent)
    : QObject(parent),
      projectUrl_(std::move(projectUrl)),
      anonKey_(std::move(anonKey)),
      store_(std::move(store)),
      network_(new QNetworkAccessManager(this)),
      http_(network_),
      ticker_(new QTimer(this)) {
  while (projectUrl_.endsWith(QLatin1Char('/'))) projectUrl_.chop(1);
  // "sb-{project ref}-auth-token", the project ref being the first label of the host.
  const QString host = QUrl(projectUrl_).host();
  // The key contains the project, so sessions of projects with different host labels do not
  // overwrite each other.
  storageKey_ = QStringLiteral("sb-%1-auth-token").arg(host.section(QLatin1Char('.'), 0, 0));
  // The timer is only connected here; initialize() starts it, so no refresh is attempted before
  // the stored session has been read.
  connect(ticker_, &QTimer::timeout, this, &BackendClient::onTick);
}

BackendClient::~BackendClient() {
  // Clears the slot only if it still points here, so destroying an old client does not unregister
  // a newer one.
  if (instanceSlot() == this) instanceSlot() = nullptr;
}

BackendClient* BackendClient::instance() { return instanceSlot(); }
// Stores the bare pointer and takes no ownership.
void BackendClient::setInstance(BackendClient* client) { instanceSlot() = client; }

// The address is assembled as bytes already percent-encoded and parsed strictly, so Qt does not
// reinterpret the escapes made by encodeQuery.
QUrl BackendClient::authUrl(const QString& path, const QList<QPair<QString, QString>>& query) const {
  QByteArray url = (projectUrl_ + QStringLiteral("/auth/v1") + path).toUtf8();
  if (!query.isEmpty()) url += '?' + encodeQuery(query);
  return QUrl::fromEncoded(url, QUrl::StrictMode);
}

QUrl BackendClient::restUrl(const QString& table, const QList<QPair<QString, QString>>& query) const {
  QByteArray url = projectUrl_.toUtf8() + "/rest/v1/" + QUrl::toPercentEncoding(table);
  if (!query.isEmpty()) url += '?' + encodeQuery(query);
  return QUrl::fromEncoded(url, QUrl::StrictMode);
}

// Gives the token for the next request: the anonymous key without a session, otherwise the access
// token, refreshed first if it has expired. The refresh result is not checked on purpose of the
// caller's answer: after a transient failure the old token is sent, and after a refused one the
// session is gone and the anonymous key is used.
QCoro::Task<QString> BackendClient::bearerToken() {
  // Copies, never members, after co_return: GCC 12 moves from whatever a
  // co_return names, members included.
  QString token = anonKey_;
  if (!session_) co_return token;
  if (clock().nowEpochMs() >= session_->localExpiresAtMs) co_await refreshSession();
  if (session_) token = session_->accessToken;
  co_return token;
}

// Repeats a request at most once. The comparison with `bearer` limits this to the case where the
// refused token is still the current one, and the error code separates an expired token from a
// plain lack of rights, which a refresh would not cure.
QCoro::Task<Result<HttpAnswer>> BackendClient::send(Request request) {
  // Kept out of a conditional expression: GCC 12 mishandles co_await inside one.
  QString bearer = anonKey_;
  if (request.withUserToken) bearer = co_await bearerToken();
  Result<HttpAnswer> response = co_await sendOnce(request, bearer);
  // A token the backend already finds expired (its clock runs ahead of ours)
  // is refreshed once and the request repeated with the new one.
  if (response.ok() && (response->status == 401 || response->status == 403) && request.withUserToken && session_ &&
      session_->accessToken == bearer) {
    const QString code = parseBackendError(BackendError::Kind::rest, response->status, response->body).code;
    if (code == QLatin1String("PGRST303") || code == QLatin1String("bad_jwt")) {
      const auto refreshed = co_await refreshSession();
      if (refreshed.ok() && session_) {
        const QString fresh = session_->accessToken;
        response = co_await sendOnce(request, fresh);
      }
    }
  }
  co_return response;
}

QCoro::Task<Result<HttpAnswer>> BackendClient::sendOnce(Request request, QString bearer) {
  HttpRequest req;
  req.verb = request.verb;
  req.url = request.url;
  req.headers = {{"apikey", anonKey_.toUtf8()},
                 {"Authorization", "Bearer " + bearer.toUtf8()},
                 {"X-Supabase-Api-Version", "2024-01-01"},
                 {"Content-Type", "application/json"}};
  req.headers += request.headers;
  // Requests without a body, such as selects and deletes, send none.
  if (request.body) req.body = toBody(*request.body);
  // The verify link answers with a redirect that is the app's to read.
  req.followRedirects = false;
  req.limit.timeout = timings().backendRequestTimeout;
  co_return co_await http_.send(std::move(req));
}

QCoro::Task<void> BackendClient::initialize() {
  // A second call returns at once, even while the first is still reading the store, so its return
  // does not mean that the session is ready.
  if (initialized_ || initializing_) co_return;
  QPointer<BackendClient> self(this);
  initializing_ = true;
  if (auto stored = co_await store_->read(storageKey_)) {
    if (!self) co_return;
    const Json doc = parseBody(stored->toUtf8());
    session_ = AuthSession::fromStored(doc);
    // A stored document that yields no session is deleted, so it is not read again at the next
    // start.
    if (!session_) co_await store_->remove(storageKey_);
  }
  if (!self) co_return;
  // A session about to expire is refreshed first, but only for so long: on a
  // network that drops packets the refresh goes on in the background while
  // the gate opens with the stored session (transient failures keep it).
  if (session_ && session_->localExpiresAtMs - clock().nowEpochMs() <= timings().tokenRefreshMargin.count()) {
    launchDetached(refreshInBackground());
    // The detached coroutine runs at once up to its first suspension. If it has already finished,
    // refreshing_ is false and the signal is past; waiting then would only use up the time limit.
    if (refreshing_) co_await qCoro(this, &BackendClient::refreshFinished, timings().startupRefreshLimit);
    if (!self) co_return;
  }
  // Cleared before the event goes out, so a listener that subscribes from within a handler is told
  // the state directly by subscribe().
  initializing_ = false;
  initialized_ = true;
  ticker_->start(static_cast<int>(timings().tokenRefreshTick.count()));
  // Subscribers that came while the stored session was being read learn it now.
  emitState(AuthChangeEvent::initialSession);

  if (auto* links = appContext().platform<platform::DeepLinks>()) {
    // The handler is installed before the launch link is read. It holds a guarded pointer because
    // the link source may keep it longer than this client lives.
    links->setLinkHandler([self](const QUrl& link) {
      if (self) self->handleDeepLink(link);
    });
    if (auto initial = links->initialLink()) handleDeepLink(*initial);
  }
}

void BackendClient::emitState(AuthChangeEvent event) {
  // The flag follows the latest event: passwordRecovery sets it, and the userUpdated after a new
  // password clears it, so a later subscriber is not sent to the recovery step again.
  recoveryPending_ = event == AuthChangeEvent::passwordRecovery;
  emit authStateChanged(AuthState{event, session_});
}

// The listener may be called up to twice before this returns, so whatever it uses must be ready
// beforehand. Later events arrive through the connection, which ends with `context`.
QMetaObject::Connection BackendClient::subscribe(QObject* context, std::function<void(const AuthState&)> listener) {
  // While the stored session is still being read there is no state to tell;
  // the end of initialize() tells it.
  if (!initializing_) listener(AuthState{AuthChangeEvent::initialSession, session_});
  // A reset link taken at launch is usually exchanged before the screens
  // subscribe; a later subscriber still has to learn that this session came
  // from a recovery link.
  if (recoveryPending_ && session_) listener(AuthState{AuthChangeEvent::passwordRecovery, session_});
  return connect(this, &BackendClient::authStateChanged, context, listener);
}

// A failed write is only logged: the session in memory stays usable, but the next start will not
// find it.
QCoro::Task<void> BackendClient::storeSession() {
  if (!session_) co_return;
  const bool stored = co_await store_->write(storageKey_, QString::fromStdString(session_->toJson().dump()));
  if (!stored) qWarning().noquote() << "The login session could not be stored; it lasts until the application quits";
}

QCoro::Task<void> BackendClient::clearSession() {
  // Memory is cleared before the wait on the store, so a request made meanwhile no longer uses the
  // old session.
  session_.reset();
  co_await store_->remove(storageKey_);
}

QCoro::Task<BackendResult<AuthSession>> BackendClient::signInWithPassword(QString email, QString password) {
  Request request;
  request.verb = "POST";
  request.url = authUrl(QStringLiteral("/token"), {{QStringLiteral("grant_type"), QStringLiteral("password")}});
  request.body = Json{{"email", toStd(email)}, {"password", toStd(password)}};
  // Sent with the anonymous key, so an older session is neither refreshed nor used for the new
  // login.
  request.withUserToken = false;
  const Result<HttpAnswer> r = co_await send(request);
  if (!succeeded(r)) co_return transportError(r, BackendError::Kind::auth);
  auto session = AuthSession::fromTokenResponse(parseBody(r->body), clock().nowEpochMs());
  if (!session)
    co_return BackendError{BackendError::Kind::auth, r->status, {}, QStringLiteral("Invalid session answer")};
  // Set, stored and only then announced, so listeners find the session in place. The local copy is
  // returned because session_ may change during the write.
  session_ = session;
  co_await storeSession();
  emitState(AuthChangeEvent::signedIn);
  co_return *session;
}

// Keeps the verifier here and mails out only its hash, so the link can be redeemed only where the
// verifier is stored. There is one slot: a second request overwrites the first verifier, and the
// earlier link can then no longer be exchanged.
QCoro::Task<BackendResult<void>> BackendClient::resetPasswordForEmail(QString email, QString redirectTo) {
  const QString verifier = newCodeVerifier();
  // Stored before the mail goes out: the link may come back in another run.
  co_await store_->write(verifierKey(), verifier);
  Request request;
  request.verb = "POST";
  request.url = authUrl(QStringLiteral("/recover"), {{QStringLiteral("redirect_to"), redirectTo}});
  request.body = Json{
      {"email", toStd(email)}, {"code_challenge", toStd(codeChallenge(verifier))}, {"code_challenge_method", "s256"}};
  request.withUserToken = false;
  const Result<HttpAnswer> r = co_await send(request);
  if (!succeeded(r)) co_return transportError(r, BackendError::Kind::auth);
  co_return BackendResult<void>{};
}

QCoro::Task<BackendResult<AuthSession>> BackendClient::exchangeCodeForSession(QString authCode) {
  const auto verifier = co_await store_->read(verifierKey());
  if (!verifier)
    co_return BackendError{BackendError::Kind::auth, 0, QStringLiteral("pkce_verifier_missing"),
                           QStringLiteral("This reset link was requested elsewhere; ask for a new one here")};
  Request request;
  request.verb = "POST";
  request.url = authUrl(QStringLiteral("/token"), {{QStringLiteral("grant_type"), QStringLiteral("pkce")}});
  request.body = Json{{"auth_code", toStd(authCode)}, {"code_verifier", toStd(*verifier)}};
  request.withUserToken = false;
  const Result<HttpAnswer> r = co_await send(request);
  if (!succeeded(r)) co_return transportError(r, BackendError::Kind::auth);
  auto session = AuthSession::fromTokenResponse(parseBody(r->body), clock().nowEpochMs());
  if (!session)
    co_return BackendError{BackendError::Kind::auth, r->status, {}, QStringLiteral("Invalid session answer")};
  // Removed only once a valid session has come back, so an exchange that failed on the network can
  // be tried again with the same link. Opening a used link later ends in the missing-verifier
  // error above.
  co_await store_->remove(verifierKey());
  session_ = session;
  co_await storeSession();
  // Announced as a recovery rather than a sign-in, which lets listeners ask for a new password.
  emitState(AuthChangeEvent::passwordRecovery);
  co_return *session;
}

void BackendClient::handleDeepLink(const QUrl& link) {
  if (link.scheme() != QLatin1String("tonvik")) return;
  // Form-style links encode spaces as "+".
  auto formQuery = [](QString text) { return QUrlQuery(text.replace(QLatin1Char('+'), QStringLiteral("%20"))); };
  // The text is taken still encoded, so only real separators are changed: "a+b" becomes "a%20b"
  // and reads as "a b", while a literal plus arrives as "%2B" and survives.
  const QUrlQuery query = formQuery(link.query(QUrl::FullyEncoded));
  const QUrlQuery fragment = formQuery(link.fragment(QUrl::FullyEncoded));
  // Errors are looked for in both the query and the fragment, and either one ends the handling;
  // the code is read from the query alone.
  for (const QUrlQuery* q : {&query, &fragment}) {
    if (q->hasQueryItem(QStringLiteral("error")) || q->hasQueryItem(QStringLiteral("error_description"))) {
      const QString description = q->queryItemValue(QStringLiteral("error_description"), QUrl::FullyDecoded);
      qWarning().noquote() << QStringLiteral("Password reset link refused: %1")
                                  .arg(description.isEmpty() ? q->queryItemValue(QStringLiteral("error"))
                                                             : description);
      return;
    }
  }
  const QString code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
  if (!code.isEmpty()) launchDetached(exchangeRecoveryCode(code));
}

QCoro::Task<void> BackendClient::exchangeRecoveryCode(QString code) {
  auto result = co_await exchangeCodeForSession(code);
  // Nobody waits for this coroutine, so a failure is only logged; success reaches the screens
  // through the passwordRecovery event.
  if (!result) qWarning().noquote() << QStringLiteral("Password reset link failed: %1").arg(result.error().toString());
}

QCoro::Task<BackendResult<void>> BackendClient::updatePassword(QString password) {
  if (!session_)
    co_return BackendError{BackendError::Kind::auth, 0, QStringLiteral("session_missing"),
                           QStringLiteral("Auth session missing!")};
  Request request;
  request.verb = "PUT";
  request.url = authUrl(QStringLiteral("/user"));
  request.body = Json{{"password", toStd(password)}};
  const Result<HttpAnswer> r = co_await send(request);
  if (!succeeded(r)) co_return transportError(r, BackendError::Kind::auth);
  const Json user = parseBody(r->body);
  // The session may have ended while the request was out, hence the second check. Only the user
  // record is replaced; the tokens stay.
  if (session_ && user.is_object()) session_->user = user;
  co_await storeSession();
  emitState(AuthChangeEvent::userUpdated);
  co_return BackendResult<void>{};
}

// On a network or server failure the session is kept and the error returned, so the user stays
// signed in and can retry. Without a session it still clears the store and announces signedOut.
QCoro::Task<BackendResult<void>> BackendClient::signOut() {
  if (session_) {
    Request request;
    request.verb = "POST";
    request.url = authUrl(QStringLiteral("/logout"), {{QStringLiteral("scope"), QStringLiteral("global")}});
    const QString signedOutUser = session_->userId();
    const Result<HttpAnswer> r = co_await send(request);
    // These statuses mean the server no longer knows the session or its user, which is as good as
    // a logout.
    const bool alreadyGone = r.ok() && (r->status == 401 || r->status == 403 || r->status == 404);
    if (!succeeded(r) && !alreadyGone) co_return transportError(r, BackendError::Kind::auth);
    // Another account signed in while the logout was on its way stays.
    if (session_ && session_->userId() != signedOutUser) co_return BackendResult<void>{};
  }
  co_await clearSession();
  emitState(AuthChangeEvent::signedOut);
  co_return BackendResult<void>{};
}

QCoro::Task<void> BackendClient::pause(Millis duration) {
  auto* timer = new QTimer(this);  // dies with the client, so a dropped client never resumes here
  timer->setSingleShot(true);
  timer->start(static_cast<int>(duration.count()));
  co_await qCoro(timer, &QTimer::timeout);
  timer->deleteLater();
}

// Lets one refresh run at a time. Callers that arrive meanwhile wait for refreshFinished and share
// its result, so the same refresh token is not sent by two callers at once.
QCoro::Task<BackendResult<AuthSession>> BackendClient::refreshSession() {
  if (refreshing_) {
    co_await qCoro(this, &BackendClient::refreshFinished);
    if (lastRefresh_) {
      // Copied because several waiters may read the same stored result.
      BackendResult<AuthSession> shared = *lastRefresh_;
      co_return shared;
    }
    co_return BackendError::clientError(QStringLiteral("refresh abandoned"));
  }
  if (!session_)
    co_return BackendError{BackendError::Kind::auth, 0, QStringLiteral("session_missing"),
                           QStringLiteral("Auth session missing!")};
  refreshing_ = true;
  auto result = co_await doRefresh();
  // The flag and lastRefresh_ are set before the signal, since waiters resume on it and read the
  // result at once.
  refreshing_ = false;
  lastRefresh_ = result;
  emit refreshFinished();
  co_return result;
}

QCoro::Task<BackendResult<AuthSession>> BackendClient::doRefresh() {
  // The caller must have checked session_. The token is copied because it also identifies the
  // session: comparing it later shows whether this is still the one being refreshed.
  const QString token = session_->refreshToken;
  const Millis base = timings().tokenRefreshRetryBase;
  for (int attempt = 0;; ++attempt) {
    Request request;
    request.verb = "POST";
    request.url = authUrl(QStringLiteral("/token"), {{QStringLiteral("grant_type"), QStringLiteral("refresh_token")}});
    request.body = Json{{"refresh_token", toStd(token)}};
    // Must stay false: with the user token, an expired session would send bearerToken() back into
    // refreshSession(), which would wait for this very refresh.
    request.withUserToken = false;
    const Result<HttpAnswer> r = co_await send(request);
    // The session may have changed hands while the request was out (sign-out,
    // another sign-in): the answer then belongs to nobody.
    const bool stillOurs = session_ && session_->refreshToken == token;
    if (succeeded(r)) {
      auto fresh = AuthSession::fromTokenResponse(parseBody(r->body), clock().nowEpochMs());
      if (!fresh)
        co_return BackendError{BackendError::Kind::auth, r->status, {}, QStringLiteral("Invalid session answer")};
      // The new tokens go to the caller but are neither kept nor announced, so they cannot
      // overwrite a later sign-in or undo a sign-out.
      if (!stillOurs) co_return *fresh;
      // Keeps the known user when the answer names none.
      if (fresh->user.empty()) fresh->user = session_->user;
      session_ = fresh;
      co_await storeSession();
      emitState(AuthChangeEvent::tokenRefreshed);
      co_return *fresh;
    }
    BackendError error = transportError(r, BackendError::Kind::auth);
    if (error.isTransient()) {
      // Transient: retried with back-off, and the session is kept whatever happens.
      if (attempt < 3) {
        // The waits double: base, 2 × base and 4 × base after attempts 0, 1 and 2. Attempt 3 is
        // the last, so at most four requests go out, with 7 × base of waiting between them.
        co_await pause(base * (1 << attempt));
        // Stops if the session ended or was replaced during the pause.
        if (!session_ || session_->refreshToken != token) co_return error;
        continue;
      }
      co_return error;
    }
    // The backend refused the token itself: the session is over.
    if (stillOurs) {
      co_await clearSession();
      emitState(AuthChangeEvent::signedOut);
    }
    co_return error;
  }
}

// Drops the result so the refresh can be launched detached; its outcome shows in session_ and the
// emitted events.
QCoro::Task<void> BackendClient::refreshInBackground() { co_await refreshSession(); }

// Renews the session before it expires. With a margin of 60 s, for example, 90 s left does nothing
// and 50 s left starts a refresh. A tick during a running refresh is skipped.
void BackendClient::onTick() {
  if (!session_ || refreshing_) return;
  if (session_->localExpiresAtMs - clock().nowEpochMs() > timings().tokenRefreshMargin.count()) return;
  launchDetached(refreshInBackground());
}

}  // namespace tonvik
