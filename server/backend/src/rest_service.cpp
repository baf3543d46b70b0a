/*
 * Answers table reads, inserts and deletes for a caller by turning a RestQuery into SQLite
 * statements under per-role row rules. A read passes through checkSelect, whereClause, fetchRows
 * and project, and the writes reuse these steps to build the rows they return. checkSelect has to
 * run before project, which looks up columns and relations without testing for a miss. select,
 * insert and remove hold db_.mutex() across their statements, since the helpers take no lock.
 * Names in the SQL come from the catalogue, and caller values are bound to placeholders.
 */
#include "rest_service.hpp"

#include "crypto.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tonvik::backend {
namespace {

using nlohmann::json;

// Quotes inside the name are not doubled, so pass only names taken from the catalogue, never text
// from a request.
std::string quoted(const std::string& identifier) { return "\"" + identifier + "\""; }

ApiError unknownTable(const std::string& name) {
  return ApiError{404, "PGRST205", "Could not find the table 'public." + name + "' in the schema cache"};
}

// Refusal of a whole table. Anonymous callers get 401, since signing in might help; others get
// 403.
ApiError permissionDenied(const Caller& caller, const TableDef& table) {
  return ApiError{caller.role == Role::Anon ? 401 : 403, "42501", "permission denied for table " + table.name};
}

// Same code as permissionDenied, but for a caller who may use the table and sent or wrote a row
// that the rule does not allow.
ApiError rowPolicyViolation(const Caller& caller, const TableDef& table) {
  return ApiError{caller.role == Role::Anon ? 401 : 403, "42501",
                  "new row violates row-level security policy for table \"" + table.name + "\""};
}

ApiError unknownColumn(const TableDef& table, const std::string& column) {
  return ApiError{400, "42703", "column " + table.name + "." + column + " does not exist"};
}

ApiError invalidInput(const char* typeName, const std::string& text) {
  return ApiError{400, "22P02", std::string("invalid input syntax for type ") + typeName + ": \"" + text + "\""};
}

bool isWholeNumberColumn(ColumnType type) { return type == ColumnType::Integer || type == ColumnType::BigInt; }

// A number that is an integer but does not fit the column, as the database words it; never wrapped.
ApiError outOfRange(ColumnType type, const std::string& text) {
  return ApiError{
      400, "22003",
      "value \"" + text + "\" is out of range for type " + (type == ColumnType::Integer ? "integer" : "bigint")};
}

// A 64-bit value in the column's own range.
Result<SqlValue> wholeNumber(ColumnType type, std::int64_t value, const std::string& text) {
  if (type == ColumnType::Integer &&
      (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()))
    return outOfRange(type, text);
  return SqlValue{value};
}

// Used when exactly one row was asked for; zero rows is as much an error as two.
ApiError singleObjectError(std::size_t rowCount) {
  return ApiError{406, "PGRST116", "Cannot coerce the result to a single JSON object",
                  "The result contains " + std::to_string(rowCount) + " rows"};
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Converts filter text or a JSON string to the type of its column, so a malformed number or UUID
// is refused before any SQL runs.
Result<SqlValue> valueFromText(const ColumnDef& column, const std::string& text) {
  switch (column.type) {
    case ColumnType::Integer:
    case ColumnType::BigInt: {
      const char* typeName = column.type == ColumnType::Integer ? "integer" : "bigint";
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // On overflow from_chars still consumes all the digits, so reaching the end means the text
      // was a well-formed number that is too large. Twenty nines are out of range, while twenty
      // nines followed by "x" fall through to invalid syntax.
      if (!text.empty() && ec == std::errc::result_out_of_range && end == text.data() + text.size())
        return outOfRange(column.type, text);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return invalidInput(typeName, text);
      // The value fits 64 bits here but may still be too wide for an Integer column: 2147483648 is
      // refused there and accepted for BigInt.
      return wholeNumber(column.type, value, text);
    }
    case ColumnType::Uuid:
      if (!crypto::isUuid(text)) return invalidInput("uuid", text);
      // SQLite compares text case-sensitively by default, so UUIDs take one letter case before
      // they are stored or compared.
      return SqlValue{lowered(text)};
    case ColumnType::Text:
    case ColumnType::Timestamp: return SqlValue{text};
  }
  return SqlValue{text};
}

// Null is accepted for every column type here; whether the column allows it is left to the
// database constraint. Strings take the same path as filter text, so "5" and 5 give the same value
// in a whole-number column.
Result<SqlValue> valueFromJson(const ColumnDef& column, const json& value) {
  if (value.is_null()) return SqlValue{nullptr};
  if (value.is_string()) return valueFromText(column, value.get<std::string>());
  if (isWholeNumberColumn(column.type)) {
    // The JSON library also reports unsigned numbers as integers, so this case must come before
    // the signed one. Otherwise 9223372036854775808 would be read as a signed value and wrap.
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return outOfRange(column.type, value.dump());
      return wholeNumber(column.type, static_cast<std::int64_t>(number), value.dump());
    }
    if (value.is_number_integer()) return wholeNumber(column.type, value.get<std::int64_t>(), value.dump());
    // Integers beyond 64 bits arrive as floating point; whole ones are out of range, fractions invalid.
    if (value.is_number_float() && std::isfinite(value.get<double>()) &&
        std::trunc(value.get<double>()) == value.get<double>() && std::abs(value.get<double>()) >= 9.2e18) {
      return outOfRange(column.type, value.dump());
    }
    // Other floats end here, whole or not: both 1.5 and 3.0 are invalid syntax for a whole-number
    // column, as are booleans, arrays and objects.
    return invalidInput(column.type == ColumnType::Integer ? "integer" : "bigint", value.dump());
  }
  if (column.type == ColumnType::Uuid) return invalidInput("uuid", value.dump());
  // Text and timestamp columns take any other JSON value as its serialized text, so the number 5
  // is stored as "5" and an object as its JSON.
  return SqlValue{value.dump()};
}

// The database's wording for constraint failures; SQLite's message names only catalogue identifiers.
ApiError constraintError(const TableDef& table, const Statement& statement) {
  const std::string& message = statement.errorMessage();
  std::vector<std::string> columns;
  // SQLite lists the columns after a colon, as in "UNIQUE constraint failed: t.a, t.b". Each entry
  // loses its table prefix, leaving a and b. A foreign key failure has no such list, so columns
  // stays empty.
  if (const auto colon = message.find(": "); colon != std::string::npos) {
    std::size_t start = colon + 2;
    while (start < message.size()) {
      auto end = message.find(", ", start);
      std::string qualified = message.substr(start, end == std::string::npos ? std::string::npos : end - start);
      columns.push_back(qualified.substr(qualified.find('.') + 1));
      if (end == std::string::npos) break;
      start = end + 2;
    }
  }
  switch (statement.extendedErrorCode()) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: {
      // Builds the constraint name from the table and its columns: table t with columns a and b
      // gives "t_a_b_key".
      std::string name = table.name;
      for (const auto& c : columns) name += "_" + c;
      return ApiError{409, "23505", "duplicate key value violates unique constraint \"" + name + "_key\""};
    }
    case SQLITE_CONSTRAINT_NOTNULL:
      return ApiError{400, "23502",
                      "null value in column \"" + (columns.empty() ? std::string() : columns.front()) +
                          "\" of relation \"" + table.name + "\" violates not-null constraint"};
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return ApiError{409, "23503", "insert or update on table \"" + table.name + "\" violates foreign key constraint"};
    default: return ApiError{500, "XX000", "database error"};
  }
}

