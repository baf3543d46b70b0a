/*
 * Turns errors into Sentry envelopes and posts them or, when the process is about to die, writes
 * them to a file that sendPending posts later. captureException builds an event, wraps it and
 * hands it to post; persistFatal takes the same two build steps but ends in the pending file,
 * which is checked with envelopeEventId before it is posted. installHooks ties these paths to Qt's
 * message handler, std::terminate and the uncaught-error callbacks; the first two are plain
 * functions and find the reporter through gReporter. Without a valid DSN nothing is sent or
 * stored.
 */
#include "core/error_reporter.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSaveFile>
#include <QUuid>
#include <QtDebug>
#include <QRegularExpression>
#include <exception>
#include <optional>

#include "build_config.h"
#include "core/async.h"
#include "core/http.h"

namespace tonvik {
namespace {

ErrorReporter* gReporter = nullptr;
QtMessageHandler gPreviousHandler = nullptr;
constexpr const char* kPendingFile = "pending_crash.envelope";

// Id128 gives 32 lowercase hex digits without braces or dashes, the form envelopeEventId insists
// on.
QString newEventId() { return QUuid::createUuid().toString(QUuid::Id128); }

QString rfc3339(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

// The event id of an envelope, read from its first line; none when the
// envelope is not one this reporter wrote (a file cut short by a dying
// process, a disk error).
std::optional<QString> envelopeEventId(const QByteArray& envelope) {
  const int firstLine = envelope.indexOf('\n');
  if (firstLine <= 0) return std::nullopt;
  // With exceptions turned off, bad JSON yields a discarded value, which fails the is_object test
  // instead of throwing.
  const Json header = Json::parse(envelope.left(firstLine).toStdString(), nullptr, false);
  if (!header.is_object() || !header.contains("event_id") || !header["event_id"].is_string()) return std::nullopt;
  const QString id = QString::fromStdString(header["event_id"].get<std::string>());
  static const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));
  if (!hex32.match(id).hasMatch()) return std::nullopt;
  // The item header must announce exactly the payload that follows it.
  const int secondLine = envelope.indexOf('\n', firstLine + 1);
  if (secondLine < 0) return std::nullopt;
  const Json item = Json::parse(envelope.mid(firstLine + 1, secondLine - firstLine - 1).toStdString(), nullptr, false);
  if (!item.is_object() || !item.contains("length") || !item["length"].is_number_unsigned()) return std::nullopt;
  const auto length = item["length"].get<std::uint64_t>();
  const QByteArray payload = envelope.mid(secondLine + 1);
  // buildEnvelope adds a newline after the payload, so an intact envelope holds one byte more than
  // announced; 300 announced and 180 present means it was cut short.
  if (payload.size() < static_cast<qsizetype>(length)) return std::nullopt;
  if (!Json::accept(payload.left(static_cast<qsizetype>(length)).toStdString())) return std::nullopt;
  return id;
}

void fatalMessageHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  // Stored before the message is passed on, because Qt aborts the process once the handler of a
  // fatal message returns.
  if (type == QtFatalMsg && gReporter) gReporter->persistFatal(QStringLiteral("qFatal"), msg);
  if (gPreviousHandler)
    gPreviousHandler(type, ctx, msg);
  else
    qt_message_output(type, ctx, msg);
}

void terminateHandler() {
  QString what = QStringLiteral("std::terminate called");
  // Null when terminate was called without an exception in flight; then, and for types outside
  // std::exception, the default text stays.
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      what = QString::fromUtf8(e.what());
    } catch (...) {
    }
  }
  if (gReporter) gReporter->persistFatal(QStringLiteral("terminate"), what);
  std::abort();
}

}  // namespace

