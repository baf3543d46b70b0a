/*
 * Creates the backend's tables and indexes by running one SQL script. Each statement says IF NOT
 * EXISTS, so the script can run on a new or an already filled database and leaves existing rows
 * alone. auth_users is the root of the foreign keys: deleting a user also deletes that user's
 * sessions, flow states, acceptances, posts and votes, a session takes its refresh tokens with it,
 * and a post takes its votes. Log rows stay, with user_id set to NULL. SQLite acts on these
 * clauses only while foreign key enforcement is on for the connection, which the script itself
 * does not set.
 */
#include "schema.hpp"

namespace tonvik::backend {

namespace {

// Auth tables keep only hashes of tokens and codes: a copied database file must not hand out sessions.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS auth_users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_sign_in_at TEXT,
  recovery_token_hash TEXT UNIQUE,
  recovery_sent_at_ms INTEGER,
  recovery_flow_state_id TEXT
);
CREATE TABLE IF NOT EXISTS auth_sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
  amr_method TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS auth_refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES auth_sessions(id) ON DELETE CASCADE,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS auth_refresh_tokens_session ON auth_refresh_tokens(session_id);
CREATE TABLE IF NOT EXISTS auth_flow_states (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
  code_challenge TEXT NOT NULL,
  auth_code_hash TEXT UNIQUE,
  authentication_method TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS system_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at TEXT NOT NULL,
  user_id TEXT REFERENCES auth_users(id) ON DELETE SET NULL,
  platform TEXT,
  layer TEXT,
  severity TEXT,
  message TEXT
);
CREATE TABLE IF NOT EXISTS app_content (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT NOT NULL UNIQUE,
  content TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS license_agreements (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  version_number INTEGER NOT NULL UNIQUE,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS user_eula_acceptances (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
  agreement_version INTEGER NOT NULL,
  accepted_at TEXT NOT NULL,
  UNIQUE (user_id, agreement_version)
);
CREATE TABLE IF NOT EXISTS feedback_posts (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT 'feature',
  status TEXT NOT NULL DEFAULT 'open',
  created_at TEXT
);
CREATE TABLE IF NOT EXISTS feedback_votes (
  id TEXT PRIMARY KEY,
  post_id TEXT NOT NULL REFERENCES feedback_posts(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  UNIQUE (post_id, user_id)
);
CREATE INDEX IF NOT EXISTS feedback_votes_post ON feedback_votes(post_id);
)SQL";

}  // namespace

// A table that already exists is skipped whole, so a column or constraint added to kSchema does
// not reach an older database file; that takes an ALTER TABLE of its own. UNIQUE on a nullable
// column such as recovery_token_hash still lets many users hold NULL, since SQLite treats NULLs as
// distinct.
Status applySchema(Database& db) { return db.execute(kSchema); }

}  // namespace tonvik::backend