// The in-memory twin of the rule part of whereClause, for a row that is not in the table yet.
// Change both together, or a caller could insert rows under a different rule than the SQL applies.
bool rowPassesCheck(RowRule rule, const Caller& caller, const SqlValue& userId) {
  const bool isNull = std::holds_alternative<std::nullptr_t>(userId);
  // A user id counts as the caller's own only for the authenticated role, whatever caller.userId
  // holds for other roles.
  const bool isOwn = caller.role == Role::Authenticated && std::holds_alternative<std::string>(userId) &&
                     std::get<std::string>(userId) == caller.userId;
  switch (rule) {
    case RowRule::All: return true;
    case RowRule::OwnUser: return isOwn;
    case RowRule::OwnUserOrNullUser: return isOwn || isNull;
    case RowRule::NullUser: return isNull;
    case RowRule::None: return false;
  }
  return false;
}

}  // namespace

// Builds the condition for a row rule and then adds the filters with AND, so a filter can only
// narrow what the rule lets through. The values stand in the same order as their question marks,
// and callers that append a condition must append its value last.
Result<RestService::SqlPart> RestService::whereClause(const TableDef& table, const Caller& caller, RowRule rule,
                                                      const std::vector<Filter>& filters) const {
  SqlPart part;
  switch (rule) {
    // Even a rule without a condition yields a term, so later parts can start with " AND " without
    // checking whether they come first.
    case RowRule::All: part.sql = "1"; break;
    case RowRule::None: part.sql = "0"; break;
    case RowRule::NullUser: part.sql = "\"user_id\" IS NULL"; break;
    case RowRule::OwnUser:
    case RowRule::OwnUserOrNullUser:
      if (caller.role != Role::Authenticated) {
        // Without a signed-in user there is no id to match: own rows become none, and the mixed
        // rule shrinks to the rows without a user.
        part.sql = rule == RowRule::OwnUser ? "0" : "\"user_id\" IS NULL";
        break;
      }
      // The brackets around the OR are needed because AND binds tighter; without them a filter
      // would apply only to the second half, and rows with a null user would skip it.
      part.sql = rule == RowRule::OwnUser ? "\"user_id\" = ?" : "(\"user_id\" IS NULL OR \"user_id\" = ?)";
      part.values.emplace_back(caller.userId);
      break;
  }
  for (const auto& filter : filters) {
    const ColumnDef* column = table.column(filter.column);
    if (column == nullptr) return unknownColumn(table, filter.column);
    if (filter.op == FilterOp::Is) {
      // The query parser lets only null, true and false through for this operator, so the last
      // branch means false. Nothing is bound.
      const char* test = filter.value == "null" ? " IS NULL" : filter.value == "true" ? " IS TRUE" : " IS FALSE";
      part.sql += " AND " + quoted(column->name) + test;
      continue;
    }
    static const std::map<FilterOp, const char*> sqlOperators = {{FilterOp::Eq, " = ?"}, {FilterOp::Neq, " <> ?"},
                                                                 {FilterOp::Gt, " > ?"}, {FilterOp::Gte, " >= ?"},
                                                                 {FilterOp::Lt, " < ?"}, {FilterOp::Lte, " <= ?"}};
    auto value = valueFromText(*column, filter.value);
    if (!value.ok()) return value.error();
    part.sql += " AND " + quoted(column->name) + sqlOperators.at(filter.op);
    part.values.push_back(std::move(*value));
  }
  return part;
}

