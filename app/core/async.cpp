#include "core/async.h"

#include <QtDebug>
#include <exception>
#include <typeinfo>

namespace tonvik {
namespace {

UncaughtHandler& handler() {
  static UncaughtHandler h;
  return h;
}

QCoro::Task<> guarded(QCoro::Task<> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    reportUncaught(QString::fromLatin1(typeid(e).name()), QString::fromUtf8(e.what()));
  } catch (...) {
    reportUncaught(QStringLiteral("unknown"), QStringLiteral("non-standard exception"));
  }
}

}  // namespace

void setUncaughtHandler(UncaughtHandler h) { handler() = std::move(h); }

void reportUncaught(const QString& type, const QString& what) {
  qCritical().noquote() << QStringLiteral("Uncaught error (%1): %2").arg(type, what);
  if (handler()) handler()(type, what);
}

// A QCoro task keeps running after its Task object is dropped, so the guard
// coroutine owns the flow from here on.
void launchDetached(QCoro::Task<> task) {
  auto detached = guarded(std::move(task));
  Q_UNUSED(detached);
}

}  // namespace tonvik
