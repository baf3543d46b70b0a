#pragma once
// The upload flows' questions as modal Qt dialogs.
#include <memory>

#include "daw/upload_dialogs.h"

namespace tonvik {

std::unique_ptr<UploadDialogs> makeQtUploadDialogs();

}  // namespace tonvik