// Checks the whole select tree before any row is read. Each embedded relation is held to the child
// table's own select rule, so one unreadable child refuses the entire request. An empty list still
// needs read permission on the table.
Status RestService::checkSelect(const TableDef& table, const Caller& caller,
                                const std::vector<SelectItem>& items) const {
  if (table.rulesFor(caller.role).select == RowRule::None) return permissionDenied(caller, table);
  for (const auto& item : items) {
    if (item.star) continue;
    if (!item.embedded) {
      if (table.column(item.name) == nullptr) return unknownColumn(table, item.name);
      continue;
    }
    const RelationDef* relation = table.relation(item.name);
    if (relation == nullptr) {
      return ApiError{
          400, "PGRST200",
          "Could not find a relationship between '" + table.name + "' and '" + item.name + "' in the schema cache"};
    }
    // The dereference relies on each relation in the catalogue naming a table that exists there.
    if (auto status = checkSelect(*findTable(relation->childTable), caller, item.children); !status.ok()) return status;
  }
  return success();
}

// Reads full rows as JSON objects for a condition made by whereClause. The query supplies order,
// limit and offset only; its filters must already be in the condition. With a null query, rows
// come back in rowid order without a limit. The caller must hold the database mutex.
Result<std::vector<json>> RestService::fetchRows(const TableDef& table, const SqlPart& where, const RestQuery* query) {
  std::string sql = "SELECT ";
  // All columns are read whatever the select list names, because project needs the parent key of a
  // relation even when the caller did not ask for that column.
  for (std::size_t i = 0; i < table.columns.size(); ++i) sql += (i ? ", " : "") + quoted(table.columns[i].name);
  sql += " FROM " + quoted(table.name) + " WHERE " + where.sql + " ORDER BY ";
  std::vector<SqlValue> values = where.values;
  if (query != nullptr) {
    for (const auto& term : query->order) {
      const ColumnDef* column = table.column(term.column);
      if (column == nullptr) return unknownColumn(table, term.column);
      // An unset null order follows the direction: nulls last when ascending, first when
      // descending. SQLite sorts nulls the other way round by default, so the choice is written
      // out in each term.
      const bool nullsFirst = term.nullsFirst.value_or(term.descending);
      sql += quoted(column->name) + (term.descending ? " DESC" : " ASC") +
             (nullsFirst ? " NULLS FIRST, " : " NULLS LAST, ");
    }
  }
  // Closes the ORDER BY in every case and breaks ties, so equal sort keys keep a fixed order and
  // pages cut by limit and offset do not shuffle.
  sql += "rowid";
  if (query != nullptr && (query->limit || query->offset)) {
    sql += " LIMIT ? OFFSET ?";
    // SQLite takes a negative limit as no limit, which lets an offset stand alone. These two
    // placeholders come last in the SQL, so their values go after those of the condition.
    values.emplace_back(query->limit.value_or(-1));
    values.emplace_back(query->offset.value_or(0));
  }
  Statement statement = db_.prepare(sql);
  statement.bindAll(values);
  std::vector<json> rows;
  StepResult step;
  while ((step = statement.step()) == StepResult::Row) {
    json row = json::object();
    for (int i = 0; i < statement.columnCount(); ++i) row[statement.columnName(i)] = statement.columnJson(i);
    rows.push_back(std::move(row));
  }
  // An error ends the loop just as the last row does, so it is told apart here and the rows read
  // so far are dropped.
  if (step == StepResult::Error) return ApiError{500, "XX000", "database error"};
  return rows;
}

