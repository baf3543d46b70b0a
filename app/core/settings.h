#pragma once
// Deployment settings: fixed at build time, overridable for a deployment or a
// test by a settings file. The user never edits them in the application.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace tonvik {

struct DeploymentSettings {
  QString serviceBaseUrl;     // processing service, no trailing "/"
  QString backendUrl;         // hosted backend project URL
  QString backendAnonKey;     // public anonymous key of the backend project
  QString errorReportingDsn;  // empty: error reporting disabled
  QString adminEmail;         // the one account the administrator dashboard opens for; empty: nobody
  QString adminDataHint;      // the dashboard's line on adding training audio to the service's volume
  QString registrationUrl;
  QString documentsDir;  // empty: the platform's application data folder
  QString sourceFile;    // the settings file that was read, if any

  // Compiled-in defaults only.
  static DeploymentSettings defaults();

  // Defaults, then the file named by "--config FILE" / "--config=FILE" on the
  // command line, else by TONVIK_CONFIG. A named file that cannot be read is
  // reported through `error` and the defaults stay.
  static DeploymentSettings load(const QStringList& arguments, const QProcessEnvironment& env,
                                 QString* error = nullptr);

  // Applies the keys present in an INI-style file on top of this record.
  bool overrideFrom(const QString& path, QString* error = nullptr);
};

// Process-wide settings, set once by the entry point (tests set their own).
const DeploymentSettings& settings();
void setSettings(const DeploymentSettings& s);

}  // namespace tonvik
