#pragma once
// Table access through /rest/v1 with the same outcomes as the hosted service:
// privileges per role, row rules per caller, constraint errors with the database's codes.

#include "api_error.hpp"
#include "clock.hpp"
#include "common.hpp"
#include "rest_query.hpp"
#include "table_catalog.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace tonvik::backend {

struct Caller {
  Role role = Role::Anon;
  std::string userId;  // set for Role::Authenticated
};

struct WriteOptions {
  bool returnRows = false;    // Prefer: return=representation
  bool singleObject = false;  // Accept: application/vnd.pgrst.object+json; checked before the change is committed
};

class RestService {
 public:
  RestService(Database& db, NowMsFn nowMs) : db_(db), nowMs_(std::move(nowMs)) {}

  // Rows as a JSON array. With `total`, also counts every row the caller may see that the filters
  // match, whatever the limit and offset (Prefer: count=exact).
  Result<nlohmann::json> select(const Caller& caller, const std::string& table, const RestQuery& query,
                                std::int64_t* total = nullptr);
  // body: one object or an array of objects. Returns the inserted rows (empty array unless returnRows).
  Result<nlohmann::json> insert(const Caller& caller, const std::string& table, const nlohmann::json& body,
                                const RestQuery& query, WriteOptions options);
  Result<nlohmann::json> remove(const Caller& caller, const std::string& table, const RestQuery& query,
                                WriteOptions options);
  // No client role may update any table; answers as the database would.
  Status update(const Caller& caller, const std::string& table, const RestQuery& query);

 private:
  struct SqlPart {
    std::string sql;
    std::vector<SqlValue> values;
  };

  Result<SqlPart> whereClause(const TableDef& table, const Caller& caller, RowRule rule,
                              const std::vector<Filter>& filters) const;
  Status checkSelect(const TableDef& table, const Caller& caller, const std::vector<SelectItem>& items) const;
  Result<std::vector<nlohmann::json>> fetchRows(const TableDef& table, const SqlPart& where, const RestQuery* query);
  Result<nlohmann::json> project(const TableDef& table, const Caller& caller, const nlohmann::json& row,
                                 const std::vector<SelectItem>& items);

  Database& db_;
  NowMsFn nowMs_;
};

}  // namespace tonvik::backend
