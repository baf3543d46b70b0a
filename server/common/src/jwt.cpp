/*
 * Signs and checks three-part HS256 tokens. Signing joins the base64url header and claims with a
 * dot and appends the HMAC of exactly those characters; checking splits at the dots, decodes and
 * parses, then recomputes the HMAC before looking at the expiry. Claims are filled in only after
 * every check has passed.
 */
#include "tonvik/server/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>

#include "tonvik/server/base64url.h"
#include "tonvik/server/json_input.h"

namespace tonvik::server {

std::string hmacSha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  // The digest is raw bytes that may include zeros, so the length HMAC reported sets the string's
  // size.
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both; its time does
  // not depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string signJwtHs256(const nlohmann::json& claims, std::string_view secret) {
  const std::string signingInput =
      base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64UrlEncode(claims.dump());
  return signingInput + "." + base64UrlEncode(hmacSha256(secret, signingInput));
}

JwtCheck verifyJwtHs256(std::string_view token, std::string_view secret, std::int64_t nowSec) {
  JwtCheck check;
  const auto firstDot = token.find('.');
  // Without the npos test, firstDot + 1 would wrap to 0 and search from the start again.
  const auto secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos) return check;
  const auto headerBytes = base64UrlDecode(token.substr(0, firstDot));
  // For "aa.bbb.c" the dots are at 2 and 6, so the payload is 6 - 2 - 1 = 3 characters from index
  // 3.
  const auto payloadBytes = base64UrlDecode(token.substr(firstDot + 1, secondDot - firstDot - 1));
  const auto signature = base64UrlDecode(token.substr(secondDot + 1));
  if (!headerBytes || !payloadBytes || !signature) return check;

  const auto header = parseJson(*headerBytes);
  auto payload = parseJson(*payloadBytes);
  if (!header.ok() || !payload.ok() || !header->is_object() || !payload->is_object()) return check;
  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    check.failure = JwtFailure::BadSignature;
    return check;
  }
  // The HMAC covers the text as received; dumping the parsed JSON again could change spacing or
  // key order.
  if (!constantTimeEquals(hmacSha256(secret, token.substr(0, secondDot)), *signature)) {
    check.failure = JwtFailure::BadSignature;
    return check;
  }
  const auto exp = payload->find("exp");
  if (exp == payload->end() || !exp->is_number()) return check;
  // The expiry second itself is too late: exp 1000 at nowSec 1000 is expired.
  if (exp->get<double>() <= static_cast<double>(nowSec)) {
    check.failure = JwtFailure::Expired;
    return check;
  }
  check.claims = std::move(payload).value();
  return check;
}

}  // namespace tonvik::server
