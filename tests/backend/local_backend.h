#pragma once
// The local backend program run by a test: a temporary data folder, a server
// on a free 127.0.0.1 port, users added through its command line, and direct
// reads and writes of its SQLite file for what the REST rules do not expose.
#include <QMap>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <QtMessageHandler>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QCoroTask>

#include "core/async.h"
#include "common/child_process.h"
#include "support/coroutines.h"
#include "support/fake_platform.h"

namespace tonvik::test {

class LocalBackend {
 public:
  ~LocalBackend() { stop(); }

  // Starts `serve`; false (with `error`) when the program cannot be run.
  bool start(QStringList extraServeArgs = {});
  void stop();

  QString url() const { return url_; }
  QString anonKey() const { return anonKey_; }
  QString dataDir() const { return dir_.path(); }
  QString lastError() const { return error_; }

  // Adds an account through the command line; answers the user id.
  QString addUser(const QString& email, const QString& password);
  // Newest recovery link in the outbox addressed to `email`, or empty.
  QString latestVerifyLink(const QString& email) const;
  int outboxCount() const;

  using Row = QMap<QString, QVariant>;  // NULL columns are invalid QVariants
  std::vector<Row> query(const QString& sql, const QVariantList& args = {}) const;
  void exec(const QString& sql, const QVariantList& args = {}) const;

 private:
  QString run(const QStringList& args, const QByteArray& stdinData = {}) const;
  QTemporaryDir dir_;
  std::unique_ptr<testsupport::ServerProcess> server_;
  QString url_, anonKey_, error_;
};

// Collects console and developer-log lines while it lives.
class MessageCapture {
 public:
  MessageCapture();
  ~MessageCapture();
  QStringList lines() const;
  bool contains(const QString& text) const;
  // The level of the first line holding `text`, if any.
  std::optional<QtMsgType> typeOf(const QString& text) const;
  bool waitFor(const QString& text, int timeoutMs = 5000) const;

 private:
  QtMessageHandler previous_;
};

// GET without following the redirect; answers the Location header.
QString redirectLocation(const QString& url);

}  // namespace tonvik::test
