#pragma once
// The thin facade the screens use for sign-in, sign-out, the about text and
// the event log. All operations are static; the client is the process-wide
// one created at start-up.
#include <QString>
#include <QCoroTask>

#include "services/backend_client.h"

namespace tonvik {

class BackendService {
 public:
  // The initialised process-wide client, or none before start-up created it.
  static BackendClient* client() { return BackendClient::instance(); }

  // Platform tags of "system_logs" rows. Constant: they only classify rows.
  static QString desktopPlatformTag();
  static QString shortPlatformTag();

  // Inserts one "system_logs" row and reports the outcome to the developer
  // log only. Never fails: callers launch it detached and go on.
  static QCoro::Task<void> logEvent(QString message, QString platform, QString severity = QStringLiteral("INFO"));

  static QCoro::Task<BackendResult<AuthSession>> signInEmail(QString email, QString password);
  static QCoro::Task<BackendResult<void>> signOut();

  // The "content" of the "app_content" row with this key ("" when the row has
  // none), or "Failed to load content." when it cannot be read.
  static QCoro::Task<QString> fetchAppContent(QString key = QStringLiteral("about_me"));

  // Makes the process's event log (the workstation's logToSupabase) hand its
  // events to logEvent, detached, with the desktop tag.
  static void installEventLog();
};

// Start-up step: creates the process-wide client from the deployment settings,
// installs the event log and starts restoring the stored session without
// waiting for it (the session gate waits instead).
QCoro::Task<void> initialiseBackend();

}  // namespace tonvik
