/*
 * Keeps reference tracks, optimisation trials and the best weights in SQLite tables that are
 * created when the store is opened. Feature and weight maps are stored as JSON text and come back
 * through one tolerant parser. Every operation after opening holds the database's mutex from
 * preparing its statement to its last step, so threads sharing a store take turns on its single
 * connection. Write failures come back as a status.
 */
#include "service/training_store.h"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

namespace tonvik::processing {

namespace {

using nlohmann::json;
using server::SqlValue;
using server::Statement;

// IF NOT EXISTS lets the script run at every open without touching stored rows, but it also means
// that an edited column list does not reach a table that already exists. The CHECK on
// optimization_best limits that table to one row.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS training_tracks (
  id INTEGER PRIMARY KEY,
  label TEXT NOT NULL CHECK (label IN ('ai', 'human')),
  relative_path TEXT NOT NULL UNIQUE,
  content_sha256 TEXT NOT NULL UNIQUE,
  features_json TEXT NOT NULL,
  note_count INTEGER NOT NULL,
  duration_sec REAL NOT NULL,
  ingested_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS optimization_trials (
  trial INTEGER PRIMARY KEY,
  weights_json TEXT NOT NULL,
  cv_f1 REAL NOT NULL,
  accepted INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS optimization_best (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  f1 REAL NOT NULL,
  weights_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)SQL";

SqlValue nowSec() {
  return SqlValue{static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count())};
}

// Parsing with exceptions off turns malformed text into a discarded value, which is no object, so
// the result is an empty map. Entries that are not numbers are skipped: {"a": 0.5, "b": null}
// gives only a = 0.5. A NaN or infinite value ends up the same way, since the JSON library writes
// it as null.
std::map<std::string, double> weightsOf(const std::string& text) {
  std::map<std::string, double> weights;
  const json parsed = json::parse(text, nullptr, false);
  if (parsed.is_object())
    for (const auto& [name, value] : parsed.items())
      if (value.is_number()) weights[name] = value.get<double>();
  return weights;
}

}  // namespace

server::Result<std::unique_ptr<TrainingStore>> TrainingStore::open(const std::string& databasePath) {
  auto db = server::Database::open(databasePath);
  if (!db) return db.error();
  if (auto created = (*db)->execute(kSchema); !created) return created.error();
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TrainingStore>(new TrainingStore(std::move(db).value()));
}

bool TrainingStore::hasContent(const std::string& contentSha256) {
  std::lock_guard lock(db_->mutex());
  Statement st = db_->prepare("SELECT 1 FROM training_tracks WHERE content_sha256 = ?1");
  st.bind(1, contentSha256);
  return st.step() == server::StepResult::Row;
}

// Only a clash on relative_path becomes an update, which keeps the row's id and so its place in
// tracks(). The same content under a second path still breaks the UNIQUE rule on content_sha256
// and fails, which hasContent can tell a caller beforehand.
server::Status TrainingStore::putTrack(const TrainingTrack& track) {
  std::lock_guard lock(db_->mutex());
  Statement st = db_->prepare(
      "INSERT INTO training_tracks (label, relative_path, content_sha256, features_json, note_count, duration_sec, "
      "ingested_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(relative_path) DO UPDATE SET "
      "label = excluded.label, content_sha256 = excluded.content_sha256, features_json = excluded.features_json, "
      "note_count = excluded.note_count, duration_sec = excluded.duration_sec, ingested_at = excluded.ingested_at");
  return st.bind(1, track.label)
      .bind(2, track.relativePath)
      .bind(3, track.contentSha256)
      .bind(4, json(track.features).dump())
      .bind(5, SqlValue{static_cast<std::int64_t>(track.noteCount)})
      .bind(6, track.durationSec)
      .bind(7, nowSec())
      .run();
}

std::vector<TrainingTrack> TrainingStore::tracks() {
  std::lock_guard lock(db_->mutex());
  Statement st = db_->prepare(
      "SELECT label, relative_path, content_sha256, features_json, note_count, duration_sec FROM training_tracks "
      "ORDER BY id");
  std::vector<TrainingTrack> out;
  while (st.step() == server::StepResult::Row)
    out.push_back(TrainingTrack{st.columnText(0), st.columnText(1), st.columnText(2), weightsOf(st.columnText(3)),
                                st.columnInt(4), st.columnJson(5).get<double>()});
  return out;
}

// A plain insert: trialIndex is the primary key, so a number already recorded, even by an earlier
// run on the same file, is refused.
server::Status TrainingStore::recordTrial(long long trialIndex, const std::map<std::string, double>& weights,
                                          double crossValidatedF1, bool accepted) {
  std::lock_guard lock(db_->mutex());
  Statement st = db_->prepare(
      "INSERT INTO optimization_trials (trial, weights_json, cv_f1, accepted, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  return st.bind(1, SqlValue{static_cast<std::int64_t>(trialIndex)})
      .bind(2, json(weights).dump())
      .bind(3, crossValidatedF1)
      .bind(4, SqlValue{static_cast<std::int64_t>(accepted ? 1 : 0)})
      .bind(5, nowSec())
      .run();
}

// Overwrites the single row without comparing f1 to the stored score, so the caller must have
// decided that this result is better.
server::Status TrainingStore::recordBest(double f1, const std::map<std::string, double>& weights) {
  std::lock_guard lock(db_->mutex());
  Statement st = db_->prepare(
      "INSERT INTO optimization_best (id, f1, weights_json, updated_at) VALUES (1, ?1, ?2, ?3) ON CONFLICT(id) DO "
      "UPDATE SET f1 = excluded.f1, weights_json = excluded.weights_json, updated_at = excluded.updated_at");
  return st.bind(1, f1).bind(2, json(weights).dump()).bind(3, nowSec()).run();
}

// One lock spans the three queries, so no other call on this store can write between them.
TrainingSummary TrainingStore::summary() {
  std::lock_guard lock(db_->mutex());
  TrainingSummary out;
  Statement counts = db_->prepare("SELECT label, COUNT(*) FROM training_tracks GROUP BY label");
  while (counts.step() == server::StepResult::Row)
    (counts.columnText(0) == "ai" ? out.aiTracks : out.humanTracks) = counts.columnInt(1);
  Statement trials = db_->prepare("SELECT COUNT(*) FROM optimization_trials");
  if (trials.step() == server::StepResult::Row) out.trials = trials.columnInt(0);
  Statement best = db_->prepare("SELECT f1, weights_json FROM optimization_best WHERE id = 1");
  // Until recordBest has run there is no row, and both optionals stay empty.
  if (best.step() == server::StepResult::Row) {
    out.bestF1 = best.columnJson(0).get<double>();
    out.bestWeights = weightsOf(best.columnText(1));
  }
  return out;
}

server::Status TrainingStore::backupTo(const std::string& path) {
  std::lock_guard lock(db_->mutex());
  return db_->backupTo(path);
}

}  // namespace tonvik::processing
