/*
 * Wraps libsodium's random source, SHA-256 and hex encoding behind functions that take and return
 * std::string as a byte container. The random helpers all draw from randomBytes, and the UUID and
 * hex digest are rendered through toHex. initialise has to succeed first, and it throws when it
 * cannot.
 */
#include "crypto.hpp"

#include <sodium.h>

#include <stdexcept>

namespace tonvik::backend::crypto {

void initialise() {
  if (sodium_init() < 0) {
    throw std::runtime_error("libsodium could not be initialised");
  }
}

std::string randomBytes(std::size_t count) {
  std::string out(count, '\0');
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string randomToken(std::size_t byteCount) { return base64UrlEncode(randomBytes(byteCount)); }

std::string randomUuid() {
  std::string bytes = randomBytes(16);
  // Overwrites the version nibble with 4 and, on the next line, the top two variant bits with 10:
  // a random 0xff becomes 0x4f here and 0xbf there.
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = toHex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string sha256(std::string_view bytes) {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return out;
}

std::string sha256Hex(std::string_view bytes) { return toHex(sha256(bytes)); }

std::string toHex(std::string_view bytes) {
  // sodium_bin2hex also writes a terminating NUL, so the buffer holds one byte more than the
  // digits, and pop_back removes it again.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out.pop_back();
  return out;
}

}  // namespace tonvik::backend::crypto
