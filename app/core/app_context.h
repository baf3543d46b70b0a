#pragma once
// Process-wide services of the App: the platform facilities handed over by the
// runner, the one network manager, the error reporter and the event log.
// Created by the entry point (or a test) before anything else runs; UI thread
// only.
#include <QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/event_log.h"
#include "platform/interfaces.h"

class QNetworkAccessManager;

namespace tonvik {

class ErrorReporter;

struct AppContext {
  platform::PluginRegistry* registry = nullptr;
  platform::AppHost* host = nullptr;
  QNetworkAccessManager* network = nullptr;
  ErrorReporter* errorReporter = nullptr;
  // Installed by the backend service at start-up; without one, events only
  // reach the console.
  std::shared_ptr<EventLog> eventLog;

  // The signed-in user's current access token for the processing service;
  // installed by the backend client, none while nobody is signed in.
  std::function<std::optional<QString>()> accessToken;

  template <typename T>
  T* platform() const {
    return registry ? registry->get<T>() : nullptr;
  }
};

AppContext& appContext();

// The application documents directory: the "documents_dir" setting when set,
// else the platform's; created when missing.
QString documentsDirectory();

// Asks the platform for a music-playback audio session (at start-up, and
// again when the application returns to the foreground); a refusal is ignored.
QCoro::Task<> configureAudioSession();

}  // namespace tonvik
