/*
 * Verifies and produces HS256 tokens, which are three base64url parts joined by dots. Verification
 * splits the text, decodes the parts, recomputes the HMAC over the first two parts as they
 * arrived, and parses the claims only once the signature matches. Signing builds the same layout
 * from a payload. No state is kept between calls; the caller supplies the secret and the current
 * time.
 */
#include "service/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <optional>

namespace tonvik::processing {

namespace {

// Three bytes become four characters of six bits each. A tail of one byte gives two characters and
// a tail of two gives three, with no "=" padding: the byte "M" (77) becomes indexes 19 and 16, so
// "TQ".
std::string base64UrlEncode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Adding to i instead of subtracting from size() keeps inputs shorter than two bytes from
  // wrapping the unsigned length.
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == data.size()) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == data.size()) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Padding is optional, as reading ends at the first "=". Fewer than eight leftover bits are
// dropped: "TQ" carries 12 bits, giving "M" and four spare ones.
std::optional<std::string> base64UrlDecode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    // At most 12 pending bits matter here; older ones shift out of the unsigned buffer harmlessly.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac.data(), &length);
  return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

}  // namespace

dsp::Result<JwtClaims> verifyHs256(std::string_view token, std::string_view secret, long long nowSec) {
  const auto firstDot = token.find('.');
  const auto secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  // Exactly two dots are required; a missing first dot carries npos through to this check.
  if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos)
    return dsp::Error{"malformed token"};
  const auto headerText = base64UrlDecode(token.substr(0, firstDot));
  const auto payloadText = base64UrlDecode(token.substr(firstDot + 1, secondDot - firstDot - 1));
  const auto signature = base64UrlDecode(token.substr(secondDot + 1));
  if (!headerText || !payloadText || !signature) return dsp::Error{"malformed token"};
  // With exceptions turned off, bad JSON yields a discarded value, which is_object() rejects.
  const auto header = nlohmann::json::parse(*headerText, nullptr, false);
  if (!header.is_object() || header.value("alg", "") != "HS256") return dsp::Error{"unsupported token algorithm"};
  const std::string expected = hmacSha256(secret, token.substr(0, secondDot));
  // Sizes are compared first because CRYPTO_memcmp reads the full expected length from both
  // buffers.
  if (signature->size() != expected.size() || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return dsp::Error{"invalid token signature"};
  const auto payload = nlohmann::json::parse(*payloadText, nullptr, false);
  if (!payload.is_object()) return dsp::Error{"malformed token"};
  if (!payload.contains("exp") || !payload["exp"].is_number()) return dsp::Error{"token has no expiry"};
  const long long exp = payload["exp"].get<long long>();
  // The expiry second itself is already too late: exp 1000 passes at 999 and fails at 1000.
  if (exp <= nowSec) return dsp::Error{"token expired"};
  if (!payload.contains("sub") || !payload["sub"].is_string() || payload["sub"].get<std::string>().empty())
    return dsp::Error{"token has no subject"};
  return JwtClaims{payload["sub"].get<std::string>(), exp};
}

// Claims are not checked here, so a payload lacking "exp" or "sub" gets signed but verifyHs256
// refuses it.
std::string signHs256(const nlohmann::json& payload, std::string_view secret) {
  const std::string signingInput =
      base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64UrlEncode(payload.dump());
  return signingInput + "." + base64UrlEncode(hmacSha256(secret, signingInput));
}

}  // namespace tonvik::processing
