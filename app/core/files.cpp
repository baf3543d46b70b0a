#include "core/files.h"

#include <QSaveFile>

namespace tonvik {

Result<void> writeFileAtomically(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    return Error{QStringLiteral("Could not write %1: %2").arg(path, file.errorString())};
  if (file.write(bytes) != bytes.size()) {
    const QString reason = file.errorString();
    file.cancelWriting();
    return Error{QStringLiteral("Could not write %1: %2").arg(path, reason)};
  }
  if (!file.commit()) return Error{QStringLiteral("Could not write %1: %2").arg(path, file.errorString())};
  return {};
}

}  // namespace tonvik
