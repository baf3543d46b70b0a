/*
 * Lists the start-up steps and runs them one after another, from the audio session to the visible
 * frame. The steps share the application context, which the entry point must have filled with the
 * network manager and the host beforehand. The frame comes last, so the session gate is created
 * after the backend step has completed.
 */
#include "main/startup.h"

#include <QApplication>
#include <QDir>
#include <QNetworkAccessManager>
#include <QStandardPaths>
#include <QtDebug>

#include "audio/audio_engine.h"
#include "build_config.h"
#include "core/error_reporter.h"
#include "core/settings.h"
#include "core/app_context.h"
#include "main/app_frame.h"
#include "main/app_gatekeeper.h"
#include "services/backend_service.h"

namespace tonvik {

namespace {

QCoro::Task<> initialiseErrorReporting() {
  AppContext& ctx = appContext();
  ErrorReporterOptions options;
  options.dsn = settings().errorReportingDsn;
  options.release =
      QStringLiteral("tonvik@%1+%2").arg(QStringLiteral(TONVIK_APP_VERSION), QStringLiteral(TONVIK_APP_BUILD_NUMBER));
  auto* native = ctx.platform<platform::ErrorReporting>();
  // Without a native reporting plugin the reports carry an empty device context.
  const platform::DeviceContext device = native ? native->deviceContext() : platform::DeviceContext{};
  const QString pendingDir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  ctx.errorReporter = new ErrorReporter(options, ctx.network, device, pendingDir, ctx.network);
  ctx.errorReporter->installHooks(native);
  // Comes after the hooks are installed.
  ctx.errorReporter->sendPending();
  co_return;
}

QCoro::Task<> runFrame() {
  AppContext& ctx = appContext();
  // Theme and drag scrolling need a QApplication; with a plain core application they are skipped.
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    AppFrame::applyTheme(*app);
    AppFrame::enableDragScrolling(*app);
  }
  auto* frame = new AppFrame();
  frame->setRootScreen(new AppGatekeeper());
  if (ctx.host) ctx.host->installContent(frame);
  co_return;
}

}  // namespace

std::vector<StartupStep> defaultStartupSteps() {
  return {
      {QStringLiteral("audio_session"), configureAudioSession},
      {QStringLiteral("backend"), initialiseBackend},
      {QStringLiteral("audio_engine"), initialiseAudioEngine},
      {QStringLiteral("error_reporting"), initialiseErrorReporting},
      {QStringLiteral("frame"), runFrame},
  };
}

// Takes the list by value so that the step functions live in the coroutine until the last one has
// finished.
QCoro::Task<> runStartupSteps(std::vector<StartupStep> steps) {
  for (auto& step : steps) co_await step.run();
}

}  // namespace tonvik
