#include "core/error_reporter.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QUuid>
#include <QtDebug>
#include <exception>

#include "build_config.h"
#include "core/async.h"

namespace tonvik {
namespace {

ErrorReporter* gReporter = nullptr;
QtMessageHandler gPreviousHandler = nullptr;
constexpr const char* kPendingFile = "pending_crash.envelope";

QString newEventId() { return QUuid::createUuid().toString(QUuid::Id128); }

QString rfc3339(const QDateTime& t) { return t.toUTC().toString(Qt::ISODateWithMs); }

void fatalMessageHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (type == QtFatalMsg && gReporter) gReporter->persistFatal(QStringLiteral("qFatal"), msg);
  if (gPreviousHandler) gPreviousHandler(type, ctx, msg);
  else qt_message_output(type, ctx, msg);
}

void terminateHandler() {
  QString what = QStringLiteral("std::terminate called");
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
  ev["exception"] = {{"values", Json::array({Json{{"type", toStd(type)}, {"value", toStd(value)},
                                                   {"mechanism", mechanism}}})}};
  ev["contexts"] = {{"os", {{"name", toStd(device_.osName)},
                            {"version", toStd(device_.osVersion)},
                            {"kernel_version", toStd(device_.kernelVersion)}}},
                    {"device", {{"arch", toStd(device_.architecture)}}}};
  ev["sdk"] = {{"name", kSdkName}, {"version", TONVIK_APP_VERSION}};
  return ev;
}

QByteArray ErrorReporter::buildEnvelope(const Json& event, const QDateTime& sentAt) {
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
  if (!dsn_ || !network_ || rateLimited()) return;
  QNetworkRequest req(dsn_->envelopeUrl());
  req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-sentry-envelope"));
  req.setRawHeader("X-Sentry-Auth",
                   dsn_->authHeader(QStringLiteral("%1/%2").arg(QLatin1String(kSdkName), QStringLiteral(TONVIK_APP_VERSION)))
                       .toUtf8());
  QNetworkReply* reply = network_->post(req, envelope);
  const QString eventId = QString::fromStdString(Json::parse(envelope.left(envelope.indexOf('\n'))).value("event_id", ""));
  connect(reply, &QNetworkReply::finished, this, [this, reply, eventId] {
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 429) {
      bool ok = false;
      const int retryAfter = reply->rawHeader("Retry-After").toInt(&ok);
      limitedUntil_ = QDateTime::currentDateTimeUtc().addSecs(ok && retryAfter > 0 ? retryAfter : 60);
    }
    emit eventSent(eventId, status);
  });
}

void ErrorReporter::captureException(const QString& type, const QString& value, bool handled) {
  if (!dsn_) return;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  const Json ev = buildEvent(type, value, handled, handled ? QStringLiteral("error") : QStringLiteral("fatal"),
                             newEventId(), now);
  post(buildEnvelope(ev, now));
}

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
  f.remove();
  if (!env.isEmpty()) post(env);
}

void ErrorReporter::installHooks(platform::ErrorReporting* native) {
  setErrorReporter(this);
  if (native) {
    native->setNativeCrashReportingEnabled(options_.enableNativeCrashHandling);
    native->setUncaughtExceptionHandler(
        [this](const QString& type, const QString& what) { captureException(type, what, false); });
  }
  setUncaughtHandler([this](const QString& type, const QString& what) { captureException(type, what, false); });
  if (!dsn_) return;
  gPreviousHandler = qInstallMessageHandler(fatalMessageHandler);
  std::set_terminate(terminateHandler);
}

ErrorReporter* errorReporter() { return gReporter; }
void setErrorReporter(ErrorReporter* reporter) { gReporter = reporter; }

}  // namespace tonvik
