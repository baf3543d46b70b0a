// tonvik_pro_client: opens the main window, registers the platform plug-ins,
// loads the App library from its own folder and runs its entry point.
#include <QApplication>
#include <QDir>
#include <QLibrary>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTextStream>
#include <csignal>
#include <exception>
#include <sys/socket.h>
#include <typeinfo>
#include <unistd.h>

#include "main_window.h"
#include "platform/app_entry.h"
#include "platform/interfaces.h"
#include "platform/wav_file_recorder.h"
#include "plugins/platform_plugins.h"
#include "runner_config.h"
#include "single_instance.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(gSignalPipe[1], &byte, 1);
}

// Exceptions escaping an event handler end up here instead of terminating the
// process; they are reported as uncaught errors.
class RunnerApplication : public QApplication {
 public:
  using QApplication::QApplication;
  runner::ErrorReportingPlugin* errorReporting = nullptr;

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      report(QString::fromLatin1(typeid(e).name()), QString::fromUtf8(e.what()));
    } catch (...) {
      report(QStringLiteral("unknown"), QStringLiteral("non-standard exception"));
    }
    return false;
  }

 private:
  void report(const QString& type, const QString& what) {
    QTextStream(stderr) << "tonvik_pro_client: uncaught error in event handler: " << what << Qt::endl;
    if (errorReporting) errorReporting->reportUncaught(type, what);
  }
};

// SIGTERM and SIGINT close the window the normal way, so geometry is saved and
// the process exits with status 0.
void installTerminationHandling(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, gSignalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
    char byte;
    [[maybe_unused]] auto n = ::read(gSignalPipe[0], &byte, 1);
    QApplication::closeAllWindows();
    QApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

QString linkArgument(const QStringList& args) {
  for (const QString& a : args.mid(1))
    if (runner::DeepLinksPlugin::isAppLink(a)) return a;
  return {};
}

// What a second launch hands to the first: a link, a project archive (as an
// absolute path, the first instance may run elsewhere), or just "raise".
QString handOverMessage(const QStringList& args) {
  if (const QString link = linkArgument(args); !link.isEmpty()) return QStringLiteral("link ") + link;
  for (const QString& a : args.mid(1))
    if (const QString project = runner::DeepLinksPlugin::projectPathOf(a); !project.isEmpty())
      return QStringLiteral("project ") + project;
  return QStringLiteral("activate");
}

// "--mic-file FILE.wav" has the live coach hear the file, looped, instead of the microphone.
std::shared_ptr<tonvik::platform::MicrophoneRecorder> microphoneFor(const QStringList& args) {
  const qsizetype at = args.indexOf(QStringLiteral("--mic-file"));
  if (at < 1 || at + 1 >= args.size()) return std::make_shared<runner::MicrophonePlugin>();
  tonvik::platform::WavFileRecorder::Options options;
  options.loop = true;
  return std::make_shared<tonvik::platform::WavFileRecorder>(args.at(at + 1), options);
}

// The terminal hears warnings and errors; "--verbose" adds the running
// commentary (info and debug lines). QT_LOGGING_RULES still overrides both.
void quietUnlessVerbose(const QStringList& args) {
  if (!args.contains(QStringLiteral("--verbose")))
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication::setApplicationName(QStringLiteral("tonvik"));
  QCoreApplication::setApplicationVersion(QStringLiteral(TONVIK_RUNNER_VERSION));
  QGuiApplication::setDesktopFileName(QStringLiteral("tonvik"));
  RunnerApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(true);
  quietUnlessVerbose(app.arguments());

  SingleInstance instance(SingleInstance::defaultKey(app.arguments()));
  // The running window cannot change what its microphone hears: a launch that
  // asks for a file opens a window of its own, leaving the socket to the first.
  const bool ownWindow = app.arguments().contains(QStringLiteral("--mic-file")) && instance.isAnotherRunning();
  if (ownWindow) {
    QTextStream(stdout) << "tonvik_pro_client: a window is already open; --mic-file opens one of its own" << Qt::endl;
  } else if (instance.forwardToRunningInstance(handOverMessage(app.arguments()))) {
    QTextStream(stdout) << "tonvik_pro_client: handed over to the running instance" << Qt::endl;
    return 0;
  }
  if (!ownWindow && !instance.listen())
    QTextStream(stderr) << "tonvik_pro_client: could not claim the instance socket; links from other launches "
                           "will not arrive"
                        << Qt::endl;

  MainWindow window;

  // Registered in a fixed order, each under its registrar name.
  tonvik::platform::PluginRegistry registry;
  auto deepLinks = std::make_shared<runner::DeepLinksPlugin>(app.arguments());
  auto errorReporting = std::make_shared<runner::ErrorReportingPlugin>();
  auto preferences = std::make_shared<runner::PreferencesPlugin>();
  registry.registerPlugin(tonvik::platform::DeepLinks::kRegistrarName, deepLinks);
  registry.registerPlugin(tonvik::platform::AudioSession::kRegistrarName,
                          std::make_shared<runner::AudioSessionPlugin>());
  registry.registerPlugin(tonvik::platform::FilePicker::kRegistrarName,
                          std::make_shared<runner::FilePickerPlugin>(preferences));
  registry.registerPlugin(tonvik::platform::FileSaver::kRegistrarName,
                          std::make_shared<runner::FileSaverPlugin>(preferences));
  registry.registerPlugin(tonvik::platform::AudioPlayer::kRegistrarName, std::make_shared<runner::AudioPlayerPlugin>());
  registry.registerPlugin(tonvik::platform::PackageInfo::kRegistrarName, std::make_shared<runner::PackageInfoPlugin>());
  registry.registerPlugin(tonvik::platform::StandardPaths::kRegistrarName,
                          std::make_shared<runner::StandardPathsPlugin>());
  registry.registerPlugin(tonvik::platform::MicrophoneRecorder::kRegistrarName, microphoneFor(app.arguments()));
  registry.registerPlugin(tonvik::platform::ErrorReporting::kRegistrarName, errorReporting);
  registry.registerPlugin(tonvik::platform::Preferences::kRegistrarName, preferences);
  registry.registerPlugin(tonvik::platform::UrlLauncher::kRegistrarName, std::make_shared<runner::UrlLauncherPlugin>());
  registry.registerPlugin(tonvik::platform::VideoPlayback::kRegistrarName,
                          std::make_shared<runner::VideoPlaybackPlugin>());
  app.errorReporting = errorReporting.get();

  if (app.arguments().contains(QStringLiteral("--list-plugins"))) {
    QTextStream out(stdout);
    for (const QString& name : registry.registrarNames()) out << name << '\n';
    return 0;
  }

  QObject::connect(&instance, &SingleInstance::messageReceived, &window, [&](const QString& message) {
    if (message.startsWith(QLatin1String("link "))) deepLinks->deliver(QUrl(message.mid(5)));
    if (message.startsWith(QLatin1String("project "))) deepLinks->deliverProject(message.mid(8));
    if (message == QLatin1String("activate"))
      QTextStream(stdout) << "tonvik_pro_client: raised by another launch" << Qt::endl;
    window.raise();
    window.activateWindow();
  });
  installTerminationHandling(app);

  QLibrary library(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("App")));
  auto entry =
      reinterpret_cast<tonvik::platform::AppEntryPoint>(library.resolve(tonvik::platform::kAppEntryPointSymbol));
  if (!entry) {
    QTextStream(stderr) << "tonvik_pro_client: cannot load the App library: " << library.errorString() << Qt::endl;
    return 1;
  }

  window.show();
  if (const int rc = entry(&registry, &window); rc != 0) return rc;
  return app.exec();
}
