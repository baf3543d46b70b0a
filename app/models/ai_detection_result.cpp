/*
 * Checks an inspection report and keeps its events list; the other sections are tested for shape
 * but not stored.
 */
#include "models/ai_detection_result.h"

namespace tonvik {

Result<AiDetectionResult> AiDetectionResult::fromJson(const Json& report) {
  if (!report.is_object()) return Error{QStringLiteral("report is not an object")};
  // A missing key passes, but one present as null fails, because null is not an object.
  for (const char* key : {"file_info", "summary"}) {
    auto it = report.find(key);
    if (it != report.end() && !it->is_object())
      return Error{QStringLiteral("\"%1\" is not an object").arg(QLatin1String(key))};
  }
  if (auto it = report.find("waveform"); it != report.end()) {
    if (!it->is_array()) return Error{QStringLiteral("\"waveform\" is not a list")};
    for (const auto& v : *it)
      if (!v.is_number()) return Error{QStringLiteral("\"waveform\" holds a value that is not a number")};
  }
  AiDetectionResult r;
  // Unlike the sections above, an "events" value that is missing or not a list is no error; the
  // result keeps its empty array.
  if (auto it = report.find("events"); it != report.end() && it->is_array()) r.events = *it;
  return r;
}

}  // namespace tonvik
