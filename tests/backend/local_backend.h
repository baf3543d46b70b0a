#pragma once
// The local backend program run by a test: a temporary data folder, a server
// on a free 127.0.0.1 port, users added through its command line, and direct
// reads and writes of its SQLite file for what the REST rules do not expose.
#include <QMap>
#include <QProcess>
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
  std::unique_ptr<QProcess> server_;
  QString url_, anonKey_, error_;
};

// Collects console and developer-log lines while it lives.
class MessageCapture {
 public:
  MessageCapture();
  ~MessageCapture();
  QStringList lines() const;
  bool contains(const QString& text) const;
  bool waitFor(const QString& text, int timeoutMs = 5000) const;

 private:
  QtMessageHandler previous_;
};

// Runs a coroutine to its end on the event loop and answers its result.
template <typename T>
T awaitTask(QCoro::Task<T> task, int timeoutMs = 10000) {
  auto state = std::make_shared<std::optional<T>>();
  auto runner = [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> s) -> QCoro::Task<> {
    s->emplace(co_await std::move(t));
  };
  launchDetached(runner(std::move(task), state));
  if (!waitUntil([&] { return state->has_value(); }, timeoutMs)) throw std::runtime_error("coroutine timed out");
  return std::move(**state);
}

inline void awaitVoid(QCoro::Task<void> task, int timeoutMs = 10000) {
  auto done = std::make_shared<bool>(false);
  auto runner = [](QCoro::Task<void> t, std::shared_ptr<bool> d) -> QCoro::Task<> {
    co_await std::move(t);
    *d = true;
  };
  launchDetached(runner(std::move(task), done));
  if (!waitUntil([&] { return *done; }, timeoutMs)) throw std::runtime_error("coroutine timed out");
}

// GET without following the redirect; answers the Location header.
QString redirectLocation(const QString& url);

}  // namespace tonvik::test
