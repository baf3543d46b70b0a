/*
 * Uses a named local socket to find out whether the same workstation is already running and to
 * hand it a message. The name is computed from the user, session, display and folders, so launches
 * that agree on all of them meet on one socket. A launch first tries to forward its message; only
 * when nobody answers should it call listen(), which then emits messageReceived for each line
 * later launches send.
 */
#include "single_instance.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcessEnvironment>
#include <unistd.h>

#include "platform/app_entry.h"
#include "runner_settings.h"

SingleInstance::SingleInstance(QString key, QObject* parent) : QObject(parent), key_(std::move(key)) {}

// A NUL joins the parts so neighbours cannot run together: user "1" with session "23" differs from
// "12" with "3". With user "1000" the name has 18 + 4 + 1 + 24 = 47 characters, well within a Unix
// socket path.
QString SingleInstance::keyFor(const Scope& scope) {
  // Hashed: socket names are short, and the parts may hold any character.
  const QByteArray parts = QStringList{scope.user, scope.session, scope.display, scope.settingsFolder, scope.configFile}
                               .join(QChar(0))
                               .toUtf8();
  const QByteArray digest = QCryptographicHash::hash(parts, QCryptographicHash::Sha256).toHex().left(24);
  return QStringLiteral("tonvik-pro-client-%1-%2").arg(scope.user, QString::fromLatin1(digest));
}

QString SingleInstance::defaultKey(const QStringList& arguments) {
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  Scope scope;
  scope.user = QString::number(getuid());
  scope.session = env.value(QStringLiteral("XDG_SESSION_ID"));
  // The bar keeps the two apart: "wayland-0|" is Wayland alone, "|:0" is X11 alone.
  scope.display =
      env.value(QStringLiteral("WAYLAND_DISPLAY")) + QLatin1Char('|') + env.value(QStringLiteral("DISPLAY"));
  scope.settingsFolder = QFileInfo(runnerSettings().fileName()).absolutePath();
  const QString config = tonvik::platform::deploymentConfigPath(arguments, env);
  // Made absolute so the same file named from different working directories gives the same key.
  if (!config.isEmpty()) scope.configFile = QFileInfo(config).absoluteFilePath();
  return keyFor(scope);
}

bool SingleInstance::isAnotherRunning(int timeoutMs) const {
  QLocalSocket socket;
  socket.connectToServer(key_);
  const bool answered = socket.waitForConnected(timeoutMs);
  // Closes without sending a line, so the running window sees a connection but emits no message.
  socket.abort();
  return answered;
}

bool SingleInstance::forwardToRunningInstance(const QString& message, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(key_);
  if (!socket.waitForConnected(timeoutMs)) return false;
  // The newline ends the message for the reader, so a message holding one would arrive as two. An
  // empty message is still a line and arrives as an empty string.
  socket.write(message.toUtf8() + '\n');
  socket.flush();
  const bool written = socket.waitForBytesWritten(timeoutMs);
  socket.disconnectFromServer();
  // flush() may already have sent everything, and then waitForBytesWritten returns false for want
  // of work. With nothing pending the socket disconnects at once, which the second test accepts.
  return written || socket.state() == QLocalSocket::UnconnectedState;
}

bool SingleInstance::listen() {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(key_)) {
    // A socket left by a crashed instance blocks the name; nobody answered on
    // it (the caller tried to forward first), so it is stale.
    QLocalServer::removeServer(key_);
    if (!server_->listen(key_)) return false;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    // One signal can stand for several waiting connections, so take them until none is left.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        // A line that has arrived only in part stays buffered until the rest comes.
        while (socket->canReadLine()) {
          const QString line = QString::fromUtf8(socket->readLine()).trimmed();
          emit messageReceived(line);
        }
      });
    }
  });
  return true;
}
