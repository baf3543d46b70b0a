/*
 * Both overloads end in one QSaveFile: the byte-array form wraps its bytes in a producer, and the
 * producer form opens, fills and commits the file, returning at the first step that fails.
 */
#include "core/files.h"

#include <QSaveFile>

namespace tonvik {

Result<void> writeFileAtomically(const QString& path, const QByteArray& bytes) {
  return writeFileAtomically(path, [&bytes](QIODevice& device) -> Result<void> {
    // write() can return -1 or a short count, so it is compared with the full size.
    if (device.write(bytes) != bytes.size()) return Error{device.errorString()};
    return {};
  });
}

Result<void> writeFileAtomically(const QString& path, const FileProducer& produce) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly))
    return Error{QStringLiteral("Could not write %1: %2").arg(path, file.errorString())};
  if (auto produced = produce(file); !produced.ok()) {
    file.cancelWriting();
    return Error{QStringLiteral("Could not write %1: %2").arg(path, produced.error())};
  }
  // commit() flushes, syncs and renames; a full disk shows up here at the latest.
  if (!file.commit()) return Error{QStringLiteral("Could not write %1: %2").arg(path, file.errorString())};
  return {};
}

}  // namespace tonvik
