#pragma once
// HS256 JSON Web Tokens: issued by the backend (access tokens, the anon key),
// checked by both servers with the same secret. Only HS256 is accepted, never
// what the token's header asks for; the signature is compared in constant time.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tonvik::server {

enum class JwtFailure { Malformed, BadSignature, Expired };

struct JwtCheck {
  std::optional<nlohmann::json> claims;  // set when the token is valid
  JwtFailure failure = JwtFailure::Malformed;
};

std::string signJwtHs256(const nlohmann::json& claims, std::string_view secret);

// Valid means: three strict base64url segments, a JSON object header with alg
// HS256, a matching signature, and a numeric "exp" later than nowSec (every
// token the backend issues expires).
JwtCheck verifyJwtHs256(std::string_view token, std::string_view secret, std::int64_t nowSec);

std::string hmacSha256(std::string_view key, std::string_view message);  // raw digest
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tonvik::server
