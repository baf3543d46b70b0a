// The backend client against the local backend program: sign-in, refresh
// rotation, restore, recovery links, sign-out, REST, the event log and the
// about text; canned servers for the error shapes and transient failures.
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include "core/app_context.h"
#include "backend/backend_test_support.h"
#include "main/tonvik_daw_state_base.h"
#include "services/backend_service.h"

using namespace tonvik;
using namespace tonvik::test;

namespace {

// Adds nothing to the shared base; the separate type gives these tests their own suite, apart from
// the event log and about-text fixtures further down.
class BackendClientTest : public BackendTestBase {};

// A port nobody listens on: bound, then closed again.
QString deadUrl() {
  // Listening on port 0 lets the system pick a free port. The number has to be read while the
  // server still listens, because serverPort() gives 0 after close().
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  const quint16 port = probe.serverPort();
  probe.close();
  return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

TEST_F(BackendClientTest, PasswordSignInOpensAndStoresASession) {
  QString id;
  const QString email = newUser(QStringLiteral("secret-pass"), &id);
  // makeClient fills this pointer, which lets the test look straight into the secrets the client
  // saves instead of trusting what the client reports about itself.
  MemorySecretStore* store = nullptr;
  BackendClient* client = makeClient({}, &store);
  // The recorder is attached before the sign-in so that it catches SIGNED_IN. Tests that care only
  // about later events create it after signing in, which keeps SIGNED_IN out of their exact event
  // lists.
  AuthEventRecorder events(client);

  auto result = awaitTask(client->signInWithPassword(email, QStringLiteral("secret-pass")));
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(result.ok()) << result.error().message.toStdString();
  EXPECT_EQ(client->currentUserId(), id);
  EXPECT_EQ(client->currentUserEmail(), email);
  EXPECT_FALSE(client->accessToken().isEmpty());
  EXPECT_EQ(events.names(), QStringList{"SIGNED_IN"});
  // An ASSERT rather than an EXPECT, because the next line dereferences the optional and must not
  // run when it is empty.
  ASSERT_TRUE(events.states[0].session.has_value());
  EXPECT_EQ(events.states[0].session->userId(), id);
  // The stored form is the whole session, under the client's own key.
  ASSERT_TRUE(store->values.contains(client->storageKey()));
  const Json stored = Json::parse(store->values[client->storageKey()].toStdString());
  EXPECT_EQ(toQ(stored["refresh_token"].get<std::string>()), client->currentSession()->refreshToken);
}

// A refused sign-in must leave no trace in the client: no session and no event. The error keeps
// the HTTP status and the backend's code, and toString() gives the bare message with no prefix, so
// it can be shown as it is.
TEST_F(BackendClientTest, WrongPasswordIsAnAuthErrorWithTheBackendsMessage) {
  const QString email = newUser(QStringLiteral("right-pass"));
  BackendClient* client = makeClient();
  AuthEventRecorder events(client);
  auto result = awaitTask(client->signInWithPassword(email, QStringLiteral("wrong-pass")));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, BackendError::Kind::auth);
  EXPECT_EQ(result.error().status, 400);
  EXPECT_EQ(result.error().code, QStringLiteral("invalid_credentials"));
  EXPECT_EQ(result.error().toString(), QStringLiteral("Invalid login credentials"));
  EXPECT_FALSE(client->currentSession().has_value());
  EXPECT_TRUE(events.states.empty());
}

TEST_F(BackendClientTest, TickerRefreshesBeforeExpiryAndRotatesTheRefreshToken) {
  const QString email = newUser(QStringLiteral("rotate-pass"));
  Timings t;
  // A check every 20 ms notices the due time soon after it passes. With the margin below, the
  // refresh should come roughly 300 to 320 ms after sign-in.
  t.tokenRefreshTick = Millis(20);
  // The margin is the remaining lifetime at which a refresh falls due: 3,600,000 - 300 = 3,599,700
  // ms, so a token good for one hour crosses it after 300 ms.
  t.tokenRefreshMargin = Millis(3600 * 1000 - 300);  // due 300 ms after a one-hour token is received
  setTimings(t);
  MemorySecretStore* store = nullptr;
  BackendClient* client = makeClient({}, &store);
  awaitVoid(client->initialize());
  ASSERT_TRUE(awaitTask(client->signInWithPassword(email, QStringLiteral("rotate-pass"))).ok());
  // Copied right after sign-in, before the first rotation is due, to have the old token for the
  // comparison below.
  const QString firstRefresh = client->currentSession()->refreshToken;
  AuthEventRecorder events(client);

  // The five-second limit is only a ceiling for slow machines; the wait ends as soon as the first
  // event is recorded.
  ASSERT_TRUE(waitUntil([&] { return !events.states.empty(); }, 5000));
  // Looks at the first event only, since with these timings each new token falls due again after
  // another 300 ms and more refreshes may follow.
  EXPECT_EQ(events.names().first(), QStringLiteral("TOKEN_REFRESHED"));
  const QString secondRefresh = client->currentSession()->refreshToken;
  EXPECT_NE(secondRefresh, firstRefresh);
  // The rotated token must also reach the store. If only the copy in memory changed, the next
  // start would present a token that has already been used up.
  const Json stored = Json::parse(store->values[client->storageKey()].toStdString());
  EXPECT_EQ(toQ(stored["refresh_token"].get<std::string>()), client->currentSession()->refreshToken);

  // The new access token works for a user request.
  setTimings(Timings{});
  // The default timings are put back first; with the 300 ms setting still in force, another
  // rotation could fall due in the middle of this request.
  auto rows = awaitTask(client->from(QStringLiteral("user_eula_acceptances")).select().execute());
  EXPECT_TRUE(rows.ok()) << rows.error().toString().toStdString();
}

TEST_F(BackendClientTest, ConcurrentRefreshesShareOneRequest) {
  const QString email = newUser(QStringLiteral("share-pass"));
  BackendClient* client = makeClient();
  ASSERT_TRUE(awaitTask(client->signInWithPassword(email, QStringLiteral("share-pass"))).ok());
  AuthEventRecorder events(client);

  // Two refreshes started in the same turn: the backend ends the whole
  // session when a rotated-out token is presented, so a second request with
  // the same token would sign the user out.
  std::optional<BackendResult<AuthSession>> a, b;
  // The client and the target are parameters, not captures, so each coroutine frame holds its own
  // copies. The optionals they point to must outlive both coroutines, and a filled optional is
  // also the sign that its refresh has finished.
  auto run = [](BackendClient* c, std::optional<BackendResult<AuthSession>>* out) -> QCoro::Task<> {
    out->emplace(co_await c->refreshSession());
  };
  // Both are started without awaiting either, so the second call arrives while the first refresh
  // is still under way. Awaiting them in turn would test two separate refreshes instead.
  launchDetached(run(client, &a));
  launchDetached(run(client, &b));
  ASSERT_TRUE(waitUntil([&] { return a.has_value() && b.has_value(); }));
  ASSERT_TRUE(a->ok());
  ASSERT_TRUE(b->ok());
  // Equal tokens show that both callers got the result of the same rotation, and the single event
  // below shows that listeners heard of it once.
  EXPECT_EQ(a->value().refreshToken, b->value().refreshToken);
  EXPECT_EQ(events.names(), QStringList{"TOKEN_REFRESHED"});
  // The session is still alive at the backend.
  EXPECT_TRUE(awaitTask(client->refreshSession()).ok());
}

// Covers the two ways a refresh can fail. A 503 says nothing about the session, so it is retried
// and the session survives; a 400 that names the refresh token is final, so the session is dropped
// from memory and store and SIGNED_OUT is announced.
TEST_F(BackendClientTest, TransientRefreshFailuresKeepTheSessionAndRefusalEndsIt) {
  LocalHttpServer server;
  server.responses.push_back({200, cannedSession("a1", "r1")});
  Timings t;
  // Shrinks the pause that the retries are based on to 1 ms, so that three retries do not slow the
  // test down.
  t.tokenRefreshRetryBase = Millis(1);
  setTimings(t);
  MemorySecretStore* store = nullptr;
  BackendClient* client = makeClient(server.baseUrl(), &store);
  ASSERT_TRUE(awaitTask(client->signInWithPassword("canned@example.com", "pw")).ok());
  AuthEventRecorder events(client);

  // One answer for each expected attempt: the first try plus three retries. A change in the number
  // of retries has to be matched here and in the request count below.
  for (int i = 0; i < 4; ++i) server.responses.push_back({503, R"({"code":"unexpected_failure","message":"down"})"});
  auto failed = awaitTask(client->refreshSession());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().isTransient());
  // The leading 1 is the sign-in request, which the server recorded as well.
  EXPECT_EQ(server.requests.size(), 1u + 4u);  // first try and three retries
  EXPECT_TRUE(client->currentSession().has_value());
  EXPECT_TRUE(store->values.contains(client->storageKey()));
  EXPECT_TRUE(events.states.empty());