// Cuts a full row down to the requested items and fills in embedded relations, calling itself for
// each child row. Every embedded item runs one more query per parent row. Names must have passed
// checkSelect for the same table and caller, since the lookups here are dereferenced directly.
Result<json> RestService::project(const TableDef& table, const Caller& caller, const json& row,
                                  const std::vector<SelectItem>& items) {
  json out = json::object();
  for (const auto& item : items) {
    if (item.star) {
      for (const auto& column : table.columns) out[column.name] = row.at(column.name);
    } else if (!item.embedded) {
      out[item.name] = row.at(item.name);
    } else {
      const RelationDef& relation = *table.relation(item.name);
      const TableDef& child = *findTable(relation.childTable);
      // Child rows are filtered by the child table's own rule, so a readable parent does not
      // expose children that the caller could not read directly.
      auto where = whereClause(child, caller, child.rulesFor(caller.role).select, {});
      if (!where.ok()) return where.error();
      where->sql += " AND " + quoted(relation.childColumn) + " = ?";
      const json& key = row.at(relation.parentColumn);
      where->values.push_back(key.is_string() ? SqlValue{key.get<std::string>()} : SqlValue{key.get<std::int64_t>()});
      auto children = fetchRows(child, *where, nullptr);
      if (!children.ok()) return children.error();
      // A relation is always an array, empty when no child matches.
      json embedded = json::array();
      for (const auto& childRow : *children) {
        auto projected = project(child, caller, childRow, item.children);
        if (!projected.ok()) return projected;
        embedded.push_back(std::move(*projected));
      }
      out[item.name] = std::move(embedded);
    }
  }
  return out;
}

// Returns the matching rows as an array. If total is given, it receives the number of matches on
// success; on an error it may be left unset.
Result<json> RestService::select(const Caller& caller, const std::string& tableName, const RestQuery& query,
                                 std::int64_t* total) {
  const TableDef* table = findTable(tableName);
  if (table == nullptr) return unknownTable(tableName);
  std::lock_guard lock(db_.mutex());
  // Runs before the filters are turned into SQL, so a caller without read access gets the
  // permission error and not one about a filter column.
  if (auto status = checkSelect(*table, caller, query.select); !status.ok()) return status.error();
  auto where = whereClause(*table, caller, table->rulesFor(caller.role).select, query.filters);
  if (!where.ok()) return where.error();
  auto rows = fetchRows(*table, *where, &query);
  if (!rows.ok()) return rows.error();
  if (total != nullptr) {
    // Under the same lock as the rows, so the count describes the same state of the table.
    Statement count = db_.prepare("SELECT count(*) FROM " + quoted(table->name) + " WHERE " + where->sql);
    // Only the condition is reused, not limit or offset: with 25 matching rows and a limit of 10,
    // the result holds 10 rows and total is 25.
    count.bindAll(where->values);
    if (count.step() != StepResult::Row) return ApiError{500, "XX000", "database error"};
    *total = count.columnInt(0);
  }
  json result = json::array();
  for (const auto& row : *rows) {
    auto projected = project(*table, caller, row, query.select);
    if (!projected.ok()) return projected;
    result.push_back(std::move(*projected));
  }
  return result;
}

