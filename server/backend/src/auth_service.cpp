/*
 * Implements accounts, sign-in, token refresh, password recovery and logout over the shared
 * database. Signing in creates a session row plus a refresh token, and returns a signed access
 * token naming that session; authenticate() later checks both signature and row, so deleting the
 * row ends access. Recovery runs recover(), then verify() from the mailed link, then
 * exchangeCode() when the client sent a code challenge. Database work runs under db_.mutex(), and
 * multi-step changes commit together before a result is returned. Slow password hashing stays
 * outside the lock.
 */
#include "auth_service.hpp"

#include "clock.hpp"
#include "crypto.hpp"
#include "common.hpp"

#include <algorithm>
#include <cctype>

namespace tonvik::backend {
namespace {

using nlohmann::json;

// Compared with std::string::size(), so it counts bytes. The error texts in createUser() and
// updateUser() spell out the 6 and must change with it.
constexpr std::size_t kMinPasswordLength = 6;

// One answer for an unknown address and a wrong password, so the reply does not tell which of the
// two it was.
ApiError invalidCredentials() { return ApiError{400, "invalid_credentials", "Invalid login credentials"}; }
// Database failures are reported with this general text, without the underlying message.
ApiError internalError() { return ApiError{500, "unexpected_failure", "Unexpected failure, please try again"}; }

// Works byte by byte: a space becomes %20 and "é" in UTF-8 becomes %C3%A9. The loop variable must
// be unsigned, or bytes above 0x7F would give a negative table index.
std::string percentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string normalisedEmail(const std::string& email) {
  const auto first = email.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  std::string out = email.substr(first, email.find_last_not_of(" \t\r\n") - first + 1);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool plausibleEmail(const std::string& email) {
  const auto at = email.find('@');
  // Needs at least one character on each side of the first '@': for "a@", at + 1 is 2, equal to
  // the size, so it fails. A dot in the domain is not asked for.
  if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 >= email.size()) return false;
  // Control characters or spaces would let an address inject headers into the outbox mail.
  return std::none_of(email.begin(), email.end(),
                      [](unsigned char c) { return c <= 0x20 || c == 0x7f || c == '<' || c == '>'; });
}

// The unpadded base64url form of a 32-byte SHA-256 digest has 43 characters, the lower limit here,
// and uses only characters from this set.
bool validCodeChallenge(const std::string& challenge) {
  if (challenge.size() < 43 || challenge.size() > 128) return false;
  return std::all_of(challenge.begin(), challenge.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '~' || c == '-'; });
}

// A target that already has "?a=1" gets "&code=..." instead of a second question mark. Add query
// parameters before a fragment, as verify() does, because everything after '#' belongs to the
// fragment.
std::string withParameters(const std::string& url, char separator, const std::string& parameters) {
  if (separator == '#') return url + "#" + parameters;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + parameters;
}

}  // namespace

// The same secret signs access tokens and checks them, so changing it makes earlier access tokens
// fail. Refresh tokens are found by their hash and do not depend on it.
AuthService::AuthService(Database& db, const BackendConfig& config, std::string jwtSecret, Outbox outbox)
    : db_(db),
      config_(config),
      jwtSecret_(std::move(jwtSecret)),
      outbox_(std::move(outbox)),
      hasher_(config.passwordCost),
      tokenLimiter_(config.tokenRequestsPerWindow, config.tokenRateWindowMs) {}