  // A single answer is enough, because a refusal is not retried.
  server.responses.push_back(
      {400, R"({"code":"refresh_token_not_found","message":"Invalid Refresh Token: Refresh Token Not Found"})"});
  auto refused = awaitTask(client->refreshSession());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
  EXPECT_FALSE(client->currentSession().has_value());
  EXPECT_FALSE(store->values.contains(client->storageKey()));
  EXPECT_EQ(events.names(), QStringList{"SIGNED_OUT"});
  // Every refresh presented the token of the session it belonged to.
  for (const auto& r : server.requests)
    if (r.path.startsWith("/auth/v1/token?grant_type=refresh_token"))
      EXPECT_EQ(Json::parse(r.body.toStdString())["refresh_token"], "r1");
}

TEST_F(BackendClientTest, StoredSessionIsRestoredAndRefreshedAtStartWhenAboutToExpire) {
  const QString email = newUser(QStringLiteral("restore-pass"));
  MemorySecretStore* firstStore = nullptr;
  BackendClient* first = makeClient({}, &firstStore);
  ASSERT_TRUE(awaitTask(first->signInWithPassword(email, QStringLiteral("restore-pass"))).ok());

  // Pretend the stored session has 10 s left.
  Json stored = Json::parse(firstStore->values[first->storageKey()].toStdString());
  // The expiry is kept as an absolute time in milliseconds on the local clock, so it can be moved
  // by editing the stored JSON. Ten seconds from now counts as about to expire under the default
  // timings.
  stored["local_expires_at_ms"] = QDateTime::currentMSecsSinceEpoch() + 10000;
  MemorySecretStore* store = nullptr;
  BackendClient* second = makeClient({}, &store);
  // The session has to be in the store before initialize(), which is the step that reads it. It
  // goes under the second client's own key.
  store->values[second->storageKey()] = QString::fromStdString(stored.dump());
  AuthEventRecorder events(second);
  awaitVoid(second->initialize());
  // The refresh first, then the restored session announced to everyone listening.
  EXPECT_EQ(events.names(), (QStringList{"TOKEN_REFRESHED", "INITIAL_SESSION"}));
  EXPECT_EQ(second->currentUserEmail(), email);
  // The local JSON still holds the token from before the start, so a difference proves that the
  // refresh really rotated it.
  EXPECT_NE(second->currentSession()->refreshToken, toQ(stored["refresh_token"].get<std::string>()));

  std::vector<AuthState> delivered;
  // Declared after the vector and therefore destroyed before it, so the context is gone while the
  // list the callback writes to still exists.
  QObject context;
  second->subscribe(&context, [&](const AuthState& s) { delivered.push_back(s); });
  // Someone who subscribes after the start is told the current state at once: the event is there
  // without the event loop having run in between.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].event, AuthChangeEvent::initialSession);
  ASSERT_TRUE(delivered[0].session.has_value());
  EXPECT_EQ(delivered[0].session->email(), email);
}

