// The workstation's reaction to the application leaving and regaining the
// foreground.
#include "audio/audio_engine.h"
#include "core/app_context.h"
#include "core/async.h"
#include "main/tonvik_daw_state.h"

namespace tonvik {

namespace {

QCoro::Task<> configureSessionAgain() {
  auto* session = appContext().platform<platform::AudioSession>();
  if (!session) co_return;
  try {
    co_await session->configure(platform::AudioSessionConfiguration{});
  } catch (...) {
    // Playback goes on with the session the platform kept.
  }
}

}  // namespace

void TonvikDAWState::didChangeAppLifecycleState(Qt::ApplicationState lifecycle) {
  if (isDisposed()) return;
  if (lifecycle == Qt::ApplicationActive) {
    logToSupabase(QStringLiteral("App resumed. Reclaiming OS audio session..."));
    launchDetached(configureSessionAgain());
    return;
  }
  // Suspended, hidden and inactive: on the desktop the last also means the
  // window lost focus to another application.
  logToSupabase(QStringLiteral("App backgrounded. Suspending hardware audio to prevent deadlocks."));
  if (isPlaying) {
    audio().pauseAllPlayers();
    notifyChanged();
  }
}

}  // namespace tonvik
