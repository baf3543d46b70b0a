/*
 * Drives coroutines from plain test code by turning the Qt event loop until a condition holds or a
 * deadline passes.
 */
#include "support/coroutines.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace tonvik::test {

namespace {
QCoro::Task<> flagWhenDone(QCoro::Task<> flow, std::shared_ptr<bool> done) {
  co_await std::move(flow);
  *done = true;
}
}  // namespace

bool runToCompletion(QCoro::Task<> flow, int timeoutMs) {
  // Shared ownership keeps the flag valid for a flow that finishes only after the timeout has
  // returned false.
  auto done = std::make_shared<bool>(false);
  launchDetached(flagWhenDone(std::move(flow), done));
  return waitUntil([done] { return *done; }, timeoutMs);
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace tonvik::test
