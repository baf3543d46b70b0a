#pragma once
// Thin RAII layer over SQLite, the storage of both servers. Values only ever
// reach SQL through bound parameters.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "tonvik/server/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tonvik::server {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

enum class StepResult { Row, Done, Error };

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, const SqlValue& value);  // 1-based
  Statement& bindAll(const std::vector<SqlValue>& values);
  StepResult step();
  // One step of a statement that returns no rows worth reading (INSERT, UPDATE, DELETE).
  Status run();

  int columnCount() const;
  std::string columnName(int index) const;
  bool columnIsNull(int index) const;
  std::int64_t columnInt(int index) const;
  std::string columnText(int index) const;
  nlohmann::json columnJson(int index) const;  // null, number or string by the stored type

  int extendedErrorCode() const { return errorCode_; }
  const std::string& errorMessage() const { return errorMessage_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int errorCode_ = 0;
  std::string errorMessage_;
};

class Database {
 public:
  enum class Access { ReadWrite, ReadOnly };
  // WAL journal, foreign keys on, a busy timeout so concurrent writers wait instead of failing.
  // A read-only connection needs the database to exist (and be in WAL mode) already; it
  // then reads the last commit without waiting for writers on other connections.
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& path, Access access = Access::ReadWrite);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // For fixed statements only (schema, transactions); never for anything that carries a value.
  Status execute(const char* sql);
  // Statements are prepared from text this program owns; an invalid statement is a programming error.
  Statement prepare(const std::string& sql);
  std::int64_t lastInsertRowId() const;
  int changes() const;
  // A consistent copy of the whole database, written to `target` (replaced if present) by SQLite's online
  // backup in one step, so a commit on another connection lands either wholly in the copy or not at all.
  Status backupTo(const std::filesystem::path& target);

  // One connection is shared by all request threads; whoever touches it holds this lock.
  std::mutex& mutex() { return mutex_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::mutex mutex_;
};

// Rolls back unless committed; BEGIN IMMEDIATE so a writer never upgrades a read lock midway.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Status commit();

 private:
  Database& db_;
  bool open_ = false;
};

}  // namespace tonvik::server
