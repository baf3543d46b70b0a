#pragma once
// Starting a coroutine whose result nobody awaits. An exception escaping it is
// reported as uncaught instead of vanishing inside the coroutine frame.
#include <QCoroTask>
#include <QString>
#include <functional>

namespace tonvik {

using UncaughtHandler = std::function<void(const QString& type, const QString& what)>;
void setUncaughtHandler(UncaughtHandler handler);
void reportUncaught(const QString& type, const QString& what);

void launchDetached(QCoro::Task<> task);

}  // namespace tonvik
