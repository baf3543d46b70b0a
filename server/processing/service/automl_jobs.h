#pragma once
// The administrator's training pipeline of the AI-vocal detector: ingesting
// the reference takes of the dataset folder, optimising the detector's
// weights on them, and backing the training database up. Ingest and
// optimisation are jobs on the shared runner; the backup is quick and
// answered at once.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "service/analysis_job.h"
#include "service/job_runner.h"
#include "service/training_store.h"

namespace tonvik::processing {

namespace job_kind {
inline constexpr const char* kAutomlIngest = "AUTOML_INGEST";
// The job's target is the number of trials.
inline constexpr const char* kAutomlOptimize = "AUTOML_OPTIMIZE";
}  // namespace job_kind

// Fixed so that a search is repeatable: trial n draws the same weights on every machine.
inline constexpr std::uint64_t kTuningSeed = 0x746f6e76696bULL;

class AutomlJobs : public JobFamily {
 public:
  AutomlJobs(SessionStore& store, TrainingStore& training, std::string dataDir, dsp::DecodeLimits limits)
      : JobFamily(store, std::move(dataDir), limits), training_(training) {}
  void registerWith(JobRunner& runner);

  // The reference takes: DATA/automl/ai/ and DATA/automl/human/.
  std::string datasetDir() const { return absolute("automl"); }
  // {"ai_tracks","human_tracks","trials"} and, once a search has run, "best_f1" and "best_params".
  nlohmann::json status();
  // Ready to optimise: at least two takes of each kind, so every fold holds out one of each.
  bool canOptimize();
  // Writes a consistent copy of the training database into `backupDir`; returns the file's name.
  server::Result<std::string> backup(const std::string& backupDir);

  server::Result<nlohmann::json> runIngest(JobContext& context);
  server::Result<nlohmann::json> runOptimize(JobContext& context);

 private:
  TrainingStore& training_;
};

}  // namespace tonvik::processing
