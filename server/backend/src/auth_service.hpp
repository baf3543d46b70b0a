#pragma once
// The auth subset of the hosted service: password sign-in, refresh-token rotation with reuse detection,
// password recovery with PKCE (mail goes to the outbox), the current user, password change and sign-out.

#include "api_error.hpp"
#include "backend_config.hpp"
#include "common.hpp"
#include "outbox.hpp"
#include "password_hasher.hpp"
#include "rate_limiter.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace tonvik::backend {

// Who an access token speaks for, after its session was found alive.
struct AccessContext {
  std::string userId;
  std::string sessionId;
};

class AuthService {
 public:
  AuthService(Database& db, const BackendConfig& config, std::string jwtSecret, Outbox outbox);

  // Accounts are created by the operator only. Returns the new user's id.
  Result<std::string> createUser(const std::string& email, const std::string& password);

  // Counts one /token request of a client address; 429 over_request_rate_limit beyond the window's allowance.
  Status admitTokenRequest(const std::string& clientAddress);

  Result<nlohmann::json> signInWithPassword(const std::string& email, const std::string& password);
  Result<nlohmann::json> refresh(const std::string& refreshToken);
  Result<nlohmann::json> exchangeCode(const std::string& authCode, const std::string& codeVerifier);

  // redirectTo may be empty (then the site URL is used). Unknown addresses succeed silently.
  Status recover(const std::string& email, const std::string& codeChallenge, const std::string& challengeMethod,
                 const std::string& redirectTo);
  // Always yields the Location of a 303: the return link with ?code= (PKCE), #access_token= (implicit) or error=.
  std::string verify(const std::string& token, const std::string& type, const std::string& redirectTo);

  // From an "Authorization" header value.
  Result<AccessContext> authenticate(const std::string& authorization);
  Result<nlohmann::json> currentUser(const AccessContext& context);
  Result<nlohmann::json> updateUser(const AccessContext& context, const nlohmann::json& body);
  Status logout(const AccessContext& context, const std::string& scope);

  // Admin API for trusted services holding the signing secret: the bearer must be a service_role JWT.
  // The user object, 404 user_not_found for an account that does not exist (or no longer does).
  Result<nlohmann::json> adminUser(const std::string& authorization, const std::string& userId);
  // Deleting a user removes their sessions and rows; their event-log rows stay without a user.
  Status deleteUser(const std::string& authorization, const std::string& userId);

 private:
  // Caller holds the database lock and an open transaction.
  Result<nlohmann::json> issueSession(const std::string& userId, const std::string& method);
  Result<nlohmann::json> sessionResponse(const std::string& userId, const std::string& sessionId,
                                         const std::string& refreshToken);
  Result<nlohmann::json> userJson(const std::string& userId);
  bool redirectAllowed(const std::string& url) const;
  Status requireServiceRole(const std::string& authorization) const;

  Database& db_;
  const BackendConfig& config_;
  std::string jwtSecret_;
  Outbox outbox_;
  PasswordHasher hasher_;
  SlidingWindowLimiter tokenLimiter_;
};

}  // namespace tonvik::backend
