/*
 * Writes operator-supplied terms and about text straight into the database. Both parts are
 * optional and share one transaction that commits at the very end, so an error in either leaves
 * neither stored.
 */
#include "admin_commands.hpp"

#include "clock.hpp"

namespace tonvik::backend {

Result<SeedOutcome> seedContent(Database& db, const SeedContent& content, std::int64_t nowMs) {
  // Half a pair is refused before the database is touched; neither present simply skips the terms.
  if (content.termsTitle.has_value() != content.termsText.has_value()) {
    return ApiError{400, "validation_failed", "terms need both a title and a text"};
  }
  const std::string now = isoUtcFromMs(nowMs);
  std::lock_guard lock(db.mutex());
  Transaction transaction(db);
  SeedOutcome outcome;
  if (content.termsTitle) {
    // An empty table gives MAX = NULL, so the first version is 0 + 1 = 1; versions 1, 2 and 5 give
    // 6. Reading and inserting under one lock keeps two seeds in this process from taking the same
    // number.
    Statement next = db.prepare("SELECT COALESCE(MAX(version_number), 0) + 1 FROM license_agreements");
    if (next.step() != StepResult::Row) return ApiError{500, "database_error", "cannot read terms versions"};
    const std::int64_t version = next.columnInt(0);
    Statement insert =
        db.prepare("INSERT INTO license_agreements (version_number, title, content, created_at) VALUES (?, ?, ?, ?)");
    insert.bindAll({version, *content.termsTitle, *content.termsText, now});
    if (insert.step() == StepResult::Error) return ApiError{500, "database_error", insert.errorMessage()};
    outcome.termsVersion = version;
  }
  if (content.aboutText) {
    Statement upsert = db.prepare(
        "INSERT INTO app_content (key, content, updated_at) VALUES ('about_me', ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET content = excluded.content, updated_at = excluded.updated_at");
    upsert.bindAll({*content.aboutText, now});
    if (upsert.step() == StepResult::Error) return ApiError{500, "database_error", upsert.errorMessage()};
  }
  if (auto status = transaction.commit(); !status.ok()) return status.error();
  return outcome;
}

}  // namespace tonvik::backend
