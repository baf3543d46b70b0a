// The workstation's reaction to the application leaving and regaining the
// foreground.
#include "core/app_context.h"
#include "core/async.h"
#include "main/tonvik_daw_state.h"

namespace tonvik {

void TonvikDAWState::didChangeAppLifecycleState(Qt::ApplicationState lifecycle) {
  if (isDisposed()) return;
  if (lifecycle == Qt::ApplicationActive) {
    logToSupabase(QStringLiteral("App resumed. Reclaiming OS audio session..."));
    launchDetached(configureAudioSession());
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