std::optional<Dsn> Dsn::parse(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty() || url.userName().isEmpty()) return {};
  if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) return {};
  QString path = url.path();
  while (path.endsWith('/')) path.chop(1);
  // For the path "/a/42/" the trailing slash is already gone, the project id becomes "42" and the
  // kept prefix "/a"; for "/42" the prefix is empty. envelopeUrl turns the first pair into
  // "/a/api/42/envelope/".
  const int slash = path.lastIndexOf('/');
  const QString projectId = path.mid(slash + 1);
  if (projectId.isEmpty()) return {};
  Dsn d;
  d.scheme = url.scheme();
  d.publicKey = url.userName();
  d.host = url.host();
  d.port = url.port();
  d.path = path.left(slash < 0 ? 0 : slash);
  d.projectId = projectId;
  return d;
}

QUrl Dsn::envelopeUrl() const {
  QUrl u;
  u.setScheme(scheme);
  u.setHost(host);
  if (port >= 0) u.setPort(port);
  u.setPath(path + QStringLiteral("/api/") + projectId + QStringLiteral("/envelope/"));
  return u;
}

QString Dsn::authHeader(const QString& clientName) const {
  return QStringLiteral("Sentry sentry_version=7, sentry_key=%1, sentry_client=%2").arg(publicKey, clientName);
}