TEST_F(BackendClientTest, StartWithoutNetworkKeepsTheStoredSession) {
  MemorySecretStore* store = nullptr;
  // Connections to this address are refused, which stands for a machine that is offline when the
  // program starts.
  BackendClient* client = makeClient(deadUrl(), &store);
  Json stored = Json::parse(cannedSession("a1", "r1").toStdString());
  // One second left makes initialize() attempt a refresh. With a long-lived token the network
  // would not be needed and the test would prove nothing.
  stored["local_expires_at_ms"] = QDateTime::currentMSecsSinceEpoch() + 1000;  // due for refresh
  store->values[client->storageKey()] = QString::fromStdString(stored.dump());
  Timings t;
  t.tokenRefreshRetryBase = Millis(1);
  setTimings(t);
  awaitVoid(client->initialize());
  // A failure to connect is treated like a passing fault, not a refusal: the old session and its
  // refresh token stay in use, so a user who starts offline is not signed out.
  ASSERT_TRUE(client->currentSession().has_value());
  EXPECT_EQ(client->currentSession()->refreshToken, QStringLiteral("r1"));
  EXPECT_TRUE(store->values.contains(client->storageKey()));
}

TEST_F(BackendClientTest, RecoveryMailCarriesAnS256ChallengeOfTheStoredVerifier) {
  // No answer is queued, so the recovery request has to succeed on the server's default reply;
  // only what the client sends matters here.
  LocalHttpServer server;
  MemorySecretStore* store = nullptr;
  BackendClient* client = makeClient(server.baseUrl(), &store);
  ASSERT_TRUE(awaitTask(client->resetPasswordForEmail("who@example.com", "tonvik://reset-password")).ok());
  ASSERT_EQ(server.requests.size(), 1u);
  const RecordedRequest& r = server.requests[0];
  EXPECT_EQ(r.method, "POST");
  // The redirect address is a query value inside another URL, so its "://" has to be sent as
  // %3A%2F%2F.
  EXPECT_EQ(r.path, "/auth/v1/recover?redirect_to=tonvik%3A%2F%2Freset-password");
  const Json body = Json::parse(r.body.toStdString());
  EXPECT_EQ(body["email"], "who@example.com");
  EXPECT_EQ(body["code_challenge_method"], "s256");
  // The verifier never appears in the checked body; it stays in the store beside the session,
  // under the session's key plus a suffix, until the link comes back.
  const QString verifier = store->values.value(client->storageKey() + QStringLiteral("-code-verifier"));
  // PKCE sets 43 characters as the shortest verifier, which is also the length of 32 bytes in
  // unpadded base64url.
  ASSERT_GE(verifier.size(), 43);
  // Recomputes the challenge independently: SHA-256 over the verifier's characters, not over any
  // bytes it may encode, then base64url. The 32-byte digest would end in one "=", which has to be
  // left off.
  const QByteArray expected = QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256)
                                  .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  EXPECT_EQ(QByteArray::fromStdString(body["code_challenge"].get<std::string>()), expected);
}

// Walks the whole recovery path: the client asks for the mail, the link from the backend redirects
// to the program's own scheme with a code, and the delivered deep link trades that code and the
// stored verifier for a session.
TEST_F(BackendClientTest, RecoveryLinkBecomesAPasswordRecoverySessionOnce) {
  QString id;
  const QString email = newUser(QStringLiteral("forgot-pass"), &id);
  MemorySecretStore* store = nullptr;
  BackendClient* client = makeClient({}, &store);
  awaitVoid(client->initialize());
  ASSERT_TRUE(awaitTask(client->resetPasswordForEmail(email, "tonvik://reset-password")).ok());
  const QString link = backend_->latestVerifyLink(email);
  ASSERT_FALSE(link.isEmpty());
  // Opens the mailed link as a browser would and takes the redirect target. It carries a code and
  // not a session, so it is of use only to the client that holds the matching verifier.
  const QString location = redirectLocation(link);
  ASSERT_TRUE(location.startsWith(QStringLiteral("tonvik://reset-password?code="))) << location.toStdString();

  // Attached after the start and the mail request, so the exact list below contains nothing but
  // the effect of the link.
  AuthEventRecorder events(client);
  platform_.deepLinks->deliver(QUrl(location));
  ASSERT_TRUE(waitUntil([&] { return !events.states.empty(); }));
  EXPECT_EQ(events.names(), QStringList{"PASSWORD_RECOVERY"});
  EXPECT_EQ(client->currentUserId(), id);
  // The verifier is removed once it has been used, which is why the second delivery below cannot
  // succeed.
  EXPECT_FALSE(store->values.contains(client->storageKey() + QStringLiteral("-code-verifier")));

  // The same link again: the code is spent and the verifier gone.
  MessageCapture capture;
  platform_.deepLinks->deliver(QUrl(location));
  EXPECT_TRUE(capture.waitFor(QStringLiteral("Password reset link failed")));
  // The count is still one: the failed second delivery neither announced a new state nor signed
  // the user out.
  EXPECT_EQ(events.states.size(), 1u);
}

TEST_F(BackendClientTest, RecoveryLinkFromTheFirstLaunchIsTakenAtStart) {
  const QString email = newUser(QStringLiteral("cold-start"));
  // The client comes back not yet started, with the link already waiting, so the recorder can be
  // attached before initialize() and see both events.
  BackendClient* client = relaunchWithResetLink(email);
  AuthEventRecorder events(client);
  awaitVoid(client->initialize());
  // Waits for two events because the exchange of the code may finish after initialize() has
  // returned.
  ASSERT_TRUE(waitUntil([&] { return events.states.size() >= 2; }));
  // The order matters to listeners: the initial state comes first and the recovery after it, so
  // the recovery is the last word and is not overwritten by the start.
  EXPECT_EQ(events.names(), (QStringList{"INITIAL_SESSION", "PASSWORD_RECOVERY"}));
  EXPECT_EQ(client->currentUserEmail(), email);
}

