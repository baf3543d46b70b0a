/*
 * Builds and checks compact HS256 tokens: three base64url parts joined by dots, the last being an
 * HMAC over the first two. Verification goes from shape to algorithm, signature and expiry, and
 * hands out claims only after the last step.
 */
#include "jwt.hpp"

#include "crypto.hpp"

namespace tonvik::backend {

std::string signJwtHs256(const nlohmann::json& claims, std::string_view secret) {
  const nlohmann::json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  const std::string signingInput =
      crypto::base64UrlEncode(header.dump()) + "." + crypto::base64UrlEncode(claims.dump());
  return signingInput + "." + crypto::base64UrlEncode(crypto::hmacSha256(secret, signingInput));
}

JwtCheck verifyJwtHs256(std::string_view token, std::string_view secret, std::int64_t nowSec) {
  // Starts out as Malformed without claims, so the plain early returns below report exactly that.
  JwtCheck check;
  const auto firstDot = token.find('.');
  const auto secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos) {
    return check;
  }
  // With dots at 3 and 7, as in "aaa.bbb.ccc", the parts are substr(0, 3), substr(4, 3) and
  // substr(8).
  const auto headerBytes = crypto::base64UrlDecode(token.substr(0, firstDot));
  const auto payloadBytes = crypto::base64UrlDecode(token.substr(firstDot + 1, secondDot - firstDot - 1));
  const auto signature = crypto::base64UrlDecode(token.substr(secondDot + 1));
  if (!headerBytes || !payloadBytes || !signature) return check;

  const auto header = nlohmann::json::parse(*headerBytes, nullptr, false);
  auto payload = nlohmann::json::parse(*payloadBytes, nullptr, false);
  if (!header.is_object() || !payload.is_object()) return check;
  // The algorithm is fixed here, never taken from the token: "none" or RS/HS confusion must not verify.
  if (header.value("alg", "") != "HS256") {
    check.failure = JwtFailure::BadSignature;
    return check;
  }
  // The HMAC covers the encoded text as received; dumping the parsed JSON again could give
  // different bytes.
  const std::string expected = crypto::hmacSha256(secret, token.substr(0, secondDot));
  if (!crypto::constantTimeEquals(expected, *signature)) {
    check.failure = JwtFailure::BadSignature;
    return check;
  }
  const auto exp = payload.find("exp");
  if (exp == payload.end() || !exp->is_number()) return check;
  // Reached only with a matching signature, so Expired implies a genuine token. The expiry second
  // itself is too late: exp 1000 passes at 999 and fails at 1000.
  if (exp->get<double>() <= static_cast<double>(nowSec)) {
    check.failure = JwtFailure::Expired;
    return check;
  }
  check.claims = std::move(payload);
  return check;
}

}  // namespace tonvik::backend
