#pragma once
// The training database of the AI-vocal detector (SQLite, its own file): the
// features of every reference take ingested from the dataset folder, and the
// optimisation trials with the best weights found. It is kept apart from the
// sessions' database so that a copy of it (the backup) carries no user data.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tonvik/server/sqlite.h"

namespace tonvik::processing {

struct TrainingTrack {
  std::string label;         // "ai" or "human"
  std::string relativePath;  // within the dataset folder, e.g. "ai/take.wav"
  std::string contentSha256;
  std::map<std::string, double> features;
  long long noteCount = 0;
  double durationSec = 0.0;
};

struct TrainingSummary {
  long long aiTracks = 0;
  long long humanTracks = 0;
  long long trials = 0;
  std::optional<double> bestF1;
  std::optional<std::map<std::string, double>> bestWeights;
};

class TrainingStore {
 public:
  static server::Result<std::unique_ptr<TrainingStore>> open(const std::string& databasePath);
  TrainingStore(const TrainingStore&) = delete;
  TrainingStore& operator=(const TrainingStore&) = delete;

  bool hasContent(const std::string& contentSha256);
  // One row per path: a file whose content changed replaces its row.
  server::Status putTrack(const TrainingTrack& track);
  std::vector<TrainingTrack> tracks();

  server::Status recordTrial(long long trialIndex, const std::map<std::string, double>& weights,
                             double crossValidatedF1, bool accepted);
  server::Status recordBest(double f1, const std::map<std::string, double>& weights);
  TrainingSummary summary();

  server::Status backupTo(const std::string& path);

 private:
  explicit TrainingStore(std::unique_ptr<server::Database> db) : db_(std::move(db)) {}
  std::unique_ptr<server::Database> db_;
};

}  // namespace tonvik::processing