TEST_F(BackendClientTest, LinkCarryingAnErrorIsReportedAndChangesNothing) {
  BackendClient* client = makeClient();
  awaitVoid(client->initialize());
  AuthEventRecorder events(client);
  MessageCapture capture;
  platform_.deepLinks->deliver(
      QUrl("tonvik://"
           "reset-password?error=access_denied&error_code=otp_expired&error_description=Email+link+is+invalid+or+has+"
           "expired"));
  // Each "+" of the query has to be read as a space for this text to match. The check has no wait,
  // so the report must be made during the delivery itself.
  EXPECT_TRUE(capture.contains(QStringLiteral("Email link is invalid or has expired")));
  // Gives queued work a chance to run before the checks that nothing happened; otherwise a late
  // event would slip past them.
  QCoreApplication::processEvents();
  EXPECT_TRUE(events.states.empty());
  EXPECT_FALSE(client->currentSession().has_value());
}

TEST_F(BackendClientTest, SignOutEndsTheSessionHereAndAtTheBackend) {
  const QString email = newUser(QStringLiteral("bye-pass"));
  MemorySecretStore* store = nullptr;
  BackendClient* client = makeClient({}, &store);
  ASSERT_TRUE(awaitTask(client->signInWithPassword(email, QStringLiteral("bye-pass"))).ok());
  // A copy, not a reference, because sign-out clears the client's session and the old tokens are
  // needed afterwards.
  const AuthSession old = *client->currentSession();
  AuthEventRecorder events(client);
  auto signedOut = awaitTask(client->signOut());
  ASSERT_TRUE(signedOut.ok()) << signedOut.error().toString().toStdString();
  EXPECT_EQ(events.names(), QStringList{"SIGNED_OUT"});
  EXPECT_FALSE(client->currentSession().has_value());
  EXPECT_FALSE(store->values.contains(client->storageKey()));

  // The old refresh token no longer opens anything.
  MemorySecretStore* other = nullptr;
  BackendClient* replay = makeClient({}, &other);
  // Plants the ended session in a fresh client, as if an old copy of the store had been brought
  // back.
  other->values[replay->storageKey()] = QString::fromStdString(old.toJson().dump());
  awaitVoid(replay->initialize());
  // The explicit refresh makes the client ask the backend: by its local expiry time the copied
  // session still looks good, so only the backend can tell that it has ended.
  EXPECT_FALSE(awaitTask(replay->refreshSession()).ok());
  EXPECT_FALSE(replay->currentSession().has_value());
}

TEST_F(BackendClientTest, ExpiredTokenAnswerIsRefreshedOnceAndTheRequestRepeated) {
  LocalHttpServer server;
  server.responses.push_back({200, cannedSession("a1", "r1")});
  BackendClient* client = makeClient(server.baseUrl());
  ASSERT_TRUE(awaitTask(client->signInWithPassword("canned@example.com", "pw")).ok());
  // The answers are used in the order they are queued: the rejected query, then the refresh that
  // turns a1/r1 into a2/r2, then the repeated query with an empty list. The caller sees only the
  // last.
  server.responses.push_back({401, R"({"code":"PGRST303","details":null,"hint":null,"message":"JWT expired"})"});
  server.responses.push_back({200, cannedSession("a2", "r2")});
  server.responses.push_back({200, "[]"});
  auto rows = awaitTask(client->from("feedback_posts").select().execute());
  ASSERT_TRUE(rows.ok()) << rows.error().toString().toStdString();
  // Four requests in all: sign-in at index 0, the rejected query, the refresh, and the repeat. The
  // repeat must carry the new token, or it would be rejected in the same way.
  ASSERT_EQ(server.requests.size(), 4u);
  EXPECT_EQ(server.requests[1].headers.value("authorization"), "Bearer a1");
  EXPECT_TRUE(server.requests[2].path.startsWith("/auth/v1/token?grant_type=refresh_token"));
  EXPECT_EQ(server.requests[3].headers.value("authorization"), "Bearer a2");

  // Any other refusal is the caller's, unrepeated.
  server.responses.push_back({403, R"({"code":"42501","message":"permission denied for table feedback_posts"})"});
  auto denied = awaitTask(client->from("feedback_posts").select().execute());
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message, QStringLiteral("permission denied for table feedback_posts"));
  // Just one request more than before: a 403 brings neither a refresh nor a second try.
  EXPECT_EQ(server.requests.size(), 5u);
}

// One answer to the sign-out request, with what the caller gets back (ok) and whether the client
// still holds its session afterwards.
struct SignOutCase {
  int status;
  bool ok;
  bool sessionKept;
};

// GoogleTest finds this through the parameter's namespace and prints the status in a failure
// report instead of the raw bytes of the struct.
void PrintTo(const SignOutCase& c, std::ostream* os) { *os << "status " << c.status; }

// The base already is a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second copy of the Test base class.
class SignOutAnswerTest : public BackendTestBase, public ::testing::WithParamInterface<SignOutCase> {};

