#pragma once
// The fixed catalogue of tables reachable through /rest/v1: their columns, relations and access rules.
// Every table and column name in generated SQL comes from here, never from the request.

#include <string>
#include <string_view>
#include <vector>

namespace tonvik::backend {

enum class Role { Anon, Authenticated };

// Integer is the database's 32-bit "integer", BigInt its 64-bit "bigint".
enum class ColumnType { Uuid, Text, Integer, BigInt, Timestamp };
enum class Generated { None, Identity, Uuid, Now };

struct ColumnDef {
  std::string name;
  ColumnType type;
  Generated generated = Generated::None;
  bool insertable = false;  // column-level INSERT privilege of the client roles
};

// Which rows an allowed operation may touch, in terms of the row's "user_id" and the caller.
enum class RowRule { None, All, OwnUser, OwnUserOrNullUser, NullUser };

struct TableRules {
  RowRule select = RowRule::None;
  RowRule insert = RowRule::None;
  RowRule remove = RowRule::None;
};

// A to-many relation: rows of childTable whose childColumn equals this table's parentColumn.
struct RelationDef {
  std::string childTable;
  std::string childColumn;
  std::string parentColumn;
};

struct TableDef {
  std::string name;
  std::string primaryKey;
  std::vector<ColumnDef> columns;
  std::vector<RelationDef> relations;
  TableRules anon;
  TableRules authenticated;

  const ColumnDef* column(std::string_view columnName) const;
  const RelationDef* relation(std::string_view childTable) const;
  const TableRules& rulesFor(Role role) const { return role == Role::Anon ? anon : authenticated; }
};

const TableDef* findTable(std::string_view name);
const std::vector<TableDef>& allTables();

}  // namespace tonvik::backend
