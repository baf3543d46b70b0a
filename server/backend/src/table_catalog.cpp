/*
 * Holds the one list of tables that REST requests can name and resolves table, column and relation
 * names against it by exact match. A lookup starts at findTable and goes on through the TableDef
 * it returns. Unknown names give nullptr, and pointers into the list stay valid until the program
 * exits.
 */
#include "table_catalog.hpp"

namespace tonvik::backend {

const ColumnDef* TableDef::column(std::string_view columnName) const {
  for (const auto& c : columns) {
    if (c.name == columnName) return &c;
  }
  return nullptr;
}

// The child table's name is the only key, so a second relation to the same child would never be
// found.
const RelationDef* TableDef::relation(std::string_view childTable) const {
  for (const auto& r : relations) {
    if (r.childTable == childTable) return &r;
  }
  return nullptr;
}

// Entries are positional: name, primary key, columns, relations, rules for anon, rules for
// authenticated, with rules ordered select, insert, remove. An empty {} for rules leaves all three
// at RowRule::None, so anon can do nothing but insert log rows under NullUser. A column is
// insertable only with a trailing true: feedback_posts.status lacks it, so a new post takes the
// schema's default 'open'. Column names must match those in schema.cpp.
const std::vector<TableDef>& allTables() {
  using C = ColumnType;
  using G = Generated;
  // Mirrors deploy/schema.sql: grants become "rules present", policies become the row rules.
  static const std::vector<TableDef> tables = {
      {"system_logs",
       "id",
       {{"id", C::BigInt, G::Identity},
        {"created_at", C::Timestamp, G::Now},
        {"user_id", C::Uuid, G::None, true},
        {"platform", C::Text, G::None, true},
        {"layer", C::Text, G::None, true},
        {"severity", C::Text, G::None, true},
        {"message", C::Text, G::None, true}},
       {},
       {RowRule::None, RowRule::NullUser, RowRule::None},
       {RowRule::None, RowRule::OwnUserOrNullUser, RowRule::None}},
      {"app_content",
       "id",
       {{"id", C::BigInt, G::Identity}, {"key", C::Text}, {"content", C::Text}, {"updated_at", C::Timestamp, G::Now}},
       {},
       {},
       {RowRule::All, RowRule::None, RowRule::None}},
      {"license_agreements",
       "id",
       {{"id", C::BigInt, G::Identity},
        {"version_number", C::Integer},
        {"title", C::Text},
        {"content", C::Text},
        {"created_at", C::Timestamp, G::Now}},
       {},
       {},
       {RowRule::All, RowRule::None, RowRule::None}},
      {"user_eula_acceptances",
       "id",
       {{"id", C::Uuid, G::Uuid},
        {"user_id", C::Uuid, G::None, true},
        {"agreement_version", C::Integer, G::None, true},
        {"accepted_at", C::Timestamp, G::Now}},
       {},
       {},
       {RowRule::OwnUser, RowRule::OwnUser, RowRule::None}},
      {"feedback_posts",
       "id",
       {{"id", C::Uuid, G::Uuid},
        {"user_id", C::Uuid, G::None, true},
        {"title", C::Text, G::None, true},
        {"description", C::Text, G::None, true},
        {"category", C::Text, G::None, true},
        {"status", C::Text},
        {"created_at", C::Timestamp, G::Now}},
       {{"feedback_votes", "post_id", "id"}},
       {},
       {RowRule::All, RowRule::OwnUser, RowRule::None}},
      {"feedback_votes",
       "id",
       {{"id", C::Uuid, G::Uuid},
        {"post_id", C::Uuid, G::None, true},
        {"user_id", C::Uuid, G::None, true},
        {"created_at", C::Timestamp, G::Now}},
       {},
       {},
       {RowRule::All, RowRule::OwnUser, RowRule::OwnUser}},
  };
  return tables;
}

// Callers must test for nullptr before using the result: it is the answer for a table outside the
// catalogue, and also for a name in another letter case.
const TableDef* findTable(std::string_view name) {
  for (const auto& t : allTables()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace tonvik::backend
