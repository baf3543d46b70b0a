/*
 * Holds the process-wide deployment settings, made of built-in defaults that an optional INI file
 * overrides key by key. load() only returns the combined result; it takes effect for settings()
 * once it is passed to setSettings().
 */
#include "core/settings.h"

#include <QFileInfo>
#include <QSettings>

#include "build_config.h"
#include "platform/app_entry.h"

namespace tonvik {
namespace {

// Built on first use, so settings() answers with the defaults until setSettings() is called.
DeploymentSettings& instance() {
  static DeploymentSettings s = DeploymentSettings::defaults();
  return s;
}

// Removes every slash at the end, so "host//" becomes "host".
QString stripTrailingSlash(QString url) {
  while (url.endsWith('/')) url.chop(1);
  return url;
}

}  // namespace

DeploymentSettings DeploymentSettings::defaults() {
  DeploymentSettings s;
  // QStringLiteral needs the macros to expand to string literals.
  s.serviceBaseUrl = stripTrailingSlash(QStringLiteral(TONVIK_DEFAULT_SERVICE_BASE_URL));
  s.backendUrl = stripTrailingSlash(QStringLiteral(TONVIK_DEFAULT_BACKEND_URL));
  s.backendAnonKey = QStringLiteral(TONVIK_DEFAULT_BACKEND_ANON_KEY);
  s.errorReportingDsn = QStringLiteral(TONVIK_DEFAULT_ERROR_REPORTING_DSN);
  s.adminEmail = QStringLiteral(TONVIK_DEFAULT_ADMIN_EMAIL);
  s.registrationUrl = QStringLiteral(TONVIK_DEFAULT_REGISTRATION_URL);
  s.adminDataHint = QStringLiteral(
      "Add training audio with the GPU cloud's command-line tool: put AI tracks in the service's data volume "
      "under /ai and human tracks under /human, then scan.");
  return s;
}

bool DeploymentSettings::overrideFrom(const QString& path, QString* error) {
  QFileInfo info(path);
  // Checked up front because QSettings reports no error for a missing file; it would pass as one
  // without keys.
  if (!info.isFile() || !info.isReadable()) {
    if (error) *error = QStringLiteral("settings file not readable: %1").arg(path);
    return false;
  }
  QSettings file(path, QSettings::IniFormat);
  if (file.status() != QSettings::NoError) {
    if (error) *error = QStringLiteral("settings file malformed: %1").arg(path);
    return false;
  }
  // A key missing from the file leaves its field alone, while a key present with no value empties
  // it.
  auto take = [&](const char* key, QString& field) {
    if (file.contains(QLatin1String(key))) field = file.value(QLatin1String(key)).toString().trimmed();
  };
  take("service_base_url", serviceBaseUrl);
  take("backend_url", backendUrl);
  take("backend_anon_key", backendAnonKey);
  take("error_reporting_dsn", errorReportingDsn);
  take("admin_email", adminEmail);
  take("admin_data_hint", adminDataHint);
  take("registration_url", registrationUrl);
  take("documents_dir", documentsDir);
  // Repeated here because the file may have brought trailing slashes back.
  serviceBaseUrl = stripTrailingSlash(serviceBaseUrl);
  backendUrl = stripTrailingSlash(backendUrl);
  sourceFile = info.absoluteFilePath();
  return true;
}

DeploymentSettings DeploymentSettings::load(const QStringList& arguments, const QProcessEnvironment& env,
                                            QString* error) {
  DeploymentSettings s = defaults();
  const QString path = platform::deploymentConfigPath(arguments, env);
  // A file that cannot be used is not fatal: the defaults are still returned, and only `error`, if
  // given, tells the caller.
  if (!path.isEmpty()) s.overrideFrom(path, error);
  return s;
}

const DeploymentSettings& settings() { return instance(); }
// Assigns into the same object, so references obtained from settings() earlier show the new
// values.
void setSettings(const DeploymentSettings& s) { instance() = s; }

}  // namespace tonvik