Result<std::string> AuthService::createUser(const std::string& rawEmail, const std::string& password) {
  const std::string email = normalisedEmail(rawEmail);
  if (!plausibleEmail(email)) {
    return ApiError{400, "validation_failed", "Unable to validate email address: invalid format"};
  }
  if (password.size() < kMinPasswordLength) {
    return ApiError{422, "weak_password", "Password should be at least 6 characters.", "length"};
  }
  const std::string hash = hasher_.hash(password);
  // An empty hash means hashing failed; storing it would create an account without a usable
  // password.
  if (hash.empty()) return internalError();
  const std::string id = crypto::randomUuid();
  const std::string now = isoUtcFromMs(config_.nowMs());
  std::lock_guard lock(db_.mutex());
  Statement insert =
      db_.prepare("INSERT INTO auth_users (id, email, password_hash, created_at, updated_at) VALUES (?, ?, ?, ?, ?)");
  insert.bindAll({id, email, hash, now, now});
  // No lookup comes first: a failing insert is what reports an address already in use.
  if (insert.step() == StepResult::Error) {
    return ApiError{422, "email_exists", "A user with this email address has already been registered"};
  }
  return id;
}

// Counts requests per client address. The sign-in and refresh methods do not ask the limiter
// themselves, so the caller has to do it before calling them.
Status AuthService::admitTokenRequest(const std::string& clientAddress) {
  if (!tokenLimiter_.tryAcquire(clientAddress, config_.nowMs())) {
    return ApiError{429, "over_request_rate_limit", "Request rate limit reached"};
  }
  return success();
}

