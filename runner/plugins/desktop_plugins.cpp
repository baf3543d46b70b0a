// Plug-ins backed by Qt's desktop services: links, dialogs, paths, package
// information, preferences, URL launching and error-reporting context.
#include <QCoroSignal>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTextStream>
#include <stdexcept>
#include <utility>

#include "platform/dialog_folder.h"
#include "platform_plugins.h"
#include "runner_config.h"
#include "runner_settings.h"

namespace runner {

using namespace tonvik::platform;

bool DeepLinksPlugin::isAppLink(const QString& text) { return text.startsWith(QLatin1String("tonvik://")); }

// The program name is skipped. With several links the last one wins, whereas each project is kept
// in order.
DeepLinksPlugin::DeepLinksPlugin(const QStringList& arguments) {
  for (const QString& a : arguments.mid(1)) {
    if (isAppLink(a)) initial_ = QUrl(a);
    // The workstation takes it once it is shown.
    if (const QString project = projectPathOf(a); !project.isEmpty()) queuedProjects_ << project;
  }
}

QString DeepLinksPlugin::projectPathOf(const QString& argument) {
  const QUrl url(argument);
  const QString path = url.isLocalFile() ? url.toLocalFile() : argument;
  if (path.startsWith(QLatin1Char('-')) || !path.toLower().endsWith(QLatin1String(".tvp"))) return {};
  return QFileInfo(path).absoluteFilePath();
}

// Projects that arrived before a handler existed are replayed here in order. An empty handler
// detaches the receiver, after which deliverProject queues again.
void DeepLinksPlugin::setProjectHandler(std::function<void(const QString& path)> handler) {
  projectHandler_ = std::move(handler);
  if (!projectHandler_) return;
  // The queue is emptied before the first call, so a handler that sets a handler again does not
  // replay the same paths.
  const QStringList pending = std::exchange(queuedProjects_, {});
  for (const QString& path : pending) projectHandler_(path);
}

void DeepLinksPlugin::deliverProject(const QString& path) {
  QTextStream(stdout) << "tonvik_pro_client: project received: " << QFileInfo(path).fileName() << Qt::endl;
  if (projectHandler_)
    projectHandler_(path);
  else
    queuedProjects_ << path;
}

// Replays waiting links as setProjectHandler does for projects. A link from the command line sits
// in initial_ and is not part of this replay.
void DeepLinksPlugin::setLinkHandler(std::function<void(const QUrl&)> handler) {
  handler_ = std::move(handler);
  if (!handler_) return;
  auto pending = std::move(queued_);
  queued_.clear();
  for (const QUrl& url : pending) handler_(url);
}

void DeepLinksPlugin::deliver(const QUrl& url) {
  // The query may carry a one-time code: only the link's route is logged.
  QTextStream(stdout) << "tonvik_pro_client: link received for "
                      << url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString() << Qt::endl;
  if (handler_)
    handler_(url);
  else
    queued_.push_back(url);
}

// Options come by value because a reference could dangle once the coroutine suspends; the dialog
// lives in the coroutine frame and so survives the wait.
QCoro::Task<std::optional<PickedFile>> FilePickerPlugin::pickFile(FilePickOptions options) {
  QFileDialog dialog(nullptr, options.title);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setDirectory(dialogStartFolder(preferences_.get()));
  if (!options.extensions.isEmpty()) {
    QStringList patterns;
    // Extensions come without a dot: "wav" and "mp3" make the filter "Audio (*.wav *.mp3)".
    for (const QString& ext : options.extensions) patterns << QStringLiteral("*.") + ext;
    dialog.setNameFilter(QStringLiteral("Audio (%1)").arg(patterns.join(' ')));
  }
  // Unlike exec(), open() returns at once, so the wait below suspends this coroutine without a
  // nested event loop.
  dialog.open();
  const int result = co_await qCoro(&dialog, &QDialog::finished);
  if (result != QDialog::Accepted || dialog.selectedFiles().isEmpty()) co_return std::nullopt;
  const QString path = dialog.selectedFiles().constFirst();
  // Reached only after an accepted choice, so cancelling leaves the remembered folder alone.
  rememberDialogFolder(preferences_.get(), path);
  co_return PickedFile{path, QFileInfo(path).fileName()};
}

// Callers must tell two outcomes apart: a cancelled dialog gives nullopt, while a failed open or a
// short write throws.
QCoro::Task<std::optional<QString>> FileSaverPlugin::saveFile(QByteArray bytes, QString suggestedName,
                                                              QString extension, QString mimeType) {
  QFileDialog dialog(nullptr, QStringLiteral("Save"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix(extension);
  dialog.setDirectory(dialogStartFolder(preferences_.get()));
  dialog.selectFile(suggestedName);
  // The octet-stream entry adds an all-files choice beside the given type.
  if (!mimeType.isEmpty()) dialog.setMimeTypeFilters({mimeType, QStringLiteral("application/octet-stream")});
  dialog.open();
  const int result = co_await qCoro(&dialog, &QDialog::finished);
  if (result != QDialog::Accepted || dialog.selectedFiles().isEmpty()) co_return std::nullopt;
  const QString path = dialog.selectedFiles().constFirst();
  rememberDialogFolder(preferences_.get(), path);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
    throw std::runtime_error(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()).toStdString());
  co_return path;
}

PackageDetails PackageInfoPlugin::details() const {
  return PackageDetails{QStringLiteral("Tonvik Pro"), QStringLiteral("tonvik_pro_client"),
                        QStringLiteral(TONVIK_RUNNER_VERSION), QStringLiteral(TONVIK_RUNNER_BUILD_NUMBER)};
}

QString StandardPathsPlugin::documentsDirectory() const {
  // $XDG_DATA_HOME/tonvik: the application name is "tonvik" with no organisation.
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  // Repeating this on each call is harmless, as mkpath succeeds when the folder already exists.
  QDir().mkpath(dir);
  return dir;
}

QString StandardPathsPlugin::temporaryDirectory() const { return QDir::tempPath(); }

DeviceContext ErrorReportingPlugin::deviceContext() const {
  return DeviceContext{QSysInfo::productType(), QSysInfo::productVersion(), QSysInfo::kernelVersion(),
                       QSysInfo::currentCpuArchitecture()};
}

// With no handler set the report ends here; RunnerApplication has already printed the message to
// stderr.
void ErrorReportingPlugin::reportUncaught(const QString& type, const QString& what) const {
  if (handler_) handler_(type, what);
}

std::optional<QString> PreferencesPlugin::getString(const QString& key) const {
  QSettings s = preferencesSettings();
  // Tells a missing key from a stored empty string, which toString() alone would not.
  if (!s.contains(key)) return std::nullopt;
  return s.value(key).toString();
}

// The local settings object writes its pending change when it is destroyed on return, so no
// explicit sync is needed.
void PreferencesPlugin::setString(const QString& key, const QString& value) {
  QSettings s = preferencesSettings();
  s.setValue(key, value);
}

void PreferencesPlugin::remove(const QString& key) {
  QSettings s = preferencesSettings();
  s.remove(key);
}

// True means the desktop accepted the request, not that the target has opened.
bool UrlLauncherPlugin::launch(const QUrl& url) { return QDesktopServices::openUrl(url); }

}  // namespace runner