TEST_P(SignOutAnswerTest, AnswersThatMeanGoneClearTheSessionOthersKeepIt) {
  const SignOutCase c = GetParam();
  LocalHttpServer server;
  server.responses.push_back({200, cannedSession("a1", "r1")});
  BackendClient* client = makeClient(server.baseUrl());
  ASSERT_TRUE(awaitTask(client->signInWithPassword("canned@example.com", "pw")).ok());
  // A 204 carries no body, so the error JSON is sent only with the other statuses.
  server.responses.push_back({c.status, c.status == 204 ? QByteArray() : QByteArray(R"({"code":"x","message":"m"})")});
  auto result = awaitTask(client->signOut());
  EXPECT_EQ(result.ok(), c.ok);
  EXPECT_EQ(client->currentSession().has_value(), c.sessionKept);
  EXPECT_EQ(server.requests.back().path, "/auth/v1/logout?scope=global");
  // The request still carries the session's own token, so the session may be cleared only after
  // the request has been built.
  EXPECT_EQ(server.requests.back().headers.value("authorization"), "Bearer a1");
}

// With 401, 403 and 404 the backend no longer knows the session, so the goal is reached and
// sign-out succeeds just as with 204. A 500 leaves that open, so the session is kept and the
// caller can try again.
INSTANTIATE_TEST_SUITE_P(Statuses, SignOutAnswerTest,
                         ::testing::Values(SignOutCase{204, true, false}, SignOutCase{401, true, false},
                                           SignOutCase{403, true, false}, SignOutCase{404, true, false},
                                           SignOutCase{500, false, true}));

struct ErrorShapeCase {
  const char* name;
  int status;
  QByteArray body;
  QString code;
  QString message;
};

void PrintTo(const ErrorShapeCase& c, std::ostream* os) { *os << c.name; }

// The parser is a plain function, so these cases need neither the backend nor a client.
class ErrorShapeTest : public ::testing::TestWithParam<ErrorShapeCase> {};

TEST_P(ErrorShapeTest, MessageAndCodeComeFromEveryShape) {
  const auto& c = GetParam();
  const BackendError e = parseBackendError(BackendError::Kind::auth, c.status, c.body);
  EXPECT_EQ(e.message, c.message);
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.status, c.status);
}

