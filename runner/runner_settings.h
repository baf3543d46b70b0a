#pragma once
// The runner's own settings file (window geometry) and the App's preferences
// file live side by side under the user's configuration folder.
#include <QSettings>

inline QSettings runnerSettings() {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("tonvik"), QStringLiteral("runner"));
}

inline QSettings preferencesSettings() {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("tonvik"), QStringLiteral("preferences"));
}
