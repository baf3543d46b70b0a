#pragma once
// Where the login session and the recovery verifier are kept between runs.
// Both are secrets: the OS keychain holds them, or, on a machine without a
// keychain service, a file only the user can read. Never the preferences
// store, never a log line.
#include <QMap>
#include <QString>
#include <QCoroTask>
#include <memory>
#include <optional>

namespace tonvik {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  virtual QCoro::Task<bool> write(QString key, QString value) = 0;
  virtual QCoro::Task<void> remove(QString key) = 0;
};

// For tests and for processes that must not persist anything.
class MemorySecretStore final : public SecretStore {
 public:
  QMap<QString, QString> values;
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<bool> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;
};

// One JSON object of key → value in a file of mode 0600, replaced atomically
// on every write.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(QString path);
  const QString& path() const { return path_; }
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<bool> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

 private:
  QMap<QString, QString> load() const;
  bool save(const QMap<QString, QString>& values) const;
  QString path_;
};

// The OS keychain through QtKeychain. When the platform has no keychain
// service the store switches for good to `fallback` and says so once.
class KeychainSecretStore final : public SecretStore {
 public:
  KeychainSecretStore(QString service, std::unique_ptr<SecretStore> fallback);
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<bool> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;
  bool usingFallback() const { return useFallback_; }

 private:
  void switchToFallback(const QString& reason);
  QString service_;
  std::unique_ptr<SecretStore> fallback_;
  bool useFallback_ = false;
};

// The store the application uses: keychain first, "{documents}/.session" when
// there is none.
std::unique_ptr<SecretStore> makeDefaultSecretStore();

}  // namespace tonvik