// Shows which field wins in each shape. In "older" the numeric code gives way to error_code; in
// the oauth shapes error becomes the code and also the message when there is no description. A
// body that is not JSON is itself the message, and an empty one falls back to the status. The case
// names end up in the test names, so they must be unique and contain only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ErrorShapeTest,
    ::testing::Values(
        ErrorShapeCase{"current", 400, R"({"code":"invalid_credentials","message":"Invalid login credentials"})",
                       "invalid_credentials", "Invalid login credentials"},
        ErrorShapeCase{"older", 400,
                       R"({"code":400,"error_code":"invalid_credentials","msg":"Invalid login credentials"})",
                       "invalid_credentials", "Invalid login credentials"},
        ErrorShapeCase{"oauth", 400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})",
                       "invalid_grant", "Invalid Refresh Token"},
        ErrorShapeCase{"oauthWithoutDescription", 400, R"({"error":"invalid_grant"})", "invalid_grant",
                       "invalid_grant"},
        ErrorShapeCase{
            "rest", 406,
            R"({"code":"PGRST116","details":"The result contains 0 rows","hint":null,"message":"Cannot coerce the result to a single JSON object"})",
            "PGRST116", "Cannot coerce the result to a single JSON object"},
        ErrorShapeCase{"notJson", 502, "Bad Gateway", "", "Bad Gateway"},
        ErrorShapeCase{"empty", 503, "", "", "HTTP status 503"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BackendClientTest, OlderErrorShapeReachesTheCallerThroughSignIn) {
  LocalHttpServer server;
  server.responses.push_back(
      {429, R"({"code":429,"error_code":"over_request_rate_limit","msg":"Request rate limit reached"})"});
  BackendClient* client = makeClient(server.baseUrl());
  auto result = awaitTask(client->signInWithPassword("a@b.c", "pw"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().toString(), QStringLiteral("Request rate limit reached"));
  EXPECT_EQ(result.error().code, QStringLiteral("over_request_rate_limit"));
  const RecordedRequest& r = server.requests[0];
  EXPECT_EQ(r.path, "/auth/v1/token?grant_type=password");
  EXPECT_EQ(r.headers.value("apikey"), backend_->anonKey().toUtf8());
  // Before sign-in there is no user token, so the public key is sent both as the apikey and as the
  // bearer token.
  EXPECT_EQ(r.headers.value("authorization"), "Bearer " + backend_->anonKey().toUtf8());
  EXPECT_EQ(r.headers.value("x-supabase-api-version"), "2024-01-01");
}

struct QuoteCase {
  QString value;
  QString quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.value.toStdString(); }

class FilterQuotingTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(FilterQuotingTest, ReservedCharactersAreQuotedAndEscaped) {
  EXPECT_EQ(RestQuery::quoteFilterValue(GetParam().value), GetParam().quoted);
}

// A comma, dot, parenthesis, colon, quote or backslash puts the whole value in double quotes, and
// inside them quotes and backslashes get a backslash. So say "hi" becomes "say \"hi\"". Spaces and
// "&" are left alone here, because they are handled later by the URL encoding.
INSTANTIATE_TEST_SUITE_P(Values, FilterQuotingTest,
                         ::testing::Values(QuoteCase{"about_me", "about_me"}, QuoteCase{"a,b", "\"a,b\""},
                                           QuoteCase{"1.5", "\"1.5\""}, QuoteCase{"f(x)", "\"f(x)\""},
                                           QuoteCase{"k:v*", "\"k:v*\""}, QuoteCase{"say \"hi\"", "\"say \\\"hi\\\"\""},
                                           QuoteCase{"back\\slash", "\"back\\\\slash\""},
                                           QuoteCase{"with space&amp", "with space&amp"}));

TEST_F(BackendClientTest, QueryUrlEncodesEveryPart) {
  // The URL is only built and never requested, so nothing has to listen at this address.
  BackendClient* client = makeClient(QStringLiteral("http://127.0.0.1:9"));
  const QUrl url = client->from("feedback_posts")
                       .select("*,feedback_votes(user_id)")
                       .eq("title", "a,b & \"c\"")
                       .order("created_at", false)
                       .limit(1)
                       .url();
  // Two layers are visible in the title. Filter quoting first turns a,b & "c" into "a,b & \"c\"",
  // then percent-encoding gives %22a%2Cb%20%26%20%5C%22c%5C%22%22. The descending order also gets
  // nullslast, without the caller asking for it.
  EXPECT_EQ(url.toEncoded(),
            "http://127.0.0.1:9/rest/v1/feedback_posts?select=%2A%2Cfeedback_votes%28user_id%29"
            "&title=eq.%22a%2Cb%20%26%20%5C%22c%5C%22%22&order=created_at.desc.nullslast&limit=1");
}

TEST_F(BackendClientTest, RestSelectInsertDeleteAgainstTheBackend) {
  QString id;
  const QString email = newUser(QStringLiteral("rest-pass"), &id);
  BackendClient* client = makeClient();
  ASSERT_TRUE(awaitTask(client->signInWithPassword(email, QStringLiteral("rest-pass"))).ok());

  // A value full of reserved characters is matched literally, not parsed.
  auto none = awaitTask(client->from("feedback_posts").select().eq("title", "x,y.(z):\"q\"").execute());
  ASSERT_TRUE(none.ok()) << none.error().toString().toStdString();
  EXPECT_TRUE(none->empty());

  Json post = Json::object();
  post["user_id"] = toStd(id);
  post["title"] = "odd, title.(1)";
  post["description"] = "d";
  post["category"] = "feature";
  auto inserted = awaitTask(client->from("feedback_posts").insert(post));
  ASSERT_TRUE(inserted.ok()) << inserted.error().toString().toStdString();
  auto posts = awaitTask(
      client->from("feedback_posts").select("*,feedback_votes(user_id)").eq("title", "odd, title.(1)").single());
  ASSERT_TRUE(posts.ok()) << posts.error().toString().toStdString();
  // The embedded votes are an array even while there are none, so callers can count them without a
  // check for null.
  EXPECT_TRUE(posts.value()["feedback_votes"].is_array());
  const QString postId = toQ(posts.value()["id"].get<std::string>());

  Json vote = Json::object();
  vote["post_id"] = toStd(postId);
  vote["user_id"] = toStd(id);
  ASSERT_TRUE(awaitTask(client->from("feedback_votes").insert(vote)).ok());
  auto withVote =
      awaitTask(client->from("feedback_posts").select("id,feedback_votes(user_id)").eq("id", postId).maybeSingle());
  ASSERT_TRUE(withVote.ok());
  ASSERT_TRUE(withVote->has_value());
  // The first star unwraps the result and the second the optional row, which is why both are
  // asserted first.
  EXPECT_EQ((**withVote)["feedback_votes"].size(), 1u);

  // The two filters apply together, so only this user's vote on this post is removed.
  ASSERT_TRUE(awaitTask(client->from("feedback_votes").eq("post_id", postId).eq("user_id", id).remove()).ok());
  // Asks the database directly, because a successful delete does not prove that a row was there to
  // remove.
  EXPECT_TRUE(backend_->query("SELECT id FROM feedback_votes WHERE post_id = ?", {postId}).empty());
  // Deleting again matches nothing and still succeeds.
  EXPECT_TRUE(awaitTask(client->from("feedback_votes").eq("post_id", postId).eq("user_id", id).remove()).ok());
  // A delete without a filter never leaves the client.
  auto unfiltered = awaitTask(client->from("feedback_votes").remove());
  EXPECT_FALSE(unfiltered.ok());
  EXPECT_EQ(unfiltered.error().kind, BackendError::Kind::client);
}

TEST_F(BackendClientTest, SingleAndMaybeSingleRowCounts) {
  // Both rows share the title 't' so that one filter matches two of them. OR IGNORE lets the setup
  // pass when the rows are already present.
  backend_->exec(
      "INSERT OR IGNORE INTO license_agreements (version_number, title, content, created_at) VALUES (901, 't', 'c', "
      "'now')");
  backend_->exec(
      "INSERT OR IGNORE INTO license_agreements (version_number, title, content, created_at) VALUES (902, 't', 'c', "
      "'now')");
  const QString email = newUser(QStringLiteral("rows-pass"));
  BackendClient* client = makeClient();
  ASSERT_TRUE(awaitTask(client->signInWithPassword(email, QStringLiteral("rows-pass"))).ok());
  // With no match the two calls differ: single() gives an error, while maybeSingle() succeeds with
  // an empty optional. With two matches maybeSingle() fails too, so it never picks one of them
  // silently.
  auto single0 = awaitTask(client->from("license_agreements").select().eq("title", "no such").single());
  ASSERT_FALSE(single0.ok());
  EXPECT_EQ(single0.error().kind, BackendError::Kind::rest);
  EXPECT_EQ(single0.error().code, QStringLiteral("PGRST116"));
  auto maybe0 = awaitTask(client->from("license_agreements").select().eq("title", "no such").maybeSingle());
  ASSERT_TRUE(maybe0.ok()) << maybe0.error().toString().toStdString();
  EXPECT_FALSE(maybe0->has_value());
  auto maybe2 = awaitTask(client->from("license_agreements").select().eq("title", "t").maybeSingle());
  ASSERT_FALSE(maybe2.ok());
  EXPECT_EQ(maybe2.error().code, QStringLiteral("PGRST116"));
  // Sorting downwards with a limit of one is how to get the newest version without the two-row
  // error: of 901 and 902 only 902 comes back.
  auto top =
      awaitTask(client->from("license_agreements").select().order("version_number", false).limit(1).maybeSingle());
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(json::integer(**top, "version_number", 0), 902);
  // Takes the two high version numbers out again, so that nothing else using this database finds
  // 902 as the newest agreement.
  backend_->exec("DELETE FROM license_agreements WHERE version_number IN (901, 902)");
}

// ---- Event log

class EventLogTest : public BackendTestBase {
 protected:
  // Reads the table directly instead of through the client, so it shows what really arrived. Rows
  // are found by their exact text, so each test needs a message of its own.
  std::vector<LocalBackend::Row> rowsWithMessage(const QString& message) {
    return backend_->query("SELECT user_id, platform, layer, severity, message FROM system_logs WHERE message = ?",
                           {message});
  }
};

TEST_F(EventLogTest, SignedOutEventsCarryANullUserAndSignedInOnesTheUser) {
  QString id;
  const QString email = newUser(QStringLiteral("log-pass"), &id);
  BackendClient* client = makeClient();
  // The BackendService functions take no client; they use the one installed here.
  BackendClient::setInstance(client);
  MessageCapture capture;

  awaitVoid(BackendService::logEvent("anonymous event", BackendService::desktopPlatformTag(), "INFO"));
  // Delivery is debug commentary, and names no vendor.
  EXPECT_EQ(capture.typeOf(QStringLiteral("Event sent to the backend (INFO)")), QtDebugMsg);
  EXPECT_TRUE(capture.lines().filter(QStringLiteral("Supabase"), Qt::CaseInsensitive).isEmpty());
  auto rows = rowsWithMessage("anonymous event");
  ASSERT_EQ(rows.size(), 1u);
  // A database NULL comes back as an invalid QVariant, which tells it apart from an empty string.
  EXPECT_FALSE(rows[0]["user_id"].isValid());
  EXPECT_EQ(rows[0]["platform"].toString(), BackendService::desktopPlatformTag());
  EXPECT_EQ(rows[0]["layer"].toString(), QStringLiteral("client"));
  EXPECT_EQ(rows[0]["severity"].toString(), QStringLiteral("INFO"));

  ASSERT_TRUE(awaitTask(client->signInWithPassword(email, QStringLiteral("log-pass"))).ok());
  // The same call as before, now with a session: the user id comes from the client's state and is
  // not passed by the caller.
  awaitVoid(BackendService::logEvent("signed-in event", BackendService::shortPlatformTag(), "ERROR"));
  rows = rowsWithMessage("signed-in event");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["user_id"].toString(), id);
  EXPECT_EQ(rows[0]["platform"].toString(), QStringLiteral("Qt Desktop"));
  EXPECT_EQ(rows[0]["severity"].toString(), QStringLiteral("ERROR"));
}

