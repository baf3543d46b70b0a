#pragma once
// Writing files that other flows read later: all or nothing.
#include <QByteArray>
#include <QString>

#include "core/result.h"

namespace tonvik {

// Writes to a temporary file beside `path` and renames it into place, so a
// failed or interrupted write leaves the previous file (or none), never a
// truncated one. The error names the path and the reason.
Result<void> writeFileAtomically(const QString& path, const QByteArray& bytes);

}  // namespace tonvik
