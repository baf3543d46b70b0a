#pragma once
// A small client for the error-reporting service's envelope API: uncaught
// exceptions and fatal messages of the App become events. Without a DSN it is
// disabled and sends nothing.
#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>

#include "core/json.h"
#include "platform/interfaces.h"

class QNetworkAccessManager;

namespace tonvik {

struct Dsn {
  QString scheme;
  QString publicKey;
  QString host;
  int port = -1;
  QString path;  // without the project id, no trailing "/"
  QString projectId;

  static std::optional<Dsn> parse(const QString& text);
  QUrl envelopeUrl() const;
  QString authHeader(const QString& clientName) const;
};

struct ErrorReporterOptions {
  QString dsn;
  double tracesSampleRate = 1.0;  // every performance trace kept
  double sampleRate = 1.0;        // every error event kept
  bool enableNativeCrashHandling = false;
  QString release;
  QString environment = QStringLiteral("production");
};

class ErrorReporter : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kSdkName = "tonvik.native";

  ErrorReporter(ErrorReporterOptions options, QNetworkAccessManager* network, platform::DeviceContext device,
                QString pendingDir, QObject* parent = nullptr);

  bool isEnabled() const { return dsn_.has_value(); }
  const ErrorReporterOptions& options() const { return options_; }

  // Sends an event for an exception (asynchronously; never throws).
  void captureException(const QString& type, const QString& value, bool handled);

  // For a process that is about to die: the envelope is written to disk and
  // sent at the next start.
  void persistFatal(const QString& type, const QString& value);
  void sendPending();

  // Hooks: uncaught exceptions of coroutines and event handlers, qFatal, std::terminate.
  void installHooks(platform::ErrorReporting* native);

  Json buildEvent(const QString& type, const QString& value, bool handled, const QString& level, const QString& eventId,
                  const QDateTime& timestamp) const;
  static QByteArray buildEnvelope(const Json& event, const QDateTime& sentAt);

 signals:
  void eventSent(const QString& eventId, int httpStatus);

 private:
  void post(const QByteArray& envelope);
  bool rateLimited() const;

  ErrorReporterOptions options_;
  std::optional<Dsn> dsn_;
  QNetworkAccessManager* network_;
  platform::DeviceContext device_;
  QString pendingDir_;
  QDateTime limitedUntil_;
};

// The process-wide reporter, once start-up created it.
ErrorReporter* errorReporter();
void setErrorReporter(ErrorReporter* reporter);

}  // namespace tonvik
