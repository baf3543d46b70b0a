/*
 * Wraps SQLite's C handles in owning objects: a Database opens the connection and prepares
 * Statements, which bind values, step through rows and finalize themselves. Failures while running
 * come back as a Status, Result or StepResult, while SQL that cannot be prepared throws. A
 * Statement keeps the raw connection pointer for error details, so it must not be stepped after
 * its Database is gone. A Transaction that began rolls back on destruction unless commit was
 * called.
 */
#include "tonvik/server/sqlite.h"

#include <sqlite3.h>

#include <stdexcept>

namespace tonvik::server {

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), errorCode_(other.errorCode_), errorMessage_(std::move(other.errorMessage_)) {
  // The moved-from object must let go of the handle, or both destructors would finalize it.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, const SqlValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          sqlite3_bind_double(stmt_, index, v);
        } else {
          // SQLITE_TRANSIENT makes SQLite copy the text, so the value may go away before step()
          // runs.
          sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        }
      },
      value);
  return *this;
}

Statement& Statement::bindAll(const std::vector<SqlValue>& values) {
  // SQLite numbers parameters from 1, so values[0] goes to parameter 1; column indexes start at 0.
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  return *this;
}

StepResult Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return StepResult::Row;
  if (rc == SQLITE_DONE) return StepResult::Done;
  // The error belongs to the connection, not the statement, so it is saved before another call can
  // replace it.
  errorCode_ = sqlite3_extended_errcode(db_);
  errorMessage_ = sqlite3_errmsg(db_);
  return StepResult::Error;
}

Status Statement::run() {
  // Steps once and counts a returned row as success too; further rows are not fetched.
  if (step() == StepResult::Error) return Error{500, "database_error", "database: " + errorMessage_};
  return success();
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }
std::string Statement::columnName(int index) const { return sqlite3_column_name(stmt_, index); }
bool Statement::columnIsNull(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
std::int64_t Statement::columnInt(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string Statement::columnText(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return {};
  // The size is asked for after the text, since fetching the text may convert the value and change
  // its length. Using it keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

nlohmann::json Statement::columnJson(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return columnInt(index);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, index);
    // Blobs land here as well and come out as a string of their bytes.
    default: return columnText(index);
  }
}

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& path, Access access) {
  sqlite3* handle = nullptr;
  const int mode = access == Access::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, mode | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed;
    // it is null only when SQLite could not allocate one.
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : "out of memory";
    sqlite3_close(handle);
    return Error{500, "setup_failed", "cannot open database " + path.string() + ": " + message};
  }
  std::unique_ptr<Database> db(new Database(handle));
  // A locked database is retried for up to 5000 ms before a call reports busy.
  sqlite3_busy_timeout(handle, 5000);
  if (access == Access::ReadOnly) return db;
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL"}) {
    if (auto status = db->execute(pragma); !status.ok()) return status.error();
  }
  return db;
}

// The v2 close waits for statements that are not yet finalized, so a Statement destroyed later can
// still finalize its handle.
Database::~Database() { sqlite3_close_v2(db_); }

Status Database::execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The text is copied into the Error before sqlite3_free releases it.
    Error error{500, "database_error", message != nullptr ? message : "unknown database error"};
    sqlite3_free(message);
    return error;
  }
  return success();
}

Statement Database::prepare(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    throw std::logic_error("invalid SQL (" + std::string(sqlite3_errmsg(db_)) + "): " + sql);
  }
  return Statement(db_, stmt);
}

std::int64_t Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
int Database::changes() const { return sqlite3_changes(db_); }

Status Database::backupTo(const std::filesystem::path& target) {
  sqlite3* copy = nullptr;
  if (sqlite3_open_v2(target.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string message = copy != nullptr ? sqlite3_errmsg(copy) : "out of memory";
    sqlite3_close(copy);
    return Error{500, "backup_failed", "cannot create " + target.string() + ": " + message};
  }
  sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db_, "main");
  int rc = SQLITE_ERROR;
  if (backup != nullptr) {
    // -1 copies all remaining pages in a single step, so a complete copy ends with SQLITE_DONE.
    rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
  }
  // Read before the close, because the message lives in the copy's connection, where backup errors
  // are recorded.
  const std::string message = sqlite3_errmsg(copy);
  sqlite3_close(copy);
  if (rc != SQLITE_DONE) return Error{500, "backup_failed", "cannot copy the database: " + message};
  return success();
}

// IMMEDIATE takes the write lock now instead of at the first write. A failed start is only
// remembered in open_, and commit() reports it.
Transaction::Transaction(Database& db) : db_(db) { open_ = db_.execute("BEGIN IMMEDIATE").ok(); }

Transaction::~Transaction() {
  if (open_) (void)db_.execute("ROLLBACK");
}

Status Transaction::commit() {
  if (!open_) return Error{500, "database_error", "transaction was not started"};
  open_ = false;
  return db_.execute("COMMIT");
}

}  // namespace tonvik::server
