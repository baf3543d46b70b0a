/*
 * Stands in for the platform with objects that a test can steer and inspect. A test sets answers
 * or failures in the public fields, runs App code that finds the fakes through the registry, then
 * reads what they recorded. Handlers given by the App are stored, so the test can call them itself
 * to play the part of the system. FakePlatform owns one fake of each kind and must exist before
 * the ScopedAppContext that refers to it, and outlive it. FakeHost and
 * OfflineWorkstationEnvironment supply a window and an audio engine to tests that need them.
 */
#pragma once
// Fakes of every platform facility, registered in the runner's order, for
// tests that drive the App without a display, a sound card or dialogs.
#include <QByteArray>
#include <QMap>
#include <QTemporaryDir>
#include <QWidget>
#include <deque>
#include <memory>
#include <stdexcept>

#include "platform/interfaces.h"
#include "support/coroutines.h"

namespace tonvik::test {

class FakeDeepLinks : public platform::DeepLinks {
 public:
  std::optional<QUrl> initial;
  std::function<void(const QUrl&)> handler;
  std::optional<QUrl> initialLink() const override { return initial; }
  void setLinkHandler(std::function<void(const QUrl&)> h) override { handler = std::move(h); }
  // Plays the part of the system opening a link while the App runs. With no handler set the link
  // is dropped, not kept for a later one; a link present at startup goes in `initial` instead.
  void deliver(const QUrl& url) {
    if (handler) handler(url);
  }
  std::function<void(const QString&)> projectHandler;
  void setProjectHandler(std::function<void(const QString&)> h) override { projectHandler = std::move(h); }
};

class FakeAudioSession : public platform::AudioSession {
 public:
  bool refuse = false;
  int calls = 0;
  std::optional<platform::AudioSessionConfiguration> lastConfig;
  QCoro::Task<void> configure(platform::AudioSessionConfiguration config) override;
};

// Each pick takes the front answer, and a nullopt in the queue cancels just that pick. With
// answers {nullopt, a}, the first call is cancelled, the second returns a, and a third is
// cancelled because the queue is empty.
class FakeFilePicker : public platform::FilePicker {
 public:
  std::deque<std::optional<platform::PickedFile>> answers;  // consumed in order; empty = cancelled
  std::vector<platform::FilePickOptions> requests;
  QCoro::Task<std::optional<platform::PickedFile>> pickFile(platform::FilePickOptions options) override;
};

class FakeFileSaver : public platform::FileSaver {
 public:
  struct Saved {
    QByteArray bytes;
    QString name, extension, mimeType;
  };
  std::vector<Saved> saved;
  // Returned by every save until the test changes it. No file is written there; the bytes are
  // found in `saved`.
  std::optional<QString> answer = QStringLiteral("/tmp/saved");
  QCoro::Task<std::optional<QString>> saveFile(QByteArray bytes, QString name, QString ext, QString mime) override;
};

class FakeAudioPlayer : public platform::AudioPlayer {
 public:
  void play(const QUrl&) override {}
  void stop() override {}
};

class FakePackageInfo : public platform::PackageInfo {
 public:
  platform::PackageDetails value{QStringLiteral("Tonvik Pro"), QStringLiteral("tonvik_pro_client"),
                                 QStringLiteral("0.1.0"), QStringLiteral("7")};
  platform::PackageDetails details() const override { return value; }
};

class FakeStandardPaths : public platform::StandardPaths {
 public:
  FakeStandardPaths();
  QString documentsDirectory() const override { return dir_.path() + QStringLiteral("/documents"); }
  QString temporaryDirectory() const override { return dir_.path() + QStringLiteral("/tmp"); }

