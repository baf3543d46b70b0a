#pragma once
// The process-wide audio engine as the App uses it: started once at start-up,
// shut down when the application quits (a workstation gives back only its own
// sounds), and loads awaited from the UI thread while the decoding runs on a
// worker.
#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QCoroTask>

#include "core/result.h"
#include "tonvik/engine/Engine.h"

namespace tonvik {

engine::Engine& audioEngine();

// Which device layer the next start uses. The default opens the default
// output device and falls back to the null backend; tests choose offline.
void setAudioBackend(engine::BackendKind kind);

// Starts the engine unless it runs already. A failure is logged and the
// workstation carries on silent.
Result<void> ensureAudioEngine();
QCoro::Task<> initialiseAudioEngine();
void shutdownAudioEngine();

// Loads off the UI thread; the caller awaits the future.
QFuture<Result<engine::SourceId>> loadSourceFromBytes(QString name, QByteArray bytes,
                                                      engine::LoadMode mode = engine::LoadMode::ReuseExisting);
QFuture<Result<engine::SourceId>> loadSourceStream(QString path,
                                                   engine::LoadMode mode = engine::LoadMode::ReuseExisting);

}  // namespace tonvik