TEST_F(EventLogTest, WorkstationLogGoesThroughTheInstalledEventLogWithoutWaiting) {
  BackendClient* client = makeClient();
  BackendClient::setInstance(client);
  BackendService::installEventLog();
  MessageCapture capture;
  TonvikDAWStateBase state;
  state.logToSupabase("Warning: sink event", "INFO");
  // Printed at once; the row follows later.
  EXPECT_TRUE(capture.contains(QStringLiteral("[INFO] Warning: sink event")));
  // Nothing has run the event loop since the call, so the row cannot have been delivered yet. This
  // is what shows that the caller does not wait for the network.
  EXPECT_TRUE(rowsWithMessage("Warning: sink event").empty());
  ASSERT_TRUE(waitUntil([&] { return !rowsWithMessage("Warning: sink event").empty(); }));
  EXPECT_EQ(rowsWithMessage("Warning: sink event")[0]["platform"].toString(), BackendService::desktopPlatformTag());
  // The event log belongs to the shared application context and would outlive this test, so it is
  // taken out again.
  appContext().eventLog.reset();
}

TEST_F(EventLogTest, WorkstationLinesPrintAtTheLevelTheirSeverityNames) {
  struct Case {
    const char* severity;
    QtMsgType type;
  };
  // The last entry is in lower case and expects the same level as "ERROR", so the severity is
  // matched without regard to case.
  const Case cases[] = {{"DEBUG", QtDebugMsg},
                        {"INFO", QtInfoMsg},
                        {"WARNING", QtWarningMsg},
                        {"ERROR", QtCriticalMsg},
                        {"error", QtCriticalMsg}};
  MessageCapture capture;
  TonvikDAWStateBase state;
  for (const Case& c : cases) {
    // The severity is part of the text, so each case looks for a line of its own.
    const QString message = QStringLiteral("level check %1").arg(QString::fromLatin1(c.severity));
    state.logToSupabase(message, QString::fromLatin1(c.severity));
    EXPECT_EQ(capture.typeOf(message), c.type) << c.severity;
  }
}

TEST_F(EventLogTest, DeadBackendPrintsTheFailureAndTheCallerGoesOn) {
  BackendClient* client = makeClient(deadUrl());
  BackendClient::setInstance(client);
  BackendService::installEventLog();
  MessageCapture capture;
  TonvikDAWStateBase state;
  bool continued = false;
  state.logToSupabase("lost event", "ERROR");
  continued = true;
  EXPECT_TRUE(continued);
  EXPECT_TRUE(capture.contains(QStringLiteral("[ERROR] lost event")));
  // The failure is known only after the connection attempt, hence the wait. The line names the
  // severity of the lost event.
  ASSERT_TRUE(capture.waitFor(QStringLiteral("Could not send an event to the backend (ERROR): ClientException:")));
  // Two lines at two levels: the event itself prints at its own severity, here critical, while the
  // failed delivery is only a warning.
  EXPECT_EQ(capture.typeOf(QStringLiteral("Could not send an event")), QtWarningMsg);
  EXPECT_EQ(capture.typeOf(QStringLiteral("[ERROR] lost event")), QtCriticalMsg);
  appContext().eventLog.reset();
}

