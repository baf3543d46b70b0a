#pragma once
// What the workstation keeps of the last synthetic-vocal inspection: its events.
#include "core/json.h"
#include "core/result.h"

namespace tonvik {

struct AiDetectionResult {
  Json events = Json::array();  // event records in report order

  // Fails when "file_info" or "summary" is present but not an object, or
  // "waveform" is present but not a list of numbers.
  static Result<AiDetectionResult> fromJson(const Json& report);
};

}  // namespace tonvik
