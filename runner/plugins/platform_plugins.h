/*
 * Declares one class per platform facility, each implementing an interface from
 * platform/interfaces.h so that callers need not know Qt or the engine. Most hold little state: a
 * stored handler, a shared preferences object or a lazily built back end. The links class also
 * keeps queues beside its handlers, and the microphone class is a QObject because its audio
 * arrives on another thread and has to be passed to its own. Heavy types are only
 * forward-declared, which is why their owners define destructors in the source file.
 */
#pragma once
// The runner's implementations of the platform facilities, on Qt and the audio engine.
#include <QObject>
#include <QStringList>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/interfaces.h"

namespace tonvik::engine {
// Enough for the unique_ptr in MicrophonePlugin; the full type is needed only where that class is
// constructed and destroyed.
class MicrophoneCapture;
}

namespace runner {

class DeepLinksPlugin : public tonvik::platform::DeepLinks {
 public:
  explicit DeepLinksPlugin(const QStringList& arguments);
  // Returns a copy and does not clear it, so asking again gives the same link.
  std::optional<QUrl> initialLink() const override { return initial_; }
  void setLinkHandler(std::function<void(const QUrl&)> handler) override;
  // Called for links forwarded by a second launch.
  void deliver(const QUrl& url);
  static bool isAppLink(const QString& text);

  void setProjectHandler(std::function<void(const QString& path)> handler) override;
  // Called for archives forwarded by a second launch.
  void deliverProject(const QString& path);
  // The absolute path of a project archive named by a command-line argument
  // (a path or a file URL ending in ".tvp"), or empty.
  static QString projectPathOf(const QString& argument);

 private:
  // Empty when the process was not started with a link.
  std::optional<QUrl> initial_;
  std::function<void(const QUrl&)> handler_;
  std::vector<QUrl> queued_;
  std::function<void(const QString&)> projectHandler_;
  QStringList queuedProjects_;
};

class AudioSessionPlugin : public tonvik::platform::AudioSession {
 public:
  // Linux has no session categories; the call keeps its shape.
  QCoro::Task<void> configure(tonvik::platform::AudioSessionConfiguration) override { co_return; }
};

// Both open where the App's own file dialogs open (platform/dialog_folder.h).
class FilePickerPlugin : public tonvik::platform::FilePicker {
 public:
  explicit FilePickerPlugin(std::shared_ptr<tonvik::platform::Preferences> preferences)
      : preferences_(std::move(preferences)) {}
  // The options come by value because a coroutine copies such parameters into its frame, where
  // they stay valid after a suspension even if the caller's own objects are gone.
  QCoro::Task<std::optional<tonvik::platform::PickedFile>> pickFile(tonvik::platform::FilePickOptions options) override;

 private:
  // Shared ownership keeps the preferences alive for as long as this plug-in exists, whichever is
  // released first elsewhere.
  std::shared_ptr<tonvik::platform::Preferences> preferences_;
};

class FileSaverPlugin : public tonvik::platform::FileSaver {
 public:
  explicit FileSaverPlugin(std::shared_ptr<tonvik::platform::Preferences> preferences)
      : preferences_(std::move(preferences)) {}
  // Bytes and names are taken by value for the same reason as in pickFile: they must outlive the
  // caller's temporaries while the task is suspended.
  QCoro::Task<std::optional<QString>> saveFile(QByteArray bytes, QString suggestedName, QString extension,
                                               QString mimeType) override;

 private:
  std::shared_ptr<tonvik::platform::Preferences> preferences_;
};

class AudioPlayerPlugin : public tonvik::platform::AudioPlayer {
 public:
  AudioPlayerPlugin();
  ~AudioPlayerPlugin() override;
  void play(const QUrl& source) override;
  void stop() override;

 private:
  struct Impl;
  // Null until the first play(); stop() relies on that to tell that nothing was started.
  std::unique_ptr<Impl> impl_;
};

class PackageInfoPlugin : public tonvik::platform::PackageInfo {
 public:
  tonvik::platform::PackageDetails details() const override;
};

class StandardPathsPlugin : public tonvik::platform::StandardPaths {
 public:
  QString documentsDirectory() const override;
  QString temporaryDirectory() const override;
};

// QObject has to be the first base for moc to work. It also gives the queued chunk calls a
// receiver with a thread, and QPointer something to watch.
class MicrophonePlugin : public QObject, public tonvik::platform::MicrophoneRecorder {
  Q_OBJECT
 public:
  MicrophonePlugin();
  ~MicrophonePlugin() override;
  // Returns nullopt on success and a failure otherwise. Call it, and stop(), on the thread this
  // object lives in, where the chunks are delivered too.
  std::optional<tonvik::platform::RecordFailure> start(tonvik::platform::RecordConfig config,
                                                       std::function<void(const QByteArray&)> onChunk) override;
  void stop() override;
  QString deviceName() const override;

 private:
  std::unique_ptr<tonvik::engine::MicrophoneCapture> capture_;
  // Empty while no recording runs; the queued chunk call tests it before use.
  std::function<void(const QByteArray&)> onChunk_;
  // Not atomic, because it is raised in start() and stop() and compared in the queued call, which
  // runs on this object's thread. The capture thread only carries a copied number.
  unsigned generation_ = 0;
};

class ErrorReportingPlugin : public tonvik::platform::ErrorReporting {
 public:
  tonvik::platform::DeviceContext deviceContext() const override;
  // A new handler replaces the previous one; there is no list of them.
  void setUncaughtExceptionHandler(std::function<void(const QString&, const QString&)> handler) override {
    handler_ = std::move(handler);
  }
  // Only records the choice in nativeEnabled_.
  void setNativeCrashReportingEnabled(bool enabled) override { nativeEnabled_ = enabled; }
  // Called by the runner's event loop when a handler throws.
  void reportUncaught(const QString& type, const QString& what) const;

 private:
  std::function<void(const QString&, const QString&)> handler_;
  bool nativeEnabled_ = false;
};

// Has no fields, so an instance keeps no cached values that could differ from another's.
class PreferencesPlugin : public tonvik::platform::Preferences {
 public:
  std::optional<QString> getString(const QString& key) const override;
  void setString(const QString& key, const QString& value) override;
  void remove(const QString& key) override;
};

class UrlLauncherPlugin : public tonvik::platform::UrlLauncher {
 public:
  bool launch(const QUrl& url) override;
};

class VideoPlaybackPlugin : public tonvik::platform::VideoPlayback {
 public:
  // The caller owns the returned view. A null result means no view could be made, with the reason
  // in `error` when that is not null.
  std::unique_ptr<tonvik::platform::VideoView> createView(const QUrl& source, QWidget* parent, QString* error) override;
};

}  // namespace runner