// dsn_ is parsed from options_, not from the moved-from parameter, so options_ has to stay
// declared before dsn_ in the class. An empty DSN turns reporting off silently, while a malformed
// one also logs a warning.
ErrorReporter::ErrorReporter(ErrorReporterOptions options, QNetworkAccessManager* network,
                             platform::DeviceContext device, QString pendingDir, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      dsn_(Dsn::parse(options_.dsn)),
      network_(network),
      device_(std::move(device)),
      pendingDir_(std::move(pendingDir)) {
  if (!options_.dsn.isEmpty() && !dsn_) qWarning().noquote() << "Error reporting disabled: the DSN is malformed";
}

Json ErrorReporter::buildEvent(const QString& type, const QString& value, bool handled, const QString& level,
                               const QString& eventId, const QDateTime& timestamp) const {
  Json ev = Json::object();
  ev["event_id"] = toStd(eventId);
  ev["timestamp"] = toStd(rfc3339(timestamp));
  ev["platform"] = "native";
  ev["level"] = toStd(level);
  ev["release"] = toStd(options_.release);
  ev["environment"] = toStd(options_.environment);
  Json mechanism = {{"type", handled ? "generic" : "onerror"}, {"handled", handled}};
  ev["exception"] = {
      {"values", Json::array({Json{{"type", toStd(type)}, {"value", toStd(value)}, {"mechanism", mechanism}}})}};
  ev["contexts"] = {{"os",
                     {{"name", toStd(device_.osName)},
                      {"version", toStd(device_.osVersion)},
                      {"kernel_version", toStd(device_.kernelVersion)}}},
                    {"device", {{"arch", toStd(device_.architecture)}}}};
  ev["sdk"] = {{"name", kSdkName}, {"version", TONVIK_APP_VERSION}};
  return ev;
}

QByteArray ErrorReporter::buildEnvelope(const Json& event, const QDateTime& sentAt) {
  // JSON escapes newlines inside strings, so the unindented payload stays on one line and
  // envelopeEventId can split the envelope at its newlines. The announced length counts the
  // payload's bytes without the closing newline.
  const std::string payload = event.dump();
  Json header = {{"event_id", event.value("event_id", "")}, {"sent_at", toStd(rfc3339(sentAt))}};
  Json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  std::string out = header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
  return QByteArray::fromStdString(out);
}

bool ErrorReporter::rateLimited() const {
  return limitedUntil_.isValid() && QDateTime::currentDateTimeUtc() < limitedUntil_;
}

void ErrorReporter::post(const QByteArray& envelope) {
  // While a rate limit lasts, the envelope is dropped, not queued.
  if (!dsn_ || !network_ || rateLimited()) return;
  const QString eventId = envelopeEventId(envelope).value_or(QString());
  HttpRequest req;
  req.verb = "POST";
  req.url = dsn_->envelopeUrl();
  req.body = envelope;
  req.headers = {{"Content-Type", "application/x-sentry-envelope"},
                 {"X-Sentry-Auth", dsn_->authHeader(QStringLiteral("%1/%2").arg(QLatin1String(kSdkName),
                                                                                QStringLiteral(TONVIK_APP_VERSION)))
                                       .toUtf8()}};
  // The lambda captures nothing and takes what it needs as parameters: a coroutine keeps its
  // parameters in its own frame, while captures would die with the closure when post returns. The
  // QPointer turns null if the reporter is destroyed during the request.
  auto deliver = [](QPointer<ErrorReporter> self, HttpClient http, HttpRequest req, QString eventId) -> QCoro::Task<> {
    const Result<HttpAnswer> answer = co_await http.send(std::move(req));
    if (!self) co_return;
    // Zero stands for a request that got no answer, so a 429 below implies that answer holds a
    // value.
    const int status = answer.ok() ? answer->status : 0;
    if (status == 429) {
      bool ok = false;
      const int retryAfter = answer->header("Retry-After").toInt(&ok);
      // A Retry-After of 120 blocks posts for two minutes; a missing, non-numeric, zero or
      // negative value gives 60 seconds.
      self->limitedUntil_ = QDateTime::currentDateTimeUtc().addSecs(ok && retryAfter > 0 ? retryAfter : 60);
    }
    emit self->eventSent(eventId, status);
  };
  launchDetached(deliver(QPointer<ErrorReporter>(this), HttpClient(network_), std::move(req), eventId));
}

void ErrorReporter::captureException(const QString& type, const QString& value, bool handled) {
  if (!dsn_) return;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  const Json ev =
      buildEvent(type, value, handled, handled ? QStringLiteral("error") : QStringLiteral("fatal"), newEventId(), now);
  post(buildEnvelope(ev, now));
}

// Writes the file directly, since a dying process has no event loop left to finish a network
// request. Truncating keeps just the latest fatal report.
void ErrorReporter::persistFatal(const QString& type, const QString& value) {
  if (!dsn_ || pendingDir_.isEmpty()) return;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  const QByteArray env = buildEnvelope(buildEvent(type, value, false, QStringLiteral("fatal"), newEventId(), now), now);
  QDir().mkpath(pendingDir_);
  QFile f(QDir(pendingDir_).filePath(QLatin1String(kPendingFile)));
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(env);
}

void ErrorReporter::sendPending() {
  if (!dsn_ || pendingDir_.isEmpty()) return;
  QFile f(QDir(pendingDir_).filePath(QLatin1String(kPendingFile)));
  if (!f.exists() || !f.open(QIODevice::ReadOnly)) return;
  const QByteArray env = f.readAll();
  f.close();
  // Removed before posting, so a stored report gets a single attempt and a bad one cannot come
  // back at every start.
  f.remove();
  if (env.isEmpty()) return;
  // A report that cannot be read is dropped: it must never stand between the
  // user and the application.
  if (!envelopeEventId(env)) {
    qWarning().noquote() << "Dropped an unreadable crash report from an earlier run";
    return;
  }
  post(env);
}

void ErrorReporter::installHooks(platform::ErrorReporting* native) {
  // Set first, because the handlers installed below look the reporter up through gReporter. The
  // lambdas hold this, so the reporter must outlive the hooks.
  setErrorReporter(this);
  if (native) {
    native->setNativeCrashReportingEnabled(options_.enableNativeCrashHandling);
    native->setUncaughtExceptionHandler(
        [this](const QString& type, const QString& what) { captureException(type, what, false); });
  }
  setUncaughtHandler([this](const QString& type, const QString& what) { captureException(type, what, false); });
  if (!dsn_) return;
  // Install once per process: a second time the previous handler would be fatalMessageHandler
  // itself, and passing a message on would never end.
  gPreviousHandler = qInstallMessageHandler(fatalMessageHandler);
  std::set_terminate(terminateHandler);
}

ErrorReporter* errorReporter() { return gReporter; }
void setErrorReporter(ErrorReporter* reporter) { gReporter = reporter; }

}  // namespace tonvik
