#pragma once
// Where the program's file dialogs open: the folder a file was last chosen in
// (kept in the preferences, so the next run opens there too), else the user's
// documents folder; never the working folder the program happened to start
// in. Header-only so the runner's dialogs and the App's share it.
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "platform/interfaces.h"

namespace tonvik::platform {

inline constexpr const char* kLastDialogFolderKey = "last_dialog_folder";

inline QString dialogStartFolder(const Preferences* preferences) {
  if (preferences)
    if (const auto last = preferences->getString(QString::fromLatin1(kLastDialogFolderKey));
        last && QFileInfo(*last).isDir())
      return *last;
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  return QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

// Called with the file the user chose in a dialog.
inline void rememberDialogFolder(Preferences* preferences, const QString& chosenFile) {
  if (preferences && !chosenFile.isEmpty())
    preferences->setString(QString::fromLatin1(kLastDialogFolderKey), QFileInfo(chosenFile).absolutePath());
}

}  // namespace tonvik::platform
