/*
 * Holds the longer bodies of the fakes and the scoped objects that swap global state for a test.
 * The fakes record what they are asked and answer from fields the test sets; FakePlatform
 * registers them, and ScopedAppContext points the global context at that registry.
 * ScopedAppContext and OfflineWorkstationEnvironment end by restoring defaults, not the values
 * they found, so two of the same kind must not overlap.
 */
#include "support/fake_platform.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QThread>

#include "audio/audio_engine.h"
#include "core/async.h"
#include "core/settings.h"
#include "core/app_context.h"

namespace tonvik::test {

QCoro::Task<void> FakeAudioSession::configure(platform::AudioSessionConfiguration config) {
  ++calls;
  lastConfig = config;
  // The call is already counted and its configuration kept, so a refused request can still be
  // inspected.
  if (refuse) throw std::runtime_error("audio session refused");
  co_return;
}

QCoro::Task<std::optional<platform::PickedFile>> FakeFilePicker::pickFile(platform::FilePickOptions options) {
  requests.push_back(options);
  if (answers.empty()) co_return std::nullopt;
  auto answer = answers.front();
  answers.pop_front();
  co_return answer;
}

QCoro::Task<std::optional<QString>> FakeFileSaver::saveFile(QByteArray bytes, QString name, QString ext, QString mime) {
  saved.push_back({bytes, name, ext, mime});
  co_return answer;
}

FakeStandardPaths::FakeStandardPaths() {
  QDir().mkpath(documentsDirectory());
  QDir().mkpath(temporaryDirectory());
}

FakePlatform::FakePlatform() {
  registry.registerPlugin(platform::DeepLinks::kRegistrarName, deepLinks);
  registry.registerPlugin(platform::AudioSession::kRegistrarName, audioSession);
  registry.registerPlugin(platform::FilePicker::kRegistrarName, filePicker);
  registry.registerPlugin(platform::FileSaver::kRegistrarName, fileSaver);
  registry.registerPlugin(platform::AudioPlayer::kRegistrarName, audioPlayer);
  registry.registerPlugin(platform::PackageInfo::kRegistrarName, packageInfo);
  registry.registerPlugin(platform::StandardPaths::kRegistrarName, paths);
  registry.registerPlugin(platform::MicrophoneRecorder::kRegistrarName, microphone);
  registry.registerPlugin(platform::ErrorReporting::kRegistrarName, errorReporting);
  registry.registerPlugin(platform::Preferences::kRegistrarName, preferences);
  registry.registerPlugin(platform::UrlLauncher::kRegistrarName, urlLauncher);
  registry.registerPlugin(platform::VideoPlayback::kRegistrarName, video);
}

ScopedAppContext::ScopedAppContext(FakePlatform& platform) {
  appContext() = AppContext{};
  appContext().registry = &platform.registry;
}

ScopedAppContext::~ScopedAppContext() { appContext() = AppContext{}; }

void FakeHost::installContent(QWidget* c) {
  content = c;
  // The window becomes the Qt parent and deletes the content with itself, so the content must be
  // heap-allocated.
  c->setParent(&window_);
}

OfflineWorkstationEnvironment::OfflineWorkstationEnvironment() {
  DeploymentSettings s = DeploymentSettings::defaults();
  s.documentsDir = docs_.path();
  setSettings(s);
  // The backend is chosen before ensureAudioEngine(), so that the engine comes up on the offline
  // one.
  setAudioBackend(engine::BackendKind::Offline);
  engineReady_ = ensureAudioEngine().ok();
}

OfflineWorkstationEnvironment::~OfflineWorkstationEnvironment() {
  // The engine stops while the documents folder still exists, because docs_ is destroyed only
  // after this body has run.
  shutdownAudioEngine();
  setAudioBackend(engine::BackendKind::Automatic);
  setSettings(DeploymentSettings::defaults());
}

}  // namespace tonvik::test
