#pragma once
// The one symbol the runner resolves in the App library at run time, and what
// both read from the command line.
#include <QProcessEnvironment>
#include <QStringList>

namespace tonvik::platform {
class PluginRegistry;
class AppHost;

// Runs the start-up steps and installs the application frame in the host.
// Returns 0 once start-up is under way; the caller then runs the event loop.
using AppEntryPoint = int (*)(PluginRegistry* registry, AppHost* host);
inline constexpr const char* kAppEntryPointSymbol = "tonvik_app_main";

// The deployment settings file a launch names: "--config FILE" or
// "--config=FILE" on the command line, else TONVIK_CONFIG; empty for none.
inline QString deploymentConfigPath(const QStringList& arguments, const QProcessEnvironment& env) {
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    if (a == QLatin1String("--config") && i + 1 < arguments.size()) return arguments[i + 1];
    if (a.startsWith(QLatin1String("--config="))) return a.mid(9);
  }
  return env.value(QStringLiteral("TONVIK_CONFIG"));
}
}  // namespace tonvik::platform
