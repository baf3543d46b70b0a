#include "single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QProcessEnvironment>
#include <unistd.h>

SingleInstance::SingleInstance(QString key, QObject* parent) : QObject(parent), key_(std::move(key)) {}

QString SingleInstance::defaultKey() {
  const QString override = QProcessEnvironment::systemEnvironment().value(QStringLiteral("TONVIK_INSTANCE_NAME"));
  if (!override.isEmpty()) return override;
  return QStringLiteral("tonvik-pro-client-%1").arg(getuid());
}

bool SingleInstance::forwardToRunningInstance(const QString& message, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(key_);
  if (!socket.waitForConnected(timeoutMs)) return false;
  socket.write(message.toUtf8() + '\n');
  socket.flush();
  const bool written = socket.waitForBytesWritten(timeoutMs);
  socket.disconnectFromServer();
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
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        while (socket->canReadLine()) {
          const QString line = QString::fromUtf8(socket->readLine()).trimmed();
          emit messageReceived(line);
        }
      });
    }
  });
  return true;
}