// Inserts one object or an array of objects in a single transaction. Every error return comes
// before the commit, so one bad row fails the whole body. An empty array inserts nothing and
// returns an empty array, unless a single returned object was asked for.
Result<json> RestService::insert(const Caller& caller, const std::string& tableName, const json& body,
                                 const RestQuery& query, WriteOptions options) {
  const TableDef* table = findTable(tableName);
  if (table == nullptr) return unknownTable(tableName);
  const ApiError invalidBody{400, "PGRST102", "Empty or invalid json"};
  if (!body.is_object() && !body.is_array()) return invalidBody;
  // A lone object is wrapped, so the rest deals only with arrays.
  const json rows = body.is_object() ? json::array({body}) : body;
  const RowRule check = table->rulesFor(caller.role).insert;
  if (check == RowRule::None) return permissionDenied(caller, *table);
  if (options.returnRows) {
    if (auto status = checkSelect(*table, caller, query.select); !status.ok()) return status.error();
  }

  std::lock_guard lock(db_.mutex());
  // Declared after the lock, so it is destroyed first and the transaction ends while the mutex is
  // still held.
  Transaction transaction(db_);
  std::vector<SqlValue> keys;
  for (const auto& row : rows) {
    if (!row.is_object()) return invalidBody;
    std::string columnList;
    std::string placeholders;
    std::vector<SqlValue> values;
    // Starts as null, so a body without user_id is judged as a row without a user: it passes the
    // rules that allow a null user and fails OwnUser.
    SqlValue userId = nullptr;
    // Keeps column names, placeholders and values in step, and notes user_id on the way for the
    // row check below.
    auto add = [&](const ColumnDef& column, SqlValue value) {
      columnList += (columnList.empty() ? "" : ", ") + quoted(column.name);
      placeholders += placeholders.empty() ? "?" : ", ?";
      if (column.name == "user_id") userId = value;
      values.push_back(std::move(value));
    };
    for (const auto& [key, value] : row.items()) {
      const ColumnDef* column = table->column(key);
      if (column == nullptr) {
        return ApiError{400, "PGRST204",
                        "Could not find the '" + key + "' column of '" + table->name + "' in the schema cache"};
      }
      // Naming a column that is not insertable refuses the request, even if the value given is
      // null.
      if (!column->insertable) return permissionDenied(caller, *table);
      auto sqlValue = valueFromJson(*column, value);
      if (!sqlValue.ok()) return sqlValue.error();
      add(*column, std::move(*sqlValue));
    }
    // Checked once all keys are read, because user_id may come at any place in the body.
    if (table->column("user_id") != nullptr && !rowPassesCheck(check, caller, userId)) {
      return rowPolicyViolation(caller, *table);
    }
    // Null means no key was generated here, so SQLite's row id is taken after the insert.
    SqlValue key = nullptr;
    for (const auto& column : table->columns) {
      if (column.generated == Generated::Uuid) {
        key = crypto::randomUuid();
        add(column, key);
      } else if (column.generated == Generated::Now) {
        add(column, isoUtcFromMs(nowMs_()));
      }
    }
    Statement statement =
        db_.prepare("INSERT INTO " + quoted(table->name) + " (" + columnList + ") VALUES (" + placeholders + ")");
    statement.bindAll(values);
    if (statement.step() == StepResult::Error) return constraintError(*table, statement);
    // Has to be read before the next row is inserted, since SQLite keeps only the latest row id.
    if (std::holds_alternative<std::nullptr_t>(key)) key = db_.lastInsertRowId();
    keys.push_back(std::move(key));
  }

  json result = json::array();
  if (options.returnRows) {
    // The new rows come back only if the caller may read them, as with a RETURNING clause under row security.
    for (const auto& key : keys) {
      // Each row is read back by its key under the select rule, after all inserts are done, so the
      // reply includes generated and default values.
      auto where = whereClause(*table, caller, table->rulesFor(caller.role).select, {});
      if (!where.ok()) return where.error();
      where->sql += " AND " + quoted(table->primaryKey) + " = ?";
      where->values.push_back(key);
      auto fetched = fetchRows(*table, *where, nullptr);
      if (!fetched.ok()) return fetched.error();
      // No match means the caller may write this row but not read it. The request then fails
      // before the commit.
      if (fetched->size() != 1) return rowPolicyViolation(caller, *table);
      auto projected = project(*table, caller, fetched->front(), query.select);
      if (!projected.ok()) return projected;
      result.push_back(std::move(*projected));
    }
    // Applies only when rows are returned; without them the flag has no effect.
    if (options.singleObject && result.size() != 1) return singleObjectError(result.size());
  }
  // Comes last, so a failure while building the reply is reported before anything is committed.
  if (auto status = transaction.commit(); !status.ok()) return status.error();
  return result;
}

