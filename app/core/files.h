#pragma once
// Writing files that other flows read later: all or nothing.
#include <QByteArray>
#include <QString>
#include <functional>

#include "core/result.h"

class QIODevice;

namespace tonvik {

// Writes to a temporary file beside `path` and renames it into place, so a
// failed or interrupted write leaves the previous file (or none), never a
// truncated one. The error names the path and the reason.
Result<void> writeFileAtomically(const QString& path, const QByteArray& bytes);

// The same for content too large to hold at once: `produce` writes to the
// (seekable) device in as many pieces as it needs. The file takes the place
// of the old one only when `produce` succeeds and the data reached the disk;
// an error of `produce` is answered as it is.
using FileProducer = std::function<Result<void>(QIODevice& device)>;
Result<void> writeFileAtomically(const QString& path, const FileProducer& produce);

}  // namespace tonvik
