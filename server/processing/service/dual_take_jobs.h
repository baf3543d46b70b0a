#pragma once
// The comparison of two takes: an asynchronous job whose request (the two
// uploads and take B's notes) waits in the session's request folder.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "service/analysis_job.h"
#include "service/job_runner.h"
#include "service/session_store.h"

namespace tonvik::processing {

namespace job_kind {
inline constexpr const char* kDualTakeCompare = "DUAL_TAKE_COMPARE";
}  // namespace job_kind

// File names inside the request folder of a comparison.
struct DualTakeRequest {
  static constexpr const char* kFileName = "request.json";  // {"notes_b": [...]}
  static constexpr const char* kTakeA = "take_a";
  static constexpr const char* kTakeB = "take_b";
};

class DualTakeJobs : public JobFamily {
 public:
  using JobFamily::JobFamily;
  void registerWith(JobRunner& runner);
  server::Result<nlohmann::json> runCompare(JobContext& context);
};

// The answer of the comparison's status query: {"status":"processing","progress","stage"} while it runs,
// the stored result (status "success") when complete, {"status":"error","message"} when it failed.
std::string dualTakeStatus(const JobRecord& job, const std::optional<std::string>& result);

}  // namespace tonvik::processing
