// The App library's entry point, resolved by the runner at run time.
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QProcessEnvironment>
#include <QtDebug>
#include <type_traits>

#include "core/async.h"
#include "core/settings.h"
#include "core/app_context.h"
#include "main/startup.h"
#include "platform/app_entry.h"

// Settings and the application context are filled in before the steps are launched, because the
// steps read both. A settings error is logged and does not stop the start. The steps run detached,
// so returning 0 says nothing about their outcome.
extern "C" Q_DECL_EXPORT int tonvik_app_main(tonvik::platform::PluginRegistry* registry,
                                             tonvik::platform::AppHost* host) {
  using namespace tonvik;
  QString settingsError;
  setSettings(DeploymentSettings::load(QCoreApplication::arguments(), QProcessEnvironment::systemEnvironment(),
                                       &settingsError));
  if (!settingsError.isEmpty()) qWarning().noquote() << settingsError << "- using built-in settings";

  AppContext& ctx = appContext();
  ctx.registry = registry;
  ctx.host = host;
  ctx.network = new QNetworkAccessManager(QCoreApplication::instance());

  launchDetached(runStartupSteps(defaultStartupSteps()));
  return 0;
}

// Stops the build if the signature drifts from the type declared for the entry point.
static_assert(std::is_same_v<decltype(&tonvik_app_main), tonvik::platform::AppEntryPoint>);
