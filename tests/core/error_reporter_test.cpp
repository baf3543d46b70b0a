/*
 * Checks how crash reports are addressed, packed, posted and kept on disk between runs. A DSN
 * string is parsed into an endpoint and key, an event is turned into a line-based envelope, and
 * the reporter posts it to a local HTTP server whose recorded requests the tests inspect. Fatal
 * events take a detour: one reporter writes them to a folder, and a later reporter given the same
 * folder sends them. Sending is asynchronous, so the tests wait on a signal or on the server's
 * request list before checking results.
 */
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include "core/error_reporter.h"
#include "support/fake_platform.h"
#include "support/local_http_server.h"

using namespace tonvik;

// One DSN and its expected parse; envelopeUrl and key are compared only when valid is true, so
// rejected cases leave them empty.
struct DsnCase {
  const char* dsn;
  bool valid;
  const char* envelopeUrl;
  const char* key;
};

class DsnParsing : public ::testing::TestWithParam<DsnCase> {};

TEST_P(DsnParsing, BuildsTheEnvelopeEndpoint) {
  const auto dsn = Dsn::parse(QString::fromLatin1(GetParam().dsn));
  ASSERT_EQ(dsn.has_value(), GetParam().valid);
  // A rejected DSN holds no value, so the checks below must not dereference it.
  if (!dsn) return;
  EXPECT_EQ(dsn->envelopeUrl().toString(), QString::fromLatin1(GetParam().envelopeUrl));
  EXPECT_EQ(dsn->publicKey, QString::fromLatin1(GetParam().key));
}

