#pragma once
// One running workstation per user, graphical session, settings folder and
// deployment settings file: a second launch with the same four hands its
// arguments (a "tonvik://" link, a project, or nothing to just raise the
// window) to the first and exits. A second display, a second login, a test
// run with folders of its own or another settings file never meet that window.
#include <QObject>
#include <QString>

class QLocalServer;

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `key` names the local socket.
  explicit SingleInstance(QString key, QObject* parent = nullptr);

  // What tells one running window from another.
  struct Scope {
    QString user;
    QString session;         // the login session, when the system names it
    QString display;         // the X11 and Wayland displays
    QString settingsFolder;  // where the window keeps its own settings
    QString configFile;      // the deployment settings file named at launch, if any
  };
  static QString keyFor(const Scope& scope);
  // The scope of this process: its user, environment, settings folder and
  // command line.
  static QString defaultKey(const QStringList& arguments);

  // True when a window of the same key answers.
  bool isAnotherRunning(int timeoutMs = 1000) const;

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
