#pragma once
// HS256 JSON Web Tokens: the access tokens of signed-in users and the anon key.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tonvik::backend {

enum class JwtFailure { Malformed, BadSignature, Expired };

struct JwtCheck {
  std::optional<nlohmann::json> claims;  // set when the token is valid
  JwtFailure failure = JwtFailure::Malformed;
};

std::string signJwtHs256(const nlohmann::json& claims, std::string_view secret);

// Accepts only alg HS256 with a valid signature; a token carrying "exp" must not be expired at nowSec.
// Tokens without "exp" are refused too: everything this backend issues expires.
JwtCheck verifyJwtHs256(std::string_view token, std::string_view secret, std::int64_t nowSec);

}  // namespace tonvik::backend
