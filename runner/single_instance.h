#pragma once
// One running workstation per user: a second launch hands its arguments (a
// "tonvik://" link, or nothing to just raise the window) to the first and exits.
#include <QObject>
#include <QString>

class QLocalServer;

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `key` names the local socket; TONVIK_INSTANCE_NAME overrides it so test
  // runs never meet the user's own instance.
  explicit SingleInstance(QString key, QObject* parent = nullptr);

  static QString defaultKey();

  // True when another instance took the message.
  bool forwardToRunningInstance(const QString& message, int timeoutMs = 1000);
  // Becomes the instance that receives messages from later launches.
  bool listen();

 signals:
  void messageReceived(const QString& message);

 private:
  QString key_;
  QLocalServer* server_ = nullptr;
};
