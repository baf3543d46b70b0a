/*
 * Wraps one lazily created engine in start, stop and load calls that answer with the app's own
 * Result. setAudioBackend only records a choice, which ensureAudioEngine reads when it starts the
 * engine, so it has to come before the start. The two loaders reach the same instance from pool
 * threads and hand back futures.
 */
#include "audio/audio_engine.h"

#include <QCoreApplication>
#include <QtConcurrent>
#include <QtDebug>

namespace tonvik {
namespace {

engine::BackendKind gBackend = engine::BackendKind::Automatic;

template <typename T>
Result<T> fromEngine(engine::Result<T>&& r) {
  if (r.ok()) return std::move(r).value();
  return Error{QString::fromStdString(r.error())};
}

}  // namespace

engine::Engine& audioEngine() {
  static engine::Engine instance;
  return instance;
}

void setAudioBackend(engine::BackendKind kind) { gBackend = kind; }

Result<void> ensureAudioEngine() {
  engine::Engine& e = audioEngine();
  // A repeated call succeeds at once and ignores a backend chosen since; that choice waits for a
  // start after shutdownAudioEngine.
  if (e.isInitialised()) return {};
  engine::EngineConfig config;  // 44 100 Hz, stereo, 256-frame blocks
  config.backend = gBackend;
  auto r = e.init(config);
  if (!r.ok()) {
    const QString message = QString::fromStdString(r.error());
    qWarning().noquote() << "Audio engine could not start:" << message;
    return Error{message};
  }
  qInfo().noquote() << "Audio engine running on the" << QString::fromStdString(e.backendName()) << "backend";
  return {};
}

QCoro::Task<> initialiseAudioEngine() {
  // A failure was logged; the workstation carries on silent.
  (void)ensureAudioEngine();
  // The engine serves every workstation of the process and stops with it.
  static bool stopsAtQuit = false;
  // Without an application object the flag stays false, so a later call can still connect; once
  // set, it prevents a second connection.
  if (auto* app = QCoreApplication::instance(); app && !stopsAtQuit) {
    stopsAtQuit = true;
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { shutdownAudioEngine(); });
  }
  co_return;
}

void shutdownAudioEngine() {
  engine::Engine& e = audioEngine();
  if (!e.isInitialised()) return;
  e.disposeAll();
  e.shutdown();
}

QFuture<Result<engine::SourceId>> loadSourceFromBytes(QString name, QByteArray bytes, engine::LoadMode mode) {
  // The lambda owns name and bytes, so the span made from them stays valid until the load returns.
  return QtConcurrent::run([name = std::move(name), bytes = std::move(bytes), mode]() -> Result<engine::SourceId> {
    const auto* data = reinterpret_cast<const std::byte*>(bytes.constData());
    return fromEngine(
        audioEngine().loadFromBytes(name.toStdString(), std::span<const std::byte>(data, bytes.size()), mode));
  });
}

QFuture<Result<engine::SourceId>> loadSourceStream(QString path, engine::LoadMode mode) {
  return QtConcurrent::run([path = std::move(path), mode]() -> Result<engine::SourceId> {
    return fromEngine(audioEngine().loadStream(path.toStdString(), mode));
  });
}

}  // namespace tonvik