 private:
  // Deletes its folder when destroyed, so both directories above last only as long as this fake.
  QTemporaryDir dir_;
};

class FakeMicrophone : public platform::MicrophoneRecorder {
 public:
  // Doubles as the recording state: start() fills it, stop() clears it, and deviceName() is empty
  // while it is unset. A test feeds audio by calling it, which is valid only between start() and
  // stop(), since calling an empty std::function throws.
  std::function<void(const QByteArray&)> onChunk;
  std::optional<platform::RecordFailure> startFailure;
  QString device = QStringLiteral("Test Microphone");
  std::optional<platform::RecordFailure> start(platform::RecordConfig,
                                               std::function<void(const QByteArray&)> cb) override {
    // A refused start returns before the callback is stored, so the fake does not count as
    // recording.
    if (startFailure) return startFailure;
    onChunk = std::move(cb);
    return std::nullopt;
  }
  void stop() override { onChunk = nullptr; }
  QString deviceName() const override { return onChunk ? device : QString(); }
};

class FakeErrorReporting : public platform::ErrorReporting {
 public:
  std::function<void(const QString&, const QString&)> handler;
  // Stays unset until the App first makes the choice, so a test can tell "never asked" from
  // "turned off".
  std::optional<bool> nativeEnabled;
  platform::DeviceContext deviceContext() const override {
    return {QStringLiteral("debian"), QStringLiteral("12"), QStringLiteral("6.1"), QStringLiteral("x86_64")};
  }
  void setUncaughtExceptionHandler(std::function<void(const QString&, const QString&)> h) override {
    handler = std::move(h);
  }
  void setNativeCrashReportingEnabled(bool enabled) override { nativeEnabled = enabled; }
};

class FakePreferences : public platform::Preferences {
 public:
  QMap<QString, QString> values;
  std::optional<QString> getString(const QString& key) const override {
    auto it = values.find(key);
    // Only a missing key gives nullopt; a key stored with an empty string returns that empty
    // string.
    if (it == values.end()) return std::nullopt;
    return *it;
  }
  void setString(const QString& key, const QString& value) override { values[key] = value; }
  void remove(const QString& key) override { values.remove(key); }
};

class FakeUrlLauncher : public platform::UrlLauncher {
 public:
  std::vector<QUrl> launched;
  bool launch(const QUrl& url) override {
    // The link is only recorded, and the caller is told that it opened.
    launched.push_back(url);
    return true;
  }
};

// A video that only records what it was asked to do.
class FakeVideoView : public platform::VideoView {
 public:
  explicit FakeVideoView(QWidget* parent) : widget_(new QWidget(parent)) {}
  QWidget* widget() override { return widget_; }
  void setLooping(bool on) override { looping = on; }
  void play() override { playing = true; }
  void pause() override { playing = false; }
  bool looping = false;
  bool playing = false;

 private:
  // Owned by its Qt parent, not by the view: destroying the view leaves the widget in place, and
  // it must not be used once the parent is gone.
  QWidget* widget_;
};

// No video unless a test turns it on, as on a machine without a decoder.
class FakeVideoPlayback : public platform::VideoPlayback {
 public:
  bool available = false;
  std::vector<QUrl> sources;
  std::unique_ptr<platform::VideoView> createView(const QUrl& source, QWidget* parent, QString* error) override {
    // Recorded before the availability check, so requests that get no view are listed too.
    sources.push_back(source);
    if (!available) {
      if (error) *error = QStringLiteral("video unavailable in tests");
      return nullptr;
    }
    return std::make_unique<FakeVideoView>(parent);
  }
};

// All twelve fakes, registered in the runner's order.
class FakePlatform {
 public:
  FakePlatform();
  platform::PluginRegistry registry;
  // The member initialisers create the fakes before the constructor body registers them. Tests use
  // these pointers to reach the objects that were registered.
  std::shared_ptr<FakeDeepLinks> deepLinks = std::make_shared<FakeDeepLinks>();
  std::shared_ptr<FakeAudioSession> audioSession = std::make_shared<FakeAudioSession>();
  std::shared_ptr<FakeFilePicker> filePicker = std::make_shared<FakeFilePicker>();
  std::shared_ptr<FakeFileSaver> fileSaver = std::make_shared<FakeFileSaver>();
  std::shared_ptr<FakeAudioPlayer> audioPlayer = std::make_shared<FakeAudioPlayer>();
  std::shared_ptr<FakePackageInfo> packageInfo = std::make_shared<FakePackageInfo>();
  std::shared_ptr<FakeStandardPaths> paths = std::make_shared<FakeStandardPaths>();
  std::shared_ptr<FakeMicrophone> microphone = std::make_shared<FakeMicrophone>();
  std::shared_ptr<FakeErrorReporting> errorReporting = std::make_shared<FakeErrorReporting>();
  std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
  std::shared_ptr<FakeUrlLauncher> urlLauncher = std::make_shared<FakeUrlLauncher>();
  std::shared_ptr<FakeVideoPlayback> video = std::make_shared<FakeVideoPlayback>();
};

// Where the App installs its content in tests: a plain widget.
class FakeHost : public platform::AppHost {
 public:
  // Being a QWidget, it needs a QApplication to exist before the host is constructed.
  QWidget window_;
  QWidget* content = nullptr;
  void installContent(QWidget* c) override;
  QWidget* window() override { return &window_; }
};

// A documents folder of the test's own and the engine on its offline backend,
// both undone when the test ends.
class OfflineWorkstationEnvironment {
 public:
  OfflineWorkstationEnvironment();
  ~OfflineWorkstationEnvironment();
  QString documents() const { return docs_.path(); }
  // False when the engine did not start. The constructor stores that result instead of throwing,
  // so a test should check it before relying on the engine.
  bool engineReady() const { return engineReady_; }

 private:
  QTemporaryDir docs_;
  bool engineReady_ = false;
};

// Installs a fake platform as the App's context for the lifetime of a test.
class ScopedAppContext {
 public:
  // Replaces the whole context with a default one and then sets its registry, so nothing a
  // previous test put there carries over.
  explicit ScopedAppContext(FakePlatform& platform);
  ~ScopedAppContext();
};

}  // namespace tonvik::test
