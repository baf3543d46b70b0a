/*
 * Keeps small secrets by key in memory, in a private JSON file or in the OS keychain, behind one
 * asynchronous interface. The keychain store runs one QtKeychain job per operation and, once the
 * service proves unavailable, passes that operation and all later ones to its fallback. The file
 * store loads the whole map, changes it and saves it again for each write. The memory and file
 * stores never suspend; only keychain jobs wait on the event loop.
 */
#include "services/secret_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <qt6keychain/keychain.h>
#include <QCoroSignal>

#include "core/json.h"
#include "core/app_context.h"

namespace tonvik {

QCoro::Task<std::optional<QString>> MemorySecretStore::read(QString key) {
  auto it = values.find(key);
  if (it == values.end()) co_return std::nullopt;
  QString value = *it;  // a copy: co_return must not move out of the map
  co_return value;
}

QCoro::Task<bool> MemorySecretStore::write(QString key, QString value) {
  values[key] = value;
  co_return true;
}

QCoro::Task<void> MemorySecretStore::remove(QString key) {
  values.remove(key);
  co_return;
}

FileSecretStore::FileSecretStore(QString path) : path_(std::move(path)) {}

// An absent file, malformed JSON and a document that is not an object all read as an empty map,
// which is how the first write works before a file exists. Values that are not strings are left
// out.
QMap<QString, QString> FileSecretStore::load() const {
  QMap<QString, QString> values;
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return values;
  const QByteArray bytes = file.readAll();
  const Json doc = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (!doc.is_object()) return values;
  for (auto it = doc.begin(); it != doc.end(); ++it)
    if (it.value().is_string()) values.insert(toQ(it.key()), toQ(it.value().get<std::string>()));
  return values;
}

// Writes a complete new file beside the old one and renames it over the target. On any failure it
// returns false with the old file still in place.
bool FileSecretStore::save(const QMap<QString, QString>& values) const {
  Json doc = Json::object();
  for (auto it = values.begin(); it != values.end(); ++it) doc[toStd(it.key())] = toStd(it.value());
  const std::string text = doc.dump();
  QDir().mkpath(QFileInfo(path_).absolutePath());
  // Created 0600 from the start so the secret is never readable by others,
  // not even for the moment between writing and renaming.
  const QByteArray tmp = QFile::encodeName(path_ + QStringLiteral(".tmp"));
  // The mode given here applies only to a newly created file; the fchmod below also narrows a
  // leftover temporary file.
  const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  // A partial write counts as a failure, since a cut-off JSON text would load as no values at all.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The sync stands first in the condition so that it runs whatever the write returned. It must
  // come before the rename, or a crash could leave the final name on unwritten data.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  // When a step above failed, the rename is not attempted and only the temporary file is dropped.
  if (!ok || ::rename(tmp.constData(), QFile::encodeName(path_).constData()) != 0) {
    ::unlink(tmp.constData());
    return false;
  }
  return true;
}

QCoro::Task<std::optional<QString>> FileSecretStore::read(QString key) {
  const auto values = load();
  auto it = values.find(key);
  if (it == values.end()) co_return std::nullopt;
  QString value = *it;
  co_return value;
}

// There is no suspension between load and save, so another coroutine on this thread cannot slip in
// a change that this save would overwrite.
QCoro::Task<bool> FileSecretStore::write(QString key, QString value) {
  auto values = load();
  values[key] = value;
  co_return save(values);
}

QCoro::Task<void> FileSecretStore::remove(QString key) {
  auto values = load();
  // An unknown key leaves the file untouched.
  if (values.remove(key) == 0) co_return;
  // Removing the last key deletes the file, so no empty object stays behind.
  if (values.isEmpty())
    QFile::remove(path_);
  else
    save(values);
}

KeychainSecretStore::KeychainSecretStore(QString service, std::unique_ptr<SecretStore> fallback)
    : service_(std::move(service)), fallback_(std::move(fallback)) {}

namespace {

// Tells a missing service from an answer the service gave. A denied access is not in this list, so
// it does not cause the switch to the file.
bool keychainUnavailable(QKeychain::Error e) {
  return e == QKeychain::NoBackendAvailable || e == QKeychain::OtherError || e == QKeychain::NotImplemented;
}

// The coroutine resumes from within the job's own finished signal, so deleting the job directly
// could destroy it while it is still emitting.
struct LaterDeleter {
  void operator()(QObject* o) const { o->deleteLater(); }
};

// Starts the job and waits for its one report; the caller owns the job.
QCoro::Task<void> runJob(QKeychain::Job& job) {
  // The callers read error() and the data after the job ends and release it themselves; a job that
  // deleted itself would be freed twice.
  job.setAutoDelete(false);
  // Keeps QtKeychain from storing in plain text by itself, so a missing service shows up as an
  // error and leads to our own fallback.
  job.setInsecureFallback(false);
  job.start();
  co_await qCoro(&job, &QKeychain::Job::finished);
}

}  // namespace

void KeychainSecretStore::switchToFallback(const QString& reason) {
  // Jobs that overlap may each find the service missing; only the first one gets to warn.
  if (useFallback_) return;
  useFallback_ = true;
  qWarning().noquote() << QStringLiteral(
                              "No keychain service available (%1); keeping the login session in a file "
                              "readable only by this user")
                              .arg(reason);
}

QCoro::Task<std::optional<QString>> KeychainSecretStore::read(QString key) {
  if (!useFallback_) {
    std::unique_ptr<QKeychain::ReadPasswordJob, LaterDeleter> job(new QKeychain::ReadPasswordJob(service_));
    job->setKey(key);
    co_await runJob(*job);
    if (job->error() == QKeychain::NoError) {
      QString value = job->textData();
      co_return value;
    }
    if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
    // Other errors, such as a denied access, look like a missing entry to the caller, and the
    // fallback is not asked.
    if (!keychainUnavailable(job->error())) co_return std::nullopt;
    switchToFallback(job->errorString());
  }
  co_return co_await fallback_->read(key);
}

QCoro::Task<bool> KeychainSecretStore::write(QString key, QString value) {
  if (!useFallback_) {
    std::unique_ptr<QKeychain::WritePasswordJob, LaterDeleter> job(new QKeychain::WritePasswordJob(service_));
    job->setKey(key);
    job->setTextData(value);
    co_await runJob(*job);
    if (job->error() == QKeychain::NoError) co_return true;
    // A refusal is returned as false, and the secret is not put in the file instead.
    if (!keychainUnavailable(job->error())) co_return false;
    switchToFallback(job->errorString());
  }
  co_return co_await fallback_->write(key, value);
}

QCoro::Task<void> KeychainSecretStore::remove(QString key) {
  if (!useFallback_) {
    std::unique_ptr<QKeychain::DeletePasswordJob, LaterDeleter> job(new QKeychain::DeletePasswordJob(service_));
    job->setKey(key);
    co_await runJob(*job);
    // NoError and EntryNotFound also leave here, so removing an absent key is not an error.
    if (!keychainUnavailable(job->error())) co_return;
    switchToFallback(job->errorString());
  }
  co_await fallback_->remove(key);
}

// Building the stores touches neither keychain nor file; the choice between them falls at the
// first operation that finds no service.
std::unique_ptr<SecretStore> makeDefaultSecretStore() {
  return std::make_unique<KeychainSecretStore>(
      QStringLiteral("Tonvik"), std::make_unique<FileSecretStore>(documentsDirectory() + QStringLiteral("/.session")));
}

}  // namespace tonvik
