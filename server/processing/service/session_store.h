#pragma once
// Durable record of sessions, jobs and stem files (SQLite). All SQL uses
// bound parameters; ids are validated tokens before they get here.
//
// Writes go through one connection, one statement at a time. Reads use a
// few read-only connections of their own: in WAL mode a reader sees the
// last commit without waiting for a writer, so status polls are never
// queued behind a job's result, an upload's records or a checkpoint.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tonvik/server/sqlite.h"

namespace tonvik::processing {

struct SessionRecord {
  std::string taskId;
  std::string userId;      // "sub" of a verified access token, empty when none
  std::string uploadType;  // "mix" or "stem"
  std::string stemTarget;  // stem key of a single-stem upload, "none" for a mix
  std::string profile;     // "standard" or "classical"
  std::string instrumentsJson;
  std::string originalName;
  long long createdAtSec = 0;
};

namespace job_status {
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kProcessing = "processing";
inline constexpr const char* kComplete = "complete";
inline constexpr const char* kError = "error";
}  // namespace job_status

struct JobRecord {
  std::string jobId;
  std::string taskId;
  std::string kind;    // "INITIAL_STEM_ANALYSIS", "STEM_GENERATION", ...
  std::string target;  // "mix" or a stem key
  std::string status = job_status::kQueued;
  int progress = 0;
  std::string message;
};

// A file rendered for a session (an edited stem or a master mix).
struct RenderedFile {
  std::string fileId;
  std::string taskId;
  std::string format;  // "wav", "flac", "mp3" or "opus"
  std::string relativePath;
};

class SessionStore {
 public:
  static server::Result<std::unique_ptr<SessionStore>> open(const std::string& databasePath);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Refused (status 401, code "user_deleted") when the session's user is marked deleted: the check and the
  // insert are one statement, so a session can never land after its user's deletion has begun.
  server::Status createSession(const SessionRecord& session);
  // Users whose accounts this service has deleted (or is deleting). Their access tokens stay well signed
  // until they expire, so every request that records work for a user asks here first.
  server::Status markUserDeleted(const std::string& userId);
  // A deletion that did not go through (the account is kept) gives the user back.
  server::Status unmarkUserDeleted(const std::string& userId);
  bool isUserDeleted(const std::string& userId);
  std::optional<SessionRecord> session(const std::string& taskId);
  // The sessions recorded with this user id (never those uploaded without a token).
  std::vector<std::string> sessionsOfUser(const std::string& userId);
  std::vector<std::string> jobsOfSession(const std::string& taskId);
  // The session's records (jobs, stems, rendered files, the session) in one transaction; its files are the caller's.
  server::Status deleteSession(const std::string& taskId);

  server::Status createJob(const JobRecord& job);
  std::optional<JobRecord> job(const std::string& jobId);
  // The job whose result describes the session: its first job of `resultKind` (the analysis that produced its
  // stems), whatever later jobs on the session did; a session no such job made answers with its newest job.
  std::optional<JobRecord> sessionResultJob(const std::string& taskId, const std::string& resultKind);
  // The "result" document of a complete job as stored (JSON text), nullopt for any other job.
  std::optional<std::string> jobResult(const std::string& jobId);
  server::Status updateProgress(const std::string& jobId, const std::string& status, int progress,
                                const std::string& message);
  server::Status completeJob(const std::string& jobId, const std::string& message, const std::string& resultJson);
  server::Status failJob(const std::string& jobId, const std::string& message);
  // Counts one start of the job, so that a job the service keeps dying in is not started for ever.
  server::Status countStart(const std::string& jobId);
  // Jobs a previous run of the service left unfinished, settled before any new work starts: a job of
  // `retryKinds` whose input is still on disk is queued again when it had not started, or had started only
  // once (its message becomes `retryMessage`); any other is failed with `failMessage`. Returns the jobs to
  // queue again, oldest first.
  std::vector<JobRecord> recoverUnfinishedJobs(const std::vector<std::string>& retryKinds,
                                               const std::string& retryMessage, const std::string& failMessage);

  server::Status recordStem(const std::string& taskId, const std::string& stemKey, const std::string& relativePath);
  std::optional<std::string> stemPath(const std::string& taskId, const std::string& stemKey);
  std::vector<std::string> stemsOf(const std::string& taskId);

  server::Status recordRenderedFile(const RenderedFile& file);
  std::optional<RenderedFile> renderedFile(const std::string& fileId);

  // The AI-vocal detector's named weights. Seeding adds the missing names at
  // their defaults and records every default beside the weight in use, which
  // a tuning run may have changed; setting changes the weight in use.
  server::Status seedDetectorWeights(const std::map<std::string, double>& defaults);
  std::map<std::string, double> detectorWeights();
  server::Status setDetectorWeight(const std::string& name, double weight);

 private:
  SessionStore() = default;
  template <class Query>
  auto read(Query&& query);

  std::unique_ptr<server::Database> db_;
  std::vector<std::unique_ptr<server::Database>> readers_;
  std::atomic<unsigned> nextReader_{0};
};

}  // namespace tonvik::processing