// Deletes the rows that match both the filters and the caller's remove rule, and can return them
// as they were. Rows outside the rule are skipped without an error, so a delete that matches
// nothing still succeeds unless a single object was asked for.
Result<json> RestService::remove(const Caller& caller, const std::string& tableName, const RestQuery& query,
                                 WriteOptions options) {
  const TableDef* table = findTable(tableName);
  if (table == nullptr) return unknownTable(tableName);
  const TableRules& rules = table->rulesFor(caller.role);
  if (rules.remove == RowRule::None) return permissionDenied(caller, *table);
  // Only filters from the request count here; the row rule alone is not enough, so a bare delete
  // cannot empty a table.
  if (query.filters.empty()) return ApiError{400, "21000", "DELETE requires a WHERE clause"};
  auto where = whereClause(*table, caller, rules.remove, query.filters);
  if (!where.ok()) return where.error();

  std::lock_guard lock(db_.mutex());
  Transaction transaction(db_);
  json result = json::array();
  // The rows have to be read before the DELETE, as they are gone afterwards. Lock and transaction
  // span both steps.
  if (options.returnRows) {
    if (auto status = checkSelect(*table, caller, query.select); !status.ok()) return status.error();
    // The remove and select rules can differ. The reply holds only rows that satisfy both, while
    // the DELETE below uses the remove condition alone.
    auto readable = whereClause(*table, caller, rules.select, {});
    if (!readable.ok()) return readable.error();
    SqlPart both{where->sql + " AND " + readable->sql, where->values};
    // The values follow the order of the joined SQL: first those for the delete condition, then
    // those for the read rule.
    both.values.insert(both.values.end(), readable->values.begin(), readable->values.end());
    auto rows = fetchRows(*table, both, nullptr);
    if (!rows.ok()) return rows.error();
    for (const auto& row : *rows) {
      auto projected = project(*table, caller, row, query.select);
      if (!projected.ok()) return projected;
      result.push_back(std::move(*projected));
    }
    // Tested before the DELETE runs, so a wrong number of readable rows stops the request with
    // nothing deleted.
    if (options.singleObject && result.size() != 1) return singleObjectError(result.size());
  }
  Statement statement = db_.prepare("DELETE FROM " + quoted(table->name) + " WHERE " + where->sql);
  statement.bindAll(where->values);
  if (statement.step() == StepResult::Error) return constraintError(*table, statement);
  if (auto status = transaction.commit(); !status.ok()) return status.error();
  return result;
}

// Never writes. An unknown table or filter column gets its own error, and every other request is
// refused as not permitted, whatever the caller's role.
Status RestService::update(const Caller& caller, const std::string& tableName, const RestQuery& query) {
  const TableDef* table = findTable(tableName);
  if (table == nullptr) return unknownTable(tableName);
  for (const auto& filter : query.filters) {
    if (table->column(filter.column) == nullptr) return unknownColumn(*table, filter.column);
  }
  return permissionDenied(caller, *table);
}

}  // namespace tonvik::backend
