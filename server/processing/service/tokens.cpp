/*
 * Makes ids from OpenSSL's random generator and checks whether a text has the exact shape of such
 * an id or of a stem key.
 */
#include "service/tokens.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace tonvik::processing {

std::string newToken() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("the random number generator failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (unsigned char b : bytes) {
    // High half first: byte 0x3f becomes "3f", so sixteen bytes give the 32 characters isToken
    // demands.
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xf]);
  }
  return token;
}

bool isToken(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool isStemKey(std::string_view text) {
  // The empty test must stay ahead of text[0], which has no character to read otherwise.
  if (text.empty() || text.size() > 40 || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace tonvik::processing
