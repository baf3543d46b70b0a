/*
 * Turns a caller's token into a user or a reason for refusal. tokenUser() has the token verified
 * first and reads its claims only after that; role, audience and subject are then checked in turn,
 * and the first failure decides the error. userOfAccessToken() runs the same checks and drops the
 * email.
 */
#include "service/access.h"

#include <algorithm>

#include "tonvik/server/jwt.h"

namespace tonvik::processing {

server::Result<TokenUser> tokenUser(std::string_view token, std::string_view secret, long long nowSec) {
  const server::JwtCheck check = server::verifyJwtHs256(token, secret, nowSec);
  if (!check.claims) {
    switch (check.failure) {
      case server::JwtFailure::Expired: return server::Error{"token expired"};
      case server::JwtFailure::BadSignature: return server::Error{"invalid token signature"};
      case server::JwtFailure::Malformed: return server::Error{"malformed token"};
    }
  }
  const nlohmann::json& claims = *check.claims;
  const auto role = claims.find("role");
  if (role == claims.end() || !role->is_string() || role->get<std::string>() != "authenticated")
    return server::Error{"not a user token"};
  // A token without an audience passes. When there is one, it may be a string or an array that
  // contains kUserAudience; another type is refused.
  if (const auto aud = claims.find("aud"); aud != claims.end()) {
    const bool matches = aud->is_string()
                             ? aud->get<std::string>() == kUserAudience
                             : aud->is_array() && std::find(aud->begin(), aud->end(), kUserAudience) != aud->end();
    if (!matches) return server::Error{"token is for another audience"};
  }
  const auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string() || sub->get<std::string>().empty())
    return server::Error{"token has no subject"};
  // Optional: when absent or not a string, the email becomes empty and the token still counts.
  const auto email = claims.find("email");
  return TokenUser{sub->get<std::string>(),
                   email != claims.end() && email->is_string() ? email->get<std::string>() : std::string()};
}

server::Result<std::string> userOfAccessToken(std::string_view token, std::string_view secret, long long nowSec) {
  auto user = tokenUser(token, secret, nowSec);
  if (!user) return user.error();
  return user->id;
}

}  // namespace tonvik::processing
