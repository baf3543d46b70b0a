/*
 * Holds the process-wide AppContext and uses its platform facilities to find the documents folder
 * and set up audio. A missing registry or facility comes back as null, and both functions carry on
 * without it.
 */
#include "core/app_context.h"

#include <QDir>
#include <QStandardPaths>

#include "core/settings.h"

namespace tonvik {

AppContext& appContext() {
  static AppContext ctx;
  return ctx;
}

QString documentsDirectory() {
  QString dir = settings().documentsDir;
  if (dir.isEmpty())
    if (auto* paths = appContext().platform<platform::StandardPaths>()) dir = paths->documentsDirectory();
  // Last resort, when neither the setting nor the platform named a folder.
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  QDir().mkpath(dir);
  return dir;
}

QCoro::Task<> configureAudioSession() {
  auto* session = appContext().platform<platform::AudioSession>();
  if (!session) co_return;
  try {
    co_await session->configure(platform::AudioSessionConfiguration{});
  } catch (...) {
    // A platform that refuses a music-playback session still plays audio.
  }
}

}  // namespace tonvik