// The last path segment is the project id and moves behind "api", while any path before it stays
// in front: /sub/path/42 becomes /sub/path/api/42/envelope/. Tests are named by index because
// gtest names can't contain the punctuation of a DSN.
INSTANTIATE_TEST_SUITE_P(Cases, DsnParsing,
                         ::testing::Values(DsnCase{"https://abc123@o1.ingest.example.io/4501", true,
                                                   "https://o1.ingest.example.io/api/4501/envelope/", "abc123"},
                                           DsnCase{"http://key@127.0.0.1:9000/sub/path/42", true,
                                                   "http://127.0.0.1:9000/sub/path/api/42/envelope/", "key"},
                                           DsnCase{"https://o1.ingest.example.io/4501", false, "",
                                                   ""},                                  // no public key
                                           DsnCase{"https://abc@host/", false, "", ""},  // no project id
                                           DsnCase{"ftp://abc@host/1", false, "", ""}, DsnCase{"", false, "", ""}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ErrorReporterEnvelope, HeaderItemAndPayloadLines) {
  QNetworkAccessManager nam;
  ErrorReporter reporter({.dsn = QStringLiteral("http://k@127.0.0.1:1/7")}, &nam, {}, QString());
  // A fixed time and event id let the header line be compared byte for byte.
  const QDateTime t = QDateTime::fromString(QStringLiteral("2026-01-02T03:04:05.006Z"), Qt::ISODateWithMs);
  const Json ev = reporter.buildEvent(QStringLiteral("std::runtime_error"), QStringLiteral("boom"), false,
                                      QStringLiteral("fatal"), QStringLiteral("0123456789abcdef0123456789abcdef"), t);
  const QList<QByteArray> lines = ErrorReporter::buildEnvelope(ev, t).split('\n');
  // Header, item and payload each end in a newline, so the split yields a fourth, empty piece.
  ASSERT_EQ(lines.size(), 4);  // trailing newline
  EXPECT_EQ(lines[0], R"({"event_id":"0123456789abcdef0123456789abcdef","sent_at":"2026-01-02T03:04:05.006Z"})");
  const Json item = Json::parse(lines[1].toStdString());
  EXPECT_EQ(item["type"], "event");
  // The length counts the payload's bytes without its closing newline.
  EXPECT_EQ(item["length"].get<int>(), lines[2].size());
  const Json payload = Json::parse(lines[2].toStdString());
  EXPECT_EQ(payload["platform"], "native");
  EXPECT_EQ(payload["level"], "fatal");
  EXPECT_EQ(payload["exception"]["values"][0]["value"], "boom");
  EXPECT_EQ(payload["exception"]["values"][0]["mechanism"]["handled"], false);
}

TEST(ErrorReporterTransport, PostsWithAuthHeaderAndHonoursRateLimit) {
  test::LocalHttpServer server;
  // The first post is answered with 429 and a 120 second pause, far longer than this test runs, so
  // the second capture falls inside the limit.
  server.responses.push_back({429, "", {{"Retry-After", "120"}}});
  QNetworkAccessManager nam;
  ErrorReporter reporter({.dsn = QStringLiteral("http://pubkey@127.0.0.1:%1/99").arg(server.port())}, &nam, {},
                         QString());
  QSignalSpy sent(&reporter, &ErrorReporter::eventSent);
  reporter.captureException(QStringLiteral("E"), QStringLiteral("first"), false);
  // Waits for the reporter's own signal rather than the server's request, since the limit can only
  // be known once the reply has arrived.
  ASSERT_TRUE(test::waitUntil([&] { return sent.count() == 1; }));
  ASSERT_EQ(server.requests.size(), 1u);
  const auto& req = server.requests[0];
  EXPECT_EQ(req.path, "/api/99/envelope/");
  EXPECT_EQ(req.headers.value("content-type"), "application/x-sentry-envelope");
  EXPECT_TRUE(
      req.headers.value("x-sentry-auth").startsWith("Sentry sentry_version=7, sentry_key=pubkey, sentry_client="));
  EXPECT_EQ(sent.at(0).at(1).toInt(), 429);

  reporter.captureException(QStringLiteral("E"), QStringLiteral("dropped while limited"), false);
  QCoreApplication::processEvents();
  // An absence can only be shown by letting the full 200 ms pass.
  EXPECT_FALSE(test::waitUntil([&] { return server.requests.size() > 1; }, 200));
}

TEST(ErrorReporterTransport, WithoutDsnNothingIsSent) {
  QNetworkAccessManager nam;
  ErrorReporter reporter({}, &nam, {}, QString());
  EXPECT_FALSE(reporter.isEnabled());
  reporter.captureException(QStringLiteral("E"), QStringLiteral("x"), true);  // must not crash or post
  EXPECT_DOUBLE_EQ(reporter.options().tracesSampleRate, 1.0);
  EXPECT_FALSE(reporter.options().enableNativeCrashHandling);
}

TEST(ErrorReporterTransport, FatalEventIsPersistedAndSentAtNextStart) {
  test::LocalHttpServer server;
  QTemporaryDir pending;
  QNetworkAccessManager nam;
  const QString dsn = QStringLiteral("http://k@127.0.0.1:%1/5").arg(server.port());
  {
    // The inner scope destroys this reporter before the next one exists, leaving the folder as the
    // only link between them.
    ErrorReporter dying({.dsn = dsn}, &nam, {}, pending.path());
    dying.persistFatal(QStringLiteral("qFatal"), QStringLiteral("device lost"));
  }
  EXPECT_TRUE(server.requests.empty());
  ErrorReporter next({.dsn = dsn}, &nam, {}, pending.path());
  next.sendPending();
  ASSERT_TRUE(test::waitUntil([&] { return server.requests.size() == 1; }));
  EXPECT_TRUE(server.requests[0].body.contains("device lost"));
  next.sendPending();  // the file is gone: nothing is sent twice
  EXPECT_FALSE(test::waitUntil([&] { return server.requests.size() > 1; }, 200));
}

// A crash report cut short or damaged on disk is dropped with one console
// line; start-up goes on and nothing is posted.
TEST(ErrorReporterTransport, UnreadablePendingReportsAreDroppedWithoutThrowing) {
  const QByteArray good = ErrorReporter::buildEnvelope(
      Json{{"event_id", "0123456789abcdef0123456789abcdef"}, {"level", "fatal"}}, QDateTime::currentDateTimeUtc());
  // Each entry breaks a different part. The bad id comes with a length of 2 that matches its {}
  // payload, so only the id is at fault; the binary entry states its size because it contains a
  // zero byte.
  const QByteArray cases[] = {
      "not json at all\n{}\n{}",                           // header is no JSON
      "{\"event_id\":\"0123",                              // cut inside the first line
      "[1,2]\n{}\n{}",                                     // header is no object
      "{\"event_id\":\"../../etc\"}\n{\"length\":2}\n{}",  // id of the wrong form
      good.left(good.size() - 10),                         // payload cut short
      QByteArray("\xff\xfe\x00\x01", 4),                   // binary garbage
  };
  // A new server and folder per entry keep one case's leftovers from affecting the next.
  for (const QByteArray& content : cases) {
    SCOPED_TRACE(content.left(40).toStdString());
    test::LocalHttpServer server;
    QTemporaryDir pending;
    QNetworkAccessManager nam;
    // The name must be the one the reporter looks for, or the file would stay and the last check
    // would fail.
    QFile file(QDir(pending.path()).filePath(QStringLiteral("pending_crash.envelope")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    ErrorReporter next({.dsn = QStringLiteral("http://k@127.0.0.1:%1/5").arg(server.port())}, &nam, {}, pending.path());
    EXPECT_NO_THROW(next.sendPending());
    EXPECT_FALSE(test::waitUntil([&] { return !server.requests.empty(); }, 100));
    EXPECT_FALSE(QFile::exists(file.fileName()));  // not tried again at the next start
  }
}

TEST(ErrorReporterHooks, UncaughtExceptionsFromTheRunnerAreReported) {
  test::LocalHttpServer server;
  test::FakeErrorReporting native;
  QNetworkAccessManager nam;
  ErrorReporter reporter({.dsn = QStringLiteral("http://k@127.0.0.1:%1/5").arg(server.port())}, &nam, {}, QString());
  reporter.installHooks(&native);
  ASSERT_TRUE(native.handler);
  // Compared as an optional, so being told false differs from never being told.
  EXPECT_EQ(native.nativeEnabled, std::optional<bool>(false));
  native.handler(QStringLiteral("std::logic_error"), QStringLiteral("handler threw"));
  ASSERT_TRUE(test::waitUntil([&] { return server.requests.size() == 1; }));
  EXPECT_TRUE(server.requests[0].body.contains("handler threw"));
  // Clears the global reporter while the local one is still alive, so later tests can't reach a
  // destroyed object.
  setErrorReporter(nullptr);
}