// Takes no lock of its own; each caller here already holds db_.mutex(). Inside a transaction it
// sees that transaction's own uncommitted changes, which sign-in and password change rely on.
Result<json> AuthService::userJson(const std::string& userId) {
  Statement query = db_.prepare(
      "SELECT email, created_at, updated_at, last_sign_in_at, recovery_sent_at_ms FROM auth_users WHERE id = ?");
  query.bind(1, userId);
  if (query.step() != StepResult::Row) return ApiError{404, "user_not_found", "User not found"};
  // The creation time also serves as the confirmation time, so an account counts as confirmed from
  // the start.
  json user = {{"id", userId},
               {"aud", "authenticated"},
               {"role", "authenticated"},
               {"email", query.columnText(0)},
               {"email_confirmed_at", query.columnText(1)},
               {"confirmed_at", query.columnText(1)},
               {"phone", ""},
               {"last_sign_in_at", query.columnJson(3)},
               {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
               {"user_metadata", json::object()},
               {"identities", json::array()},
               {"created_at", query.columnText(1)},
               {"updated_at", query.columnText(2)},
               {"is_anonymous", false}};
  // Stored in milliseconds, unlike the other times, so it is converted; the key is left out when
  // no recovery was ever requested.
  if (!query.columnIsNull(4)) user["recovery_sent_at"] = isoUtcFromMs(query.columnInt(4));
  return user;
}

// The refresh token has to be passed in as plain text because the database holds only its hash.
Result<json> AuthService::sessionResponse(const std::string& userId, const std::string& sessionId,
                                          const std::string& refreshToken) {
  auto user = userJson(userId);
  if (!user.ok()) return user;
  Statement session = db_.prepare("SELECT amr_method, created_at FROM auth_sessions WHERE id = ?");
  session.bind(1, sessionId);
  if (session.step() != StepResult::Row) return internalError();
  // Token times are in whole seconds. With a clock of 10500 ms and a lifetime of 3600 s, nowSec is
  // 10 and expiresAt 3610.
  const std::int64_t nowSec = config_.nowMs() / 1000;
  const std::int64_t expiresAt = nowSec + config_.accessTokenTtlSec;
  // authenticate() depends on sub, role and session_id, so these must stay in step with its
  // checks.
  const json claims = {{"iss", config_.publicUrl + "/auth/v1"},
                       {"sub", userId},
                       {"aud", "authenticated"},
                       {"exp", expiresAt},
                       {"iat", nowSec},
                       {"email", (*user)["email"]},
                       {"phone", ""},
                       {"app_metadata", (*user)["app_metadata"]},
                       {"user_metadata", json::object()},
                       {"role", "authenticated"},
                       {"aal", "aal1"},
                       {"amr", json::array({{{"method", session.columnText(0)}, {"timestamp", nowSec}}})},
                       {"session_id", sessionId},
                       {"is_anonymous", false}};
  // The user object is moved only here, after the claims have copied what they need from it.
  return json{{"access_token", signJwtHs256(claims, jwtSecret_)},
              {"token_type", "bearer"},
              {"expires_in", config_.accessTokenTtlSec},
              {"expires_at", expiresAt},
              {"refresh_token", refreshToken},
              {"user", std::move(*user)}};
}

// Adds rows but does not commit. The caller must hold the lock and have a transaction open, and
// must commit before handing out the result.
Result<json> AuthService::issueSession(const std::string& userId, const std::string& method) {
  const std::string sessionId = crypto::randomUuid();
  const std::string refreshToken = crypto::randomToken(24);
  const std::string now = isoUtcFromMs(config_.nowMs());
  Statement session =
      db_.prepare("INSERT INTO auth_sessions (id, user_id, amr_method, created_at) VALUES (?, ?, ?, ?)");
  session.bindAll({sessionId, userId, method, now});
  Statement token =
      db_.prepare("INSERT INTO auth_refresh_tokens (token_hash, session_id, revoked, created_at) VALUES (?, ?, 0, ?)");
  // Only the hash is stored, so the usable token exists nowhere but in the response.
  token.bindAll({crypto::sha256Hex(refreshToken), sessionId, now});
  // The order matters: the token row names the session, and when the session insert fails the
  // token insert is not run.
  if (session.step() == StepResult::Error || token.step() == StepResult::Error) return internalError();
  return sessionResponse(userId, sessionId, refreshToken);
}

Result<json> AuthService::signInWithPassword(const std::string& rawEmail, const std::string& password) {
  const std::string email = normalisedEmail(rawEmail);
  if (email.empty()) return ApiError{400, "validation_failed", "missing email or phone"};
  std::string userId;
  std::string storedHash;
  {
    // The lock covers only the read, so a slow password check does not hold up other requests.
    std::lock_guard lock(db_.mutex());
    Statement query = db_.prepare("SELECT id, password_hash FROM auth_users WHERE email = ?");
    query.bind(1, email);
    if (query.step() == StepResult::Row) {
      userId = query.columnText(0);
      storedHash = query.columnText(1);
    }
  }
  // Hashing happens outside the lock; unknown addresses cost the same so timing reveals nothing.
  const bool passwordMatches = PasswordHasher::verify(userId.empty() ? hasher_.decoyHash() : storedHash, password);
  // The userId test is needed on its own: with no account the comparison ran against the decoy
  // hash, whose outcome must not admit anyone.
  if (userId.empty() || !passwordMatches || password.empty()) return invalidCredentials();

  std::lock_guard lock(db_.mutex());
  Transaction transaction(db_);
  // Done before issueSession() so the user object in the response already shows this sign-in time.
  // If the account was deleted while the password was being checked, this changes no row, and
  // issueSession() then fails before the commit.
  Statement touch = db_.prepare("UPDATE auth_users SET last_sign_in_at = ? WHERE id = ?");
  touch.bindAll({isoUtcFromMs(config_.nowMs()), userId});
  if (touch.step() == StepResult::Error) return internalError();
  auto session = issueSession(userId, "password");
  if (!session.ok()) return session;
  if (!transaction.commit().ok()) return internalError();
  return session;
}

// Each refresh token works once and is replaced. If A was exchanged for B and A is presented
// again, the session is deleted; B then fails too, because the lookup joins on the session row.
Result<json> AuthService::refresh(const std::string& refreshToken) {
  if (refreshToken.empty()) return ApiError{400, "validation_failed", "refresh_token required"};
  const std::string tokenHash = crypto::sha256Hex(refreshToken);
  std::lock_guard lock(db_.mutex());
  Transaction transaction(db_);
  Statement lookup = db_.prepare(
      "SELECT t.session_id, t.revoked, s.user_id FROM auth_refresh_tokens t JOIN auth_sessions s ON s.id = "
      "t.session_id "
      "WHERE t.token_hash = ?");
  lookup.bind(1, tokenHash);
  if (lookup.step() != StepResult::Row) {
    return ApiError{400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found"};
  }
  const std::string sessionId = lookup.columnText(0);
  const bool revoked = lookup.columnInt(1) != 0;
  const std::string userId = lookup.columnText(2);
  if (revoked) {
    // A rotated-out token came back: someone holds a copy. End the whole session (every token of the family).
    Statement end = db_.prepare("DELETE FROM auth_sessions WHERE id = ?");
    end.bind(1, sessionId);
    end.step();
    // The request is refused, yet this must commit, or the session it just ended would come back.
    if (!transaction.commit().ok()) return internalError();
    return ApiError{400, "refresh_token_already_used", "Invalid Refresh Token: Already Used"};
  }
  // The old row is marked, not deleted, because a later reuse can be recognised only while its
  // hash is still there.
  Statement revoke = db_.prepare("UPDATE auth_refresh_tokens SET revoked = 1 WHERE token_hash = ?");
  revoke.bind(1, tokenHash);
  const std::string next = crypto::randomToken(24);
  Statement insert =
      db_.prepare("INSERT INTO auth_refresh_tokens (token_hash, session_id, revoked, created_at) VALUES (?, ?, 0, ?)");
  insert.bindAll({crypto::sha256Hex(next), sessionId, isoUtcFromMs(config_.nowMs())});
  // Revoking the old token and adding the new one belong to one transaction, so a failure does not
  // leave the client with neither.
  if (revoke.step() == StepResult::Error || insert.step() == StepResult::Error) return internalError();
  auto session = sessionResponse(userId, sessionId, next);
  if (!session.ok()) return session;
  if (!transaction.commit().ok()) return internalError();
  return session;
}

// Second half of the code-challenge recovery: verify() stored the hash of the code it put in the
// redirect, and the client now proves that it holds the secret behind the challenge given to
// recover().
Result<json> AuthService::exchangeCode(const std::string& authCode, const std::string& codeVerifier) {
  if (authCode.empty() || codeVerifier.empty()) {
    return ApiError{400, "validation_failed", "invalid request: both auth code and code verifier should be non-empty"};
  }
  std::lock_guard lock(db_.mutex());
  Transaction transaction(db_);
  Statement lookup = db_.prepare(
      "SELECT id, user_id, code_challenge, authentication_method, created_at_ms FROM auth_flow_states "
      "WHERE auth_code_hash = ?");
  lookup.bind(1, crypto::sha256Hex(authCode));
  if (lookup.step() != StepResult::Row) {
    return ApiError{404, "flow_state_not_found", "invalid flow state, no valid flow state found"};
  }
  const std::string flowId = lookup.columnText(0);
  const std::string userId = lookup.columnText(1);
  const std::string challenge = lookup.columnText(2);
  const std::string method = lookup.columnText(3);
  const std::int64_t createdMs = lookup.columnInt(4);
  Statement consume = db_.prepare("DELETE FROM auth_flow_states WHERE id = ?");
  consume.bind(1, flowId);
  // The age counts from recover(), where created_at_ms is set, not from when the link was opened.
  // With a limit of 300000 ms, an age of exactly 300000 has expired.
  if (config_.nowMs() - createdMs >= config_.flowStateTtlMs) {
    consume.step();
    // The answer is the same whether or not removing the stale state sticks.
    (void)transaction.commit();
    return ApiError{422, "flow_state_expired", "invalid flow state, flow state has expired"};
  }
  // Repeats the client's own calculation: SHA-256 of the verifier, then base64url, must equal the
  // stored challenge. The comparison takes constant time.
  if (!crypto::constantTimeEquals(crypto::base64UrlEncode(crypto::sha256(codeVerifier)), challenge)) {
    return ApiError{400, "bad_code_verifier", "code challenge does not match previously saved code verifier"};
  }
  // Removing the flow state makes the code single-use. It commits together with the new session,
  // so a failure while issuing leaves the code valid.
  if (consume.step() == StepResult::Error) return internalError();
  auto session = issueSession(userId, method);
  if (!session.ok()) return session;
  if (!transaction.commit().ok()) return internalError();
  return session;
}

// An entry ending in a slash admits whatever starts with it, and other entries must match in full:
// "app/" admits "app/in", while "app/in" does not admit "app/in2".
bool AuthService::redirectAllowed(const std::string& url) const {
  for (const auto& allowed : config_.allowedRedirects) {
    if (url == allowed) return true;
    const bool isPrefix = allowed.ends_with("/") || allowed.ends_with("://");
    if (isPrefix && url.starts_with(allowed)) return true;
  }
  return false;
}

Status AuthService::recover(const std::string& rawEmail, const std::string& codeChallenge,
                            const std::string& challengeMethod, const std::string& redirectTo) {
  const std::string email = normalisedEmail(rawEmail);
  if (email.empty()) return ApiError{422, "validation_failed", "Password recovery requires an email"};
  // Challenge and method come together or not at all. With neither, the link itself will yield the
  // session tokens; with both, it yields only a code for exchangeCode().
  if (!codeChallenge.empty() || !challengeMethod.empty()) {
    if (codeChallenge.empty() || challengeMethod.empty()) {
      return ApiError{400, "validation_failed", "PKCE flow requires code_challenge_method and code_challenge"};
    }
    std::string method = challengeMethod;
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
    if (method != "s256") return ApiError{400, "validation_failed", "Unsupported code challenge method"};
    if (!validCodeChallenge(codeChallenge)) {
      return ApiError{400, "validation_failed", "code challenge has to be between 43 and 128 characters"};
    }
  }
  const std::int64_t nowMs = config_.nowMs();
  std::lock_guard lock(db_.mutex());
  Transaction transaction(db_);
  Statement lookup = db_.prepare("SELECT id, recovery_sent_at_ms FROM auth_users WHERE email = ?");
  lookup.bind(1, email);
  // An unknown address gets the same success as a mail that was sent, and nothing is written.
  if (lookup.step() != StepResult::Row) return success();
  const std::string userId = lookup.columnText(0);
  if (!lookup.columnIsNull(1) && nowMs - lookup.columnInt(1) < config_.emailIntervalMs) {
    // Rounds up so the user is not told a time that is too short. With an interval of 60000 ms and
    // 59500 ms gone, 500 ms remain and (500 + 999) / 1000 gives 1 second, not 0.
    const std::int64_t waitSec = (config_.emailIntervalMs - (nowMs - lookup.columnInt(1)) + 999) / 1000;
    return ApiError{429, "over_email_send_rate_limit",
                    "For security purposes, you can only request this after " + std::to_string(waitSec) + " seconds."};
  }

  // Stays null without a challenge; verify() reads that null as the sign to return tokens
  // directly.
  SqlValue flowId = nullptr;
  // A new request replaces the pending recovery of this user, including a code already handed out
  // but not yet exchanged.
  Statement dropOld =
      db_.prepare("DELETE FROM auth_flow_states WHERE user_id = ? AND authentication_method = 'recovery'");
  dropOld.bind(1, userId);
  if (dropOld.step() == StepResult::Error) return internalError();
  if (!codeChallenge.empty()) {
    flowId = crypto::randomUuid();
    Statement flow = db_.prepare(
        "INSERT INTO auth_flow_states (id, user_id, code_challenge, authentication_method, created_at_ms) "
        "VALUES (?, ?, ?, 'recovery', ?)");
    flow.bindAll({flowId, userId, codeChallenge, nowMs});
    if (flow.step() == StepResult::Error) return internalError();
  }
  const std::string token = crypto::randomToken(32);
  // Overwriting the hash stops an earlier mailed link from working. The time stored here serves
  // twice: for the sending interval above and for the link's lifetime in verify().
  Statement mark = db_.prepare(
      "UPDATE auth_users SET recovery_token_hash = ?, recovery_sent_at_ms = ?, recovery_flow_state_id = ? WHERE id = "
      "?");
  mark.bindAll({crypto::sha256Hex(token), nowMs, flowId, userId});
  if (mark.step() == StepResult::Error) return internalError();

  // A target that is not allowed is not an error; the site's own address quietly takes its place.
  const std::string target = redirectAllowed(redirectTo) ? redirectTo : config_.siteUrl;
  const std::string link = config_.publicUrl + "/auth/v1/verify?token=" + percentEncode(token) +
                           "&type=recovery&redirect_to=" + percentEncode(target);
  // The mail is written before the commit on purpose of order: if writing fails, the new token and
  // sending time are not stored, and the user can ask again without waiting. If the commit fails
  // afterwards, the mailed link matches no account and is answered as expired.
  if (!outbox_.writeRecoveryMail(email, link, nowMs).ok()) return internalError();
  if (!transaction.commit().ok()) return internalError();
  return success();
}

// Answers a browser, so each outcome, failure included, is an address to redirect to. The target
// is checked again because it comes back as part of the link.
std::string AuthService::verify(const std::string& token, const std::string& type, const std::string& redirectTo) {
  const std::string target = redirectAllowed(redirectTo) ? redirectTo : config_.siteUrl;
  auto failure = [&](const std::string& error, const std::string& code, const std::string& description) {
    // Both places: PKCE clients read the query, implicit ones the fragment.
    const std::string parameters = "error=" + percentEncode(error) + "&error_code=" + percentEncode(code) +
                                   "&error_description=" + percentEncode(description);
    // The query goes on first; the other way round it would land inside the fragment.
    return withParameters(withParameters(target, '?', parameters), '#', parameters);
  };
  if (type != "recovery") return failure("invalid_request", "validation_failed", "Unsupported verification type");
  // Unknown, used and outdated links, and database errors, all get this one answer.
  const auto expired = [&] { return failure("access_denied", "otp_expired", "Email link is invalid or has expired"); };
  if (token.empty()) return expired();

  std::lock_guard lock(db_.mutex());
  Transaction transaction(db_);
  Statement lookup = db_.prepare(
      "SELECT id, recovery_sent_at_ms, recovery_flow_state_id FROM auth_users WHERE recovery_token_hash = ?");
  lookup.bind(1, crypto::sha256Hex(token));
  if (lookup.step() != StepResult::Row) return expired();
  const std::string userId = lookup.columnText(0);
  const std::int64_t sentMs = lookup.columnInt(1);
  const std::string flowId = lookup.columnIsNull(2) ? std::string() : lookup.columnText(2);
  // The token is cleared before its age is tested, so a link is spent by its first use even when
  // it comes too late.
  Statement consume =
      db_.prepare("UPDATE auth_users SET recovery_token_hash = NULL, recovery_flow_state_id = NULL WHERE id = ?");
  consume.bind(1, userId);
  if (consume.step() == StepResult::Error) return expired();
  // An age equal to the lifetime is still accepted here, unlike the flow state check in
  // exchangeCode().
  if (config_.nowMs() - sentMs > config_.recoveryTokenTtlMs) {
    // The token is spent either way; a failed commit leaves it to expire again next time.
    (void)transaction.commit();
    return expired();
  }

  if (!flowId.empty()) {
    const std::string authCode = crypto::randomUuid();
    // The flow state keeps only the hash of the code; the code itself travels in the redirect.
    Statement issue = db_.prepare("UPDATE auth_flow_states SET auth_code_hash = ? WHERE id = ?");
    issue.bindAll({crypto::sha256Hex(authCode), flowId});
    // One changed row proves that the flow state still exists; zero means it is gone, and the code
    // would lead nowhere. The tests run in this order, so the commit happens only after both pass.
    if (issue.step() == StepResult::Error || db_.changes() != 1 || !transaction.commit().ok()) return expired();
    return withParameters(target, '?', "code=" + percentEncode(authCode));
  }
  // Without a challenge the session is created at once and its tokens go into the fragment, which
  // browsers do not send to the server.
  auto session = issueSession(userId, "otp");
  if (!session.ok() || !transaction.commit().ok()) return expired();
  const json& s = *session;
  return withParameters(target, '#',
                        "access_token=" + s["access_token"].get<std::string>() +
                            "&expires_at=" + std::to_string(s["expires_at"].get<std::int64_t>()) +
                            "&expires_in=" + std::to_string(s["expires_in"].get<std::int64_t>()) + "&refresh_token=" +
                            s["refresh_token"].get<std::string>() + "&token_type=bearer&type=recovery");
}

Result<AccessContext> AuthService::authenticate(const std::string& authorization) {
  constexpr std::string_view prefix = "Bearer ";
  // The length test comes first because std::equal reads as many characters as the prefix has. It
  // also refuses "Bearer " with nothing after it. The word is matched in any case, so "bearer"
  // works.
  if (authorization.size() <= prefix.size() ||
      !std::equal(prefix.begin(), prefix.end(), authorization.begin(),
                  [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
    return ApiError{401, "no_authorization", "This endpoint requires a valid Bearer token"};
  }
  const JwtCheck check = verifyJwtHs256(authorization.substr(prefix.size()), jwtSecret_, config_.nowMs() / 1000);
  if (!check.claims) {
    const char* reason = check.failure == JwtFailure::Expired        ? "token has invalid claims: token is expired"
                         : check.failure == JwtFailure::BadSignature ? "signature is invalid"
                                                                     : "token is malformed";
    return ApiError{403, "bad_jwt", std::string("invalid JWT: unable to parse or verify signature, ") + reason};
  }
  const json& claims = *check.claims;
  // Missing claims become empty strings and then fail the checks below. A service role token is
  // refused here because its role is not "authenticated".
  const std::string sub = claims.value("sub", "");
  const std::string sessionId = claims.value("session_id", "");
  if (!crypto::isUuid(sub) || claims.value("role", "") != "authenticated") {
    return ApiError{403, "bad_jwt", "invalid claim: missing sub claim"};
  }
  std::lock_guard lock(db_.mutex());
  // A valid signature is not enough. Looking up the session makes logout, token reuse and a
  // password change take effect at once instead of when the access token expires. The row must
  // also belong to the user named in the token.
  Statement session = db_.prepare("SELECT 1 FROM auth_sessions WHERE id = ? AND user_id = ?");
  session.bindAll({sessionId, sub});
  if (session.step() != StepResult::Row) {
    return ApiError{403, "session_not_found", "Session from session_id claim in JWT does not exist"};
  }
  return AccessContext{sub, sessionId};
}

Result<json> AuthService::currentUser(const AccessContext& context) {
  std::lock_guard lock(db_.mutex());
  return userJson(context.userId);
}

// Only the password can be changed; other fields in the body are ignored, and a missing or null
// password just returns the current user.
Result<json> AuthService::updateUser(const AccessContext& context, const json& body) {
  const auto password = body.find("password");
  if (password == body.end() || password->is_null()) return currentUser(context);
  if (!password->is_string()) return ApiError{400, "validation_failed", "password must be a string"};
  const std::string newPassword = password->get<std::string>();
  if (newPassword.size() < kMinPasswordLength) {
    return ApiError{422, "weak_password", "Password should be at least 6 characters.", "length"};
  }
  std::string currentHash;
  {
    // As in sign-in, only the read is locked. The two slow steps, comparing with the old hash and
    // making the new one, run without it.
    std::lock_guard lock(db_.mutex());
    Statement query = db_.prepare("SELECT password_hash FROM auth_users WHERE id = ?");
    query.bind(1, context.userId);
    if (query.step() != StepResult::Row) return ApiError{404, "user_not_found", "User not found"};
    currentHash = query.columnText(0);
  }
  if (PasswordHasher::verify(currentHash, newPassword)) {
    return ApiError{422, "same_password", "New password should be different from the old password."};
  }
  const std::string newHash = hasher_.hash(newPassword);
  if (newHash.empty()) return internalError();

  std::lock_guard lock(db_.mutex());
  Transaction transaction(db_);
  // Clearing the recovery fields also makes a reset link still waiting in the mailbox useless once
  // the password has changed.
  Statement update = db_.prepare(
      "UPDATE auth_users SET password_hash = ?, updated_at = ?, recovery_token_hash = NULL, "
      "recovery_flow_state_id = NULL WHERE id = ?");
  update.bindAll({newHash, isoUtcFromMs(config_.nowMs()), context.userId});
  // A new password ends every other session: whoever knew the old one is signed out.
  Statement others = db_.prepare("DELETE FROM auth_sessions WHERE user_id = ? AND id <> ?");
  others.bindAll({context.userId, context.sessionId});
  if (update.step() == StepResult::Error || others.step() == StepResult::Error) return internalError();
  // Read after the update and before the commit, so the answer carries the new updated_at.
  auto user = userJson(context.userId);
  if (!user.ok()) return user;
  if (!transaction.commit().ok()) return internalError();
  return user;
}

// An empty scope means "global". The scope only selects one of three fixed statements and is never
// put into the SQL. Ending sessions that are already gone counts as success.
Status AuthService::logout(const AccessContext& context, const std::string& scope) {
  std::string sql;
  if (scope.empty() || scope == "global") {
    sql = "DELETE FROM auth_sessions WHERE user_id = ?1";
  } else if (scope == "local") {
    sql = "DELETE FROM auth_sessions WHERE user_id = ?1 AND id = ?2";
  } else if (scope == "others") {
    sql = "DELETE FROM auth_sessions WHERE user_id = ?1 AND id <> ?2";
  } else {
    return ApiError{400, "validation_failed", "Unsupported logout scope \"" + scope + "\""};
  }
  std::lock_guard lock(db_.mutex());
  Statement end = db_.prepare(sql);
  end.bind(1, context.userId);
  // The global statement has no second parameter, so the session is bound only where ?2 occurs.
  if (sql.find("?2") != std::string::npos) end.bind(2, context.sessionId);
  if (end.step() == StepResult::Error) return internalError();
  return success();
}

// Checks the signature, expiry and role but no session row, since the token only has to name the
// role. A missing prefix, a bad token and a wrong role all give the same refusal. Unlike
// authenticate(), the prefix must match in case.
Status AuthService::requireServiceRole(const std::string& authorization) const {
  constexpr std::string_view prefix = "Bearer ";
  const JwtCheck check = authorization.rfind(prefix, 0) == 0
                             ? verifyJwtHs256(authorization.substr(prefix.size()), jwtSecret_, config_.nowMs() / 1000)
                             : JwtCheck{};
  if (!check.claims || check.claims->value("role", "") != "service_role") {
    return ApiError{403, "not_admin", "User not allowed"};
  }
  return success();
}

Result<json> AuthService::adminUser(const std::string& authorization, const std::string& userId) {
  // Permission is checked before the id, so a caller without it learns nothing about which users
  // exist.
  if (auto allowed = requireServiceRole(authorization); !allowed.ok()) return allowed.error();
  if (!crypto::isUuid(userId)) return ApiError{404, "user_not_found", "User not found"};
  std::lock_guard lock(db_.mutex());
  return userJson(userId);
}

Status AuthService::deleteUser(const std::string& authorization, const std::string& userId) {
  if (auto allowed = requireServiceRole(authorization); !allowed.ok()) return allowed;
  if (!crypto::isUuid(userId)) return ApiError{404, "user_not_found", "User not found"};
  std::lock_guard lock(db_.mutex());
  Statement remove = db_.prepare("DELETE FROM auth_users WHERE id = ?");
  remove.bind(1, userId);
  if (remove.step() == StepResult::Error) return internalError();
  // Deleting an unknown id is no database error, so the row count tells the two apart. It is read
  // under the same lock, before another statement can change it.
  if (db_.changes() == 0) return ApiError{404, "user_not_found", "User not found"};
  return success();
}

}  // namespace tonvik::backend
