#pragma once
// Interfaces of the platform facilities, one per registrar name, in the order
// the runner registers them. The runner implements them with Qt and SDL; tests
// implement them with fakes.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "platform/plugin_registry.h"

class QWidget;

namespace tonvik::platform {

// Links of the "tonvik://" scheme (password recovery), from the first launch
// or forwarded by a second one.
class DeepLinks : public PlatformPlugin {
 public:
  static constexpr const char* kRegistrarName = "app_links";
  virtual std::optional<QUrl> initialLink() const = 0;
  // The handler runs on the UI thread for every link received after start-up.
  virtual void setLinkHandler(std::function<void(const QUrl&)> handler) = 0;
  // Project archives (".tvp") to open: one named on the command line and
  // those a later launch forwards, as absolute paths. The handler runs on the
  // UI thread; archives that arrive while none is set wait for the next one.
  virtual void setProjectHandler(std::function<void(const QString& path)> handler) {}
};

struct AudioSessionConfiguration {
  QString category = QStringLiteral("playback");
  QString mode = QStringLiteral("default");
  QString contentType = QStringLiteral("music");
  QString usage = QStringLiteral("media");
  QString focusGain = QStringLiteral("gain");
};

class AudioSession : public PlatformPlugin {
 public:
  static constexpr const char* kRegistrarName = "audio_session";
  // May throw when the platform refuses; callers swallow the error.
  virtual QCoro::Task<void> configure(AudioSessionConfiguration config) = 0;
};

struct PickedFile {
  QString path;
  QString name;
};

struct FilePickOptions {
  QString title;
  QStringList extensions;  // without dots; empty = any file
};

class FilePicker : public PlatformPlugin {
 public:
  static constexpr const char* kRegistrarName = "file_picker";
  virtual QCoro::Task<std::optional<PickedFile>> pickFile(FilePickOptions options) = 0;
};

class FileSaver : public PlatformPlugin {
 public:
  static constexpr const char* kRegistrarName = "file_saver";
  // Writes the bytes where the user chooses; answers the path, or none when cancelled.
  virtual QCoro::Task<std::optional<QString>> saveFile(QByteArray bytes, QString suggestedName, QString extension,
                                                       QString mimeType) = 0;
};

class AudioPlayer : public PlatformPlugin {
 public:
  static constexpr const char* kRegistrarName = "audio_player";
  virtual void play(const QUrl& source) = 0;
  virtual void stop() = 0;
};

struct PackageDetails {
  QString appName;
  QString packageName;
  QString version;
  QString buildNumber;
};

class PackageInfo : public PlatformPlugin {
 public:
  static constexpr const char* kRegistrarName = "package_info";
  virtual PackageDetails details() const = 0;
};

class StandardPaths : public PlatformPlugin {
 public:
  static constexpr const char* kRegistrarName = "path_provider";
  virtual QString documentsDirectory() const = 0;  // created when missing
  virtual QString temporaryDirectory() const = 0;
};

struct RecordConfig {
  int sampleRate = 44100;
  int channels = 1;  // 16-bit signed little-endian PCM
};

// Why capture did not start: the system has no capture device at all, or the
// one chosen could not be opened (`text` says why, for the log).
struct RecordFailure {
  enum class Kind { noDevice, cannotOpen };
  Kind kind = Kind::cannotOpen;
  QString text;
};

class MicrophoneRecorder : public PlatformPlugin {
 public:
  static constexpr const char* kRegistrarName = "microphone_recorder";
  // Chunks of raw PCM arrive on the UI thread until stop().
  virtual std::optional<RecordFailure> start(RecordConfig config, std::function<void(const QByteArray&)> onChunk) = 0;
  virtual void stop() = 0;
  // What is heard while capturing, named as the system's sound settings name it.
  virtual QString deviceName() const = 0;
};

struct DeviceContext {
  QString osName;
  QString osVersion;
  QString kernelVersion;
  QString architecture;
};

// The native side of error reporting: device facts for events, and a hook for
// exceptions that escape event handlers in the runner's event loop.
class ErrorReporting : public PlatformPlugin {
 public:
  static constexpr const char* kRegistrarName = "error_reporting";
  virtual DeviceContext deviceContext() const = 0;
  virtual void setUncaughtExceptionHandler(std::function<void(const QString& type, const QString& what)> handler) = 0;
  virtual void setNativeCrashReportingEnabled(bool enabled) = 0;
};

// Text values by key. Never used for secrets.
class Preferences : public PlatformPlugin {
 public:
  static constexpr const char* kRegistrarName = "preferences";
  virtual std::optional<QString> getString(const QString& key) const = 0;
  virtual void setString(const QString& key, const QString& value) = 0;
  virtual void remove(const QString& key) = 0;
};

class UrlLauncher : public PlatformPlugin {
 public:
  static constexpr const char* kRegistrarName = "url_launcher";
  virtual bool launch(const QUrl& url) = 0;
};

class VideoView {
 public:
  virtual ~VideoView() = default;
  virtual QWidget* widget() = 0;
  virtual void setLooping(bool looping) = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
};

class VideoPlayback : public PlatformPlugin {
 public:
  static constexpr const char* kRegistrarName = "video_player";
  // Answers none when video cannot be initialised on this machine; the caller
  // then carries on without the animation.
  virtual std::unique_ptr<VideoView> createView(const QUrl& source, QWidget* parent, QString* error) = 0;
};

// Where the App installs its content; the runner's main window keeps its frame.
class AppHost {
 public:
  virtual ~AppHost() = default;
  virtual void installContent(QWidget* content) = 0;
  virtual QWidget* window() = 0;
};

// Registrar names in the order the runner registers them.
inline QStringList expectedRegistrarOrder() {
  return {QString::fromLatin1(DeepLinks::kRegistrarName),      QString::fromLatin1(AudioSession::kRegistrarName),
          QString::fromLatin1(FilePicker::kRegistrarName),     QString::fromLatin1(FileSaver::kRegistrarName),
          QString::fromLatin1(AudioPlayer::kRegistrarName),    QString::fromLatin1(PackageInfo::kRegistrarName),
          QString::fromLatin1(StandardPaths::kRegistrarName),  QString::fromLatin1(MicrophoneRecorder::kRegistrarName),
          QString::fromLatin1(ErrorReporting::kRegistrarName), QString::fromLatin1(Preferences::kRegistrarName),
          QString::fromLatin1(UrlLauncher::kRegistrarName),    QString::fromLatin1(VideoPlayback::kRegistrarName)};
}

}  // namespace tonvik::platform