TEST_F(EventLogTest, NoClientIsAFailureLineToo) {
  MessageCapture capture;
  // Without a client the call still completes normally and reports the problem as a line, so
  // callers need no handling of their own.
  awaitVoid(BackendService::logEvent("nowhere", BackendService::desktopPlatformTag(), "INFO"));
  EXPECT_TRUE(capture.contains(QStringLiteral(
      "Could not send an event to the backend (INFO): Exception: The backend client is not initialised")));
}

// ---- About text

class AppContentTest : public BackendTestBase {
 protected:
  // The about text is for signed-in users only.
  void useSignedInClient() {
    const QString email = newUser(QStringLiteral("about-pass"));
    BackendClient* client = makeClient();
    ASSERT_TRUE(awaitTask(client->signInWithPassword(email, QStringLiteral("about-pass"))).ok());
    BackendClient::setInstance(client);
  }
};

TEST_F(AppContentTest, NoRowFails) {
  // Removes any row already there, since the test is about the text being missing.
  backend_->exec("DELETE FROM app_content WHERE key = 'about_me'");
  useSignedInClient();
  EXPECT_EQ(awaitTask(BackendService::fetchAppContent()), QStringLiteral("Failed to load content."));
}

TEST_F(AppContentTest, OneRowIsItsText) {
  // The key is unique, so an existing row has to go before the insert can succeed.
  backend_->exec("DELETE FROM app_content WHERE key = 'about_me'");
  backend_->exec("INSERT INTO app_content (key, content, updated_at) VALUES ('about_me', ?, 'now')",
                 {QStringLiteral("About tonVIK, line 1.\nLine 2.")});
  useSignedInClient();
  EXPECT_EQ(awaitTask(BackendService::fetchAppContent()), QStringLiteral("About tonVIK, line 1.\nLine 2."));
}

TEST_F(AppContentTest, TwoRowsFail) {
  // The local schema keeps "key" unique, so two rows come from a canned server
  // answering as the REST service does for a single-object request.
  LocalHttpServer server;
  server.responses.push_back({406, R"({"code":"PGRST116","details":"The result contains 2 rows","hint":null,)"
                                   R"("message":"Cannot coerce the result to a single JSON object"})"});
  // No sign-in is needed here, because the canned server answers without looking at the token.
  BackendClient::setInstance(makeClient(server.baseUrl()));
  EXPECT_EQ(awaitTask(BackendService::fetchAppContent()), QStringLiteral("Failed to load content."));
  // One request only: the 406 is taken as the final answer and not tried again.
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0].path, "/rest/v1/app_content?select=content&key=eq.about_me");
  // This media type asks the REST service for exactly one object. It is the reason why two rows
  // come back as an error and not as a list.
  EXPECT_EQ(server.requests[0].headers.value("accept"), "application/vnd.pgrst.object+json");
}

// ---- Secret file

TEST(FileSecretStoreTest, FileIsReadableOnlyByTheUserAndRoundTrips) {
  QTemporaryDir dir;
  // The "docs" folder does not exist yet, so the first write has to create it.
  const QString path = dir.path() + QStringLiteral("/docs/.session");
  FileSecretStore store(path);
  // A file that is missing reads as "no value", not as an error.
  EXPECT_FALSE(awaitTask(store.read("k")).has_value());
  ASSERT_TRUE(awaitTask(store.write("k", "v1")));
  ASSERT_TRUE(awaitTask(store.write("k2", "v2")));
  // Masks out the owner's read and write bits, which Qt reports both as Owner and as User.
  // Whatever is left, such as group, others or execute, must be nothing at all.
  EXPECT_EQ(
      QFileInfo(path).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
      QFileDevice::Permissions());
  // A second store on the same path proves that the values come from the file and not from the
  // first object's memory.
  FileSecretStore reopened(path);
  EXPECT_EQ(awaitTask(reopened.read("k")).value_or(""), QStringLiteral("v1"));
  awaitVoid(reopened.remove("k"));
  // The first store must notice a removal made through the other one, so it may not answer from an
  // old copy.
  EXPECT_FALSE(awaitTask(store.read("k")).has_value());
  EXPECT_EQ(awaitTask(store.read("k2")).value_or(""), QStringLiteral("v2"));
  awaitVoid(store.remove("k2"));
  // Removing the last entry deletes the file itself, so no empty session file stays behind.
  EXPECT_FALSE(QFile::exists(path));
}

TEST(KeychainSecretStoreTest, WithoutAKeychainServiceFallsBackToTheFileWithOneWarning) {
  QTemporaryDir dir;
  const QString path = dir.path() + QStringLiteral("/.session");
  // The process id keeps this service name apart from the real program's entries and from other
  // test runs going on at the same time.
  const QString service = QStringLiteral("TonvikTest-%1").arg(QCoreApplication::applicationPid());
  KeychainSecretStore store(service, std::make_unique<FileSecretStore>(path));
  MessageCapture capture;
  // The round trip must work with a real keychain as well as with the file, so it is checked
  // before the test decides whether to skip.
  ASSERT_TRUE(awaitTask(store.write("session", "secret-value")));
  EXPECT_EQ(awaitTask(store.read("session")).value_or(""), QStringLiteral("secret-value"));
  awaitVoid(store.remove("session"));
  EXPECT_FALSE(awaitTask(store.read("session")).has_value());
  // Only the checks on the warning depend on the fallback, so a machine with a keychain skips just
  // those.
  if (!store.usingFallback()) GTEST_SKIP() << "this machine has a keychain service";
  int warnings = 0;
  for (const QString& line : capture.lines())
    if (line.startsWith(QStringLiteral("No keychain service available"))) ++warnings;
  // Four operations went through the fallback, but the warning may appear only once.
  EXPECT_EQ(warnings, 1);
  for (const QString& line : capture.lines()) EXPECT_FALSE(line.contains(QStringLiteral("secret-value")));
}

}  // namespace
