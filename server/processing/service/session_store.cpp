#include "service/session_store.h"

#include <sqlite3.h>

#include <chrono>
#include <functional>

namespace tonvik::processing {

namespace {

sqlite3* asDb(void* p) { return static_cast<sqlite3*>(p); }

long long nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class Statement {
public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  bool ok() const { return stmt_ != nullptr; }
  Statement& bind(int index, const std::string& text) {
    if (stmt_) sqlite3_bind_text(stmt_, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int index, long long value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  std::string text(int column) const {
    const unsigned char* t = sqlite3_column_text(stmt_, column);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }
  long long integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  dsp::Status run() {
    const int rc = step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return dsp::Error{std::string("database: ") + sqlite3_errmsg(db_)};
    return dsp::Done{};
  }

private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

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
)SQL";

JobRecord readJob(const Statement& s) {
  JobRecord j;
  j.jobId = s.text(0);
  j.taskId = s.text(1);
  j.kind = s.text(2);
  j.target = s.text(3);
  j.status = s.text(4);
  j.progress = static_cast<int>(s.integer(5));
  j.message = s.text(6);
  j.resultJson = s.text(7);
  return j;
}

constexpr const char* kJobColumns = "job_id, task_id, kind, target, status, progress, message, result_json";

}  // namespace

dsp::Result<std::unique_ptr<SessionStore>> SessionStore::open(const std::string& databasePath) {
  std::unique_ptr<SessionStore> store(new SessionStore());
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return dsp::Error{"cannot open database: " + message};
  }
  store->db_ = db;
  sqlite3_busy_timeout(db, 5000);
  for (const char* sql : {"PRAGMA journal_mode=WAL;", "PRAGMA foreign_keys=ON;", kSchema}) {
    auto st = store->exec(sql);
    if (!st) return dsp::Error{st.error()};
  }
  return store;
}

SessionStore::~SessionStore() { sqlite3_close(asDb(db_)); }

dsp::Status SessionStore::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(asDb(db_), sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    return dsp::Error{"database: " + message};
  }
  return dsp::Done{};
}

dsp::Status SessionStore::createSession(const SessionRecord& s) {
  std::lock_guard lock(mutex_);
  Statement st(asDb(db_),
               "INSERT INTO sessions (task_id, user_id, upload_type, stem_target, profile, instruments_json, "
               "original_name, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  return st.bind(1, s.taskId).bind(2, s.userId).bind(3, s.uploadType).bind(4, s.stemTarget).bind(5, s.profile)
      .bind(6, s.instrumentsJson).bind(7, s.originalName).bind(8, s.createdAtSec ? s.createdAtSec : nowSec()).run();
}

std::optional<SessionRecord> SessionStore::session(const std::string& taskId) {
  std::lock_guard lock(mutex_);
  Statement st(asDb(db_),
               "SELECT task_id, user_id, upload_type, stem_target, profile, instruments_json, original_name, created_at "
               "FROM sessions WHERE task_id = ?1");
  st.bind(1, taskId);
  if (st.step() != SQLITE_ROW) return std::nullopt;
  return SessionRecord{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5), st.text(6), st.integer(7)};
}

dsp::Status SessionStore::createJob(const JobRecord& j) {
  std::lock_guard lock(mutex_);
  Statement st(asDb(db_),
               "INSERT INTO jobs (job_id, task_id, kind, target, status, progress, message, result_json, created_at, "
               "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)");
  return st.bind(1, j.jobId).bind(2, j.taskId).bind(3, j.kind).bind(4, j.target).bind(5, j.status)
      .bind(6, static_cast<long long>(j.progress)).bind(7, j.message).bind(8, j.resultJson).bind(9, nowSec()).run();
}

std::optional<JobRecord> SessionStore::job(const std::string& jobId) {
  std::lock_guard lock(mutex_);
  Statement st(asDb(db_), (std::string("SELECT ") + kJobColumns + " FROM jobs WHERE job_id = ?1").c_str());
  st.bind(1, jobId);
  if (st.step() != SQLITE_ROW) return std::nullopt;
  return readJob(st);
}

std::optional<JobRecord> SessionStore::latestJobOfSession(const std::string& taskId) {
  std::lock_guard lock(mutex_);
  Statement st(asDb(db_), (std::string("SELECT ") + kJobColumns +
                           " FROM jobs WHERE task_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1").c_str());
  st.bind(1, taskId);
  if (st.step() != SQLITE_ROW) return std::nullopt;
  return readJob(st);
}

dsp::Status SessionStore::updateProgress(const std::string& jobId, const std::string& status, int progress,
                                         const std::string& message) {
  std::lock_guard lock(mutex_);
  Statement st(asDb(db_), "UPDATE jobs SET status = ?2, progress = ?3, message = ?4, updated_at = ?5 WHERE job_id = ?1");
  return st.bind(1, jobId).bind(2, status).bind(3, static_cast<long long>(progress)).bind(4, message).bind(5, nowSec()).run();
}

dsp::Status SessionStore::completeJob(const std::string& jobId, const std::string& message, const std::string& resultJson) {
  std::lock_guard lock(mutex_);
  Statement st(asDb(db_),
               "UPDATE jobs SET status = 'complete', progress = 100, message = ?2, result_json = ?3, updated_at = ?4 "
               "WHERE job_id = ?1");
  return st.bind(1, jobId).bind(2, message).bind(3, resultJson).bind(4, nowSec()).run();
}

dsp::Status SessionStore::failJob(const std::string& jobId, const std::string& message) {
  std::lock_guard lock(mutex_);
  Statement st(asDb(db_), "UPDATE jobs SET status = 'error', message = ?2, updated_at = ?3 WHERE job_id = ?1");
  return st.bind(1, jobId).bind(2, message).bind(3, nowSec()).run();
}

int SessionStore::failUnfinishedJobs(const std::string& message) {
  std::lock_guard lock(mutex_);
  Statement st(asDb(db_),
               "UPDATE jobs SET status = 'error', message = ?1, updated_at = ?2 WHERE status IN ('queued', 'processing')");
  st.bind(1, message).bind(2, nowSec());
  if (!st.run()) return 0;
  return sqlite3_changes(asDb(db_));
}

dsp::Status SessionStore::recordStem(const std::string& taskId, const std::string& stemKey, const std::string& relativePath) {
  std::lock_guard lock(mutex_);
  Statement st(asDb(db_), "INSERT OR REPLACE INTO stems (task_id, stem, path) VALUES (?1, ?2, ?3)");
  return st.bind(1, taskId).bind(2, stemKey).bind(3, relativePath).run();
}

std::optional<std::string> SessionStore::stemPath(const std::string& taskId, const std::string& stemKey) {
  std::lock_guard lock(mutex_);
  Statement st(asDb(db_), "SELECT path FROM stems WHERE task_id = ?1 AND stem = ?2");
  st.bind(1, taskId).bind(2, stemKey);
  if (st.step() != SQLITE_ROW) return std::nullopt;
  return st.text(0);
}

std::vector<std::string> SessionStore::stemsOf(const std::string& taskId) {
  std::lock_guard lock(mutex_);
  Statement st(asDb(db_), "SELECT stem FROM stems WHERE task_id = ?1 ORDER BY rowid");
  st.bind(1, taskId);
  std::vector<std::string> stems;
  while (st.step() == SQLITE_ROW) stems.push_back(st.text(0));
  return stems;
}

}  // namespace tonvik::processing
