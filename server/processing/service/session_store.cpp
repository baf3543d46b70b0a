/*
 * Keeps sessions, their jobs, stems and rendered files, deleted accounts and detector weights in
 * one SQLite database. Changes go through a single write connection under its mutex, while most
 * lookups go through read(), which spreads them over several read-only connections. open() must
 * prepare the tables before those connections exist. A job's row moves from queued through
 * processing to complete or error, and recoverUnfinishedJobs sorts out the rows that an ended
 * process left halfway. Deleting a session removes its rows only, not its audio files.
 */
#include "service/session_store.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

namespace tonvik::processing {

namespace {

// Wall-clock time, so stored values keep their meaning across restarts. It has whole seconds and
// can be set back, and the queries below that need an order sort by rowid instead.
long long nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using server::SqlValue;
using server::Statement;

// On 64-bit Linux std::int64_t is long, a different type from long long, so the cast names the
// exact type put into SqlValue.
SqlValue integer(long long value) { return SqlValue{static_cast<std::int64_t>(value)}; }

// IF NOT EXISTS lets this run at every open, but it also means that a new column here would not
// reach an existing table; such a column needs a step in open(), as attempts has. deleted_users
// does not refer to sessions, so a mark outlives the account's sessions.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS sessions (
  task_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  upload_type TEXT NOT NULL,
  stem_target TEXT NOT NULL,
  profile TEXT NOT NULL,
  instruments_json TEXT NOT NULL,
  original_name TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS jobs (
  job_id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES sessions(task_id),
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  status TEXT NOT NULL,
  progress INTEGER NOT NULL,
  message TEXT NOT NULL,
  result_json TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS jobs_by_task ON jobs(task_id, created_at);
CREATE TABLE IF NOT EXISTS stems (
  task_id TEXT NOT NULL REFERENCES sessions(task_id),
  stem TEXT NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY (task_id, stem)
);
CREATE TABLE IF NOT EXISTS rendered_files (
  file_id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES sessions(task_id),
  format TEXT NOT NULL,
  path TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS deleted_users (
  user_id TEXT PRIMARY KEY,
  deleted_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS detector_weights (
  name TEXT PRIMARY KEY,
  weight REAL NOT NULL,
  default_weight REAL NOT NULL
);
)SQL";

// Reads by position, so the order here must match kJobColumns. A query that adds columns after
// those seven finds them from index 7 on.
JobRecord readJob(const Statement& s) {
  JobRecord j;
  j.jobId = s.columnText(0);
  j.taskId = s.columnText(1);
  j.kind = s.columnText(2);
  j.target = s.columnText(3);
  j.status = s.columnText(4);
  j.progress = static_cast<int>(s.columnInt(5));
  j.message = s.columnText(6);
  return j;
}

// The result is left out: it can be large, and only a complete job's status document needs it, once.
constexpr const char* kJobColumns = "job_id, task_id, kind, target, status, progress, message";

// Enough for the HTTP workers' reads to rarely wait for each other; each holds a page cache of its own.
constexpr int kReadConnections = 4;

}  // namespace

server::Result<std::unique_ptr<SessionStore>> SessionStore::open(const std::string& databasePath) {
  auto db = server::Database::open(databasePath);
  if (!db) return db.error();
  // Has to come before the readers are opened: a read-only connection can create neither the file
  // nor its tables.
  if (auto created = (*db)->execute(kSchema); !created) return created.error();
  // Databases written before jobs counted their starts gain the column; every existing job has 0.
  bool countsStarts = false;
  {
    // The inner block ends this statement before ALTER TABLE runs, since SQLite can refuse a
    // schema change while a read is still open on the connection.
    Statement columns = (*db)->prepare("SELECT 1 FROM pragma_table_info('jobs') WHERE name = 'attempts'");
    countsStarts = columns.step() == server::StepResult::Row;
  }
  if (!countsStarts) {
    if (auto added = (*db)->execute("ALTER TABLE jobs ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0"); !added)
      return added.error();
  }
  std::unique_ptr<SessionStore> store(new SessionStore());
  store->db_ = std::move(db).value();
  // One failed reader fails the whole open, so a store that is handed out has all its readers and
  // read() never divides by zero.
  for (int i = 0; i < kReadConnections; ++i) {
    auto reader = server::Database::open(databasePath, server::Database::Access::ReadOnly);
    if (!reader) return reader.error();
    store->readers_.push_back(std::move(reader).value());
  }
  return store;
}

// Runs `query` on a free read connection, or waits for one in turn.
template <class Query>
auto SessionStore::read(Query&& query) {
  // The first pass takes whichever reader is free without waiting. Only when all are busy does the
  // call queue on one. The return type is deduced from this body, so the template must stand above
  // the methods that use it.
  for (auto& reader : readers_) {
    std::unique_lock lock(reader->mutex(), std::try_to_lock);
    if (lock.owns_lock()) return query(*reader);
  }
  // The counter spreads waiting callers: with four readers, successive values 0 to 5 pick 0, 1, 2,
  // 3, 0, 1. Relaxed order is enough because the mutex, not the counter, protects the connection.
  auto& reader = *readers_[nextReader_.fetch_add(1, std::memory_order_relaxed) % readers_.size()];
  std::lock_guard lock(reader.mutex());
  return query(reader);
}

SessionStore::~SessionStore() = default;

server::Status SessionStore::createSession(const SessionRecord& s) {
  std::lock_guard lock(db_->mutex());
  // The check for a deleted account and the insert are one statement, so a deletion mark cannot
  // slip in between them. An empty user id skips the check, as it stands for no account.
  Statement st = db_->prepare(
      "INSERT INTO sessions (task_id, user_id, upload_type, stem_target, profile, instruments_json, "
      "original_name, created_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8 "
      "WHERE ?2 = '' OR NOT EXISTS (SELECT 1 FROM deleted_users WHERE user_id = ?2)");
  // A creation time of 0 means "not given" and is replaced by the present time.
  auto inserted = st.bind(1, s.taskId)
                      .bind(2, s.userId)
                      .bind(3, s.uploadType)
                      .bind(4, s.stemTarget)
                      .bind(5, s.profile)
                      .bind(6, s.instrumentsJson)
                      .bind(7, s.originalName)
                      .bind(8, integer(s.createdAtSec ? s.createdAtSec : nowSec()))
                      .run();
  if (!inserted) return inserted;
  // No error but no row either means the WHERE clause held the insert back. A task id already in
  // use fails as an error just above. The count belongs to the connection's last change, so it
  // must be read under the same lock.
  if (db_->changes() == 0) return server::Error{401, "user_deleted", "This account has been deleted."};
  return server::Done{};
}

// Only sets the mark. To clear an account, mark it before listing its sessions: createSession then
// refuses new ones, and the list cannot grow behind the caller. Marking twice keeps the first
// deletion time.
server::Status SessionStore::markUserDeleted(const std::string& userId) {
  std::lock_guard lock(db_->mutex());
  Statement st = db_->prepare("INSERT OR IGNORE INTO deleted_users (user_id, deleted_at) VALUES (?1, ?2)");
  return st.bind(1, userId).bind(2, integer(nowSec())).run();
}

// Lets createSession accept the account again; sessions already deleted do not come back.
server::Status SessionStore::unmarkUserDeleted(const std::string& userId) {
  std::lock_guard lock(db_->mutex());
  Statement st = db_->prepare("DELETE FROM deleted_users WHERE user_id = ?1");
  return st.bind(1, userId).run();
}

bool SessionStore::isUserDeleted(const std::string& userId) {
  // Sessions without an account carry an empty id, which can never count as deleted; createSession
  // follows the same rule.
  if (userId.empty()) return false;
  return read([&](server::Database& db) {
    Statement st = db.prepare("SELECT 1 FROM deleted_users WHERE user_id = ?1");
    st.bind(1, userId);
    return st.step() == server::StepResult::Row;
  });
}

std::optional<SessionRecord> SessionStore::session(const std::string& taskId) {
  return read([&](server::Database& db) -> std::optional<SessionRecord> {
    Statement st = db.prepare(
        "SELECT task_id, user_id, upload_type, stem_target, profile, instruments_json, original_name, created_at "
        "FROM sessions WHERE task_id = ?1");
    st.bind(1, taskId);
    if (st.step() != server::StepResult::Row) return std::nullopt;
    // Filled by position, so the SELECT list must keep the order of the record's fields.
    return SessionRecord{st.columnText(0), st.columnText(1), st.columnText(2), st.columnText(3),
                         st.columnText(4), st.columnText(5), st.columnText(6), st.columnInt(7)};
  });
}

std::vector<std::string> SessionStore::sessionsOfUser(const std::string& userId) {
  std::vector<std::string> tasks;
  // Without this, an empty id would match every session that has no account, as if they all
  // belonged to one user.
  if (userId.empty()) return tasks;
  // Uses the write connection and the lock that createSession takes, so an insert in progress is
  // waited for and then listed.
  std::lock_guard lock(db_->mutex());
  Statement st = db_->prepare("SELECT task_id FROM sessions WHERE user_id = ?1 ORDER BY rowid");
  st.bind(1, userId);
  while (st.step() == server::StepResult::Row) tasks.push_back(st.columnText(0));
  return tasks;
}

std::vector<std::string> SessionStore::jobsOfSession(const std::string& taskId) {
  std::lock_guard lock(db_->mutex());
  Statement st = db_->prepare("SELECT job_id FROM jobs WHERE task_id = ?1");
  st.bind(1, taskId);
  std::vector<std::string> jobs;
  while (st.step() == server::StepResult::Row) jobs.push_back(st.columnText(0));
  return jobs;
}

// All four deletes stand or fall together: a failure returns before commit(). The tables that
// refer to sessions are emptied first, so no row points to a session already gone. An unknown task
// id deletes nothing and is no error.
server::Status SessionStore::deleteSession(const std::string& taskId) {
  std::lock_guard lock(db_->mutex());
  server::Transaction transaction(*db_);
  for (const char* sql : {"DELETE FROM rendered_files WHERE task_id = ?1", "DELETE FROM stems WHERE task_id = ?1",
                          "DELETE FROM jobs WHERE task_id = ?1", "DELETE FROM sessions WHERE task_id = ?1"}) {
    Statement st = db_->prepare(sql);
    if (auto done = st.bind(1, taskId).run(); !done) return done;
  }
  return transaction.commit();
}

server::Status SessionStore::createJob(const JobRecord& j) {
  std::lock_guard lock(db_->mutex());
  // ?9 fills both time columns, so a new job has equal created_at and updated_at. attempts is left
  // to its default of 0.
  Statement st = db_->prepare(
      "INSERT INTO jobs (job_id, task_id, kind, target, status, progress, message, result_json, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)");
  return st.bind(1, j.jobId)
      .bind(2, j.taskId)
      .bind(3, j.kind)
      .bind(4, j.target)
      .bind(5, j.status)
      .bind(6, integer(j.progress))
      .bind(7, j.message)
      .bind(8, std::string())
      .bind(9, integer(nowSec()))
      .run();
}

std::optional<JobRecord> SessionStore::job(const std::string& jobId) {
  return read([&](server::Database& db) -> std::optional<JobRecord> {
    Statement st = db.prepare(std::string("SELECT ") + kJobColumns + " FROM jobs WHERE job_id = ?1");
    st.bind(1, jobId);
    if (st.step() != server::StepResult::Row) return std::nullopt;
    return readJob(st);
  });
}

std::optional<JobRecord> SessionStore::sessionResultJob(const std::string& taskId, const std::string& resultKind) {
  return read([&](server::Database& db) -> std::optional<JobRecord> {
    // Jobs of the wanted kind sort first, oldest at the top; if there is none, the newest other
    // job wins. With rows 1 of kind A and 2 and 3 of kind B, asking for B gives row 2. Asking for
    // C compares -1, -2 and -3, and gives row 3.
    Statement st = db.prepare(std::string("SELECT ") + kJobColumns +
                              " FROM jobs WHERE task_id = ?1"
                              " ORDER BY kind = ?2 DESC, CASE WHEN kind = ?2 THEN rowid ELSE -rowid END LIMIT 1");
    st.bind(1, taskId).bind(2, resultKind);
    if (st.step() != server::StepResult::Row) return std::nullopt;
    return readJob(st);
  });
}

std::optional<std::string> SessionStore::jobResult(const std::string& jobId) {
  return read([&](server::Database& db) -> std::optional<std::string> {
    // An unfinished or failed job gives nullopt, the same as an unknown id, so callers need job()
    // to tell these apart.
    Statement st = db.prepare("SELECT result_json FROM jobs WHERE job_id = ?1 AND status = 'complete'");
    st.bind(1, jobId);
    if (st.step() != server::StepResult::Row) return std::nullopt;
    return st.columnText(0);
  });
}

// Does not look at the present status, so it must not follow completeJob or failJob: it would
// overwrite the final state.
server::Status SessionStore::updateProgress(const std::string& jobId, const std::string& status, int progress,
                                            const std::string& message) {
  std::lock_guard lock(db_->mutex());
  Statement st =
      db_->prepare("UPDATE jobs SET status = ?2, progress = ?3, message = ?4, updated_at = ?5 WHERE job_id = ?1");
  return st.bind(1, jobId).bind(2, status).bind(3, integer(progress)).bind(4, message).bind(5, integer(nowSec())).run();
}

server::Status SessionStore::completeJob(const std::string& jobId, const std::string& message,
                                         const std::string& resultJson) {
  std::lock_guard lock(db_->mutex());
  // Status and result change in one statement, so no reader can see a complete job whose result is
  // not there yet.
  Statement st = db_->prepare(
      "UPDATE jobs SET status = 'complete', progress = 100, message = ?2, result_json = ?3, updated_at = ?4 "
      "WHERE job_id = ?1");
  return st.bind(1, jobId).bind(2, message).bind(3, resultJson).bind(4, integer(nowSec())).run();
}

server::Status SessionStore::failJob(const std::string& jobId, const std::string& message) {
  std::lock_guard lock(db_->mutex());
  // Progress is left alone and shows how far the job came before it failed.
  Statement st = db_->prepare("UPDATE jobs SET status = 'error', message = ?2, updated_at = ?3 WHERE job_id = ?1");
  return st.bind(1, jobId).bind(2, message).bind(3, integer(nowSec())).run();
}

// The addition happens inside SQL, so no earlier value has to be read first. recoverUnfinishedJobs
// uses the count to tell a first interruption from a repeated one.
server::Status SessionStore::countStart(const std::string& jobId) {
  std::lock_guard lock(db_->mutex());
  Statement st = db_->prepare("UPDATE jobs SET attempts = attempts + 1 WHERE job_id = ?1");
  return st.bind(1, jobId).run();
}

std::vector<JobRecord> SessionStore::recoverUnfinishedJobs(const std::vector<std::string>& retryKinds,
                                                           const std::string& retryMessage,
                                                           const std::string& failMessage) {
  // A job cut off in its first run is retried; one cut off again is taken to be what kills the service.
  constexpr std::int64_t kMaxStarts = 1;
  // Every row marked processing is taken for one cut off, so this must run before any job is
  // started; a job really running would be queued a second time.
  std::lock_guard lock(db_->mutex());
  server::Transaction transaction(*db_);
  std::vector<JobRecord> unfinished;
  std::vector<std::int64_t> starts;
  {
    // The block closes the SELECT before the updates below change the rows it reads. Row order
    // keeps the requeued jobs in the order they were created.
    Statement st = db_->prepare(std::string("SELECT ") + kJobColumns +
                                ", attempts FROM jobs WHERE status IN ('queued', 'processing') ORDER BY rowid");
    while (st.step() == server::StepResult::Row) {
      unfinished.push_back(readJob(st));
      // Index 7 is attempts, right after the seven job columns. Both vectors grow together, so
      // starts[i] belongs to unfinished[i].
      starts.push_back(st.columnInt(7));
    }
  }
  std::vector<JobRecord> requeued;
  for (std::size_t i = 0; i < unfinished.size(); ++i) {
    JobRecord& job = unfinished[i];
    const bool retryable = std::find(retryKinds.begin(), retryKinds.end(), job.kind) != retryKinds.end();
    // A job that was running may have been recorded as such before its start was counted.
    const std::int64_t started =
        job.status == job_status::kProcessing ? std::max<std::int64_t>(starts[i], 1) : starts[i];
    // For a retryable kind, a processing job with 0 or 1 counted starts goes back into the queue.
    // Run and cut off again it has 2, which is over the limit, and it becomes an error. A job of
    // any other kind fails even if it was still queued.
    if (retryable && started <= kMaxStarts) {
      // A job still queued needs no write and keeps its message; it is only handed back to the
      // caller.
      if (job.status == job_status::kProcessing) {
        Statement st =
            db_->prepare("UPDATE jobs SET status = 'queued', message = ?2, updated_at = ?3 WHERE job_id = ?1");
        if (!st.bind(1, job.jobId).bind(2, retryMessage).bind(3, integer(nowSec())).run()) return {};
        // The returned record has to show the same status and message as the row just written.
        job.status = job_status::kQueued;
        job.message = retryMessage;
      }
      requeued.push_back(job);
    } else {
      Statement st = db_->prepare("UPDATE jobs SET status = 'error', message = ?2, updated_at = ?3 WHERE job_id = ?1");
      if (!st.bind(1, job.jobId).bind(2, failMessage).bind(3, integer(nowSec())).run()) return {};
    }
  }
  // Jobs are handed back only once the new states are stored. An empty list can mean a database
  // failure as well as nothing to retry.
  if (!transaction.commit()) return {};
  return requeued;
}

server::Status SessionStore::recordStem(const std::string& taskId, const std::string& stemKey,
                                        const std::string& relativePath) {
  std::lock_guard lock(db_->mutex());
  // Recording a key again replaces its path. SQLite does this by deleting and inserting, so the
  // stem can move to the end of the order stemsOf gives.
  Statement st = db_->prepare("INSERT OR REPLACE INTO stems (task_id, stem, path) VALUES (?1, ?2, ?3)");
  return st.bind(1, taskId).bind(2, stemKey).bind(3, relativePath).run();
}

std::optional<std::string> SessionStore::stemPath(const std::string& taskId, const std::string& stemKey) {
  return read([&](server::Database& db) -> std::optional<std::string> {
    Statement st = db.prepare("SELECT path FROM stems WHERE task_id = ?1 AND stem = ?2");
    st.bind(1, taskId).bind(2, stemKey);
    if (st.step() != server::StepResult::Row) return std::nullopt;
    return st.columnText(0);
  });
}

std::vector<std::string> SessionStore::stemsOf(const std::string& taskId) {
  return read([&](server::Database& db) {
    // Sorted by when each stem was recorded; runRender mixes in this order when the request brings
    // no parts.
    Statement st = db.prepare("SELECT stem FROM stems WHERE task_id = ?1 ORDER BY rowid");
    st.bind(1, taskId);
    std::vector<std::string> stems;
    while (st.step() == server::StepResult::Row) stems.push_back(st.columnText(0));
    return stems;
  });
}

server::Status SessionStore::recordRenderedFile(const RenderedFile& file) {
  std::lock_guard lock(db_->mutex());
  Statement st =
      db_->prepare("INSERT OR REPLACE INTO rendered_files (file_id, task_id, format, path) VALUES (?1, ?2, ?3, ?4)");
  return st.bind(1, file.fileId).bind(2, file.taskId).bind(3, file.format).bind(4, file.relativePath).run();
}

std::optional<RenderedFile> SessionStore::renderedFile(const std::string& fileId) {
  return read([&](server::Database& db) -> std::optional<RenderedFile> {
    Statement st = db.prepare("SELECT file_id, task_id, format, path FROM rendered_files WHERE file_id = ?1");
    st.bind(1, fileId);
    if (st.step() != server::StepResult::Row) return std::nullopt;
    return RenderedFile{st.columnText(0), st.columnText(1), st.columnText(2), st.columnText(3)};
  });
}

server::Status SessionStore::seedDetectorWeights(const std::map<std::string, double>& defaults) {
  std::lock_guard lock(db_->mutex());
  for (const auto& [name, weight] : defaults) {
    // A known name gets the new default but keeps its current weight: stored as 0.8 with default
    // 0.5 and seeded with 0.6, it becomes 0.8 with default 0.6. Names missing from `defaults` stay
    // in the table.
    Statement st = db_->prepare(
        "INSERT INTO detector_weights (name, weight, default_weight) VALUES (?1, ?2, ?2) "
        "ON CONFLICT(name) DO UPDATE SET default_weight = excluded.default_weight");
    if (auto done = st.bind(1, name).bind(2, weight).run(); !done) return done;
  }
  return server::Done{};
}

std::map<std::string, double> SessionStore::detectorWeights() {
  return read([&](server::Database& db) {
    Statement st = db.prepare("SELECT name, weight FROM detector_weights");
    std::map<std::string, double> weights;
    while (st.step() == server::StepResult::Row) weights[st.columnText(0)] = st.columnJson(1).get<double>();
    return weights;
  });
}

server::Status SessionStore::setDetectorWeight(const std::string& name, double weight) {
  std::lock_guard lock(db_->mutex());
  // An update only, so a name that was never seeded is not added, and default_weight stays as it
  // was.
  Statement st = db_->prepare("UPDATE detector_weights SET weight = ?2 WHERE name = ?1");
  return st.bind(1, name).bind(2, weight).run();
}

}  // namespace tonvik::processing
