#pragma once
// Small cryptographic helpers over libsodium and OpenSSL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tonvik::backend::crypto {

// Must be called once before any other helper (initialises libsodium).
void initialise();

std::string base64UrlEncode(std::string_view bytes);
// Strict: rejects padding, whitespace and characters outside the URL-safe alphabet.
std::optional<std::string> base64UrlDecode(std::string_view text);

std::string randomBytes(std::size_t count);
std::string randomToken(std::size_t byteCount);  // base64url of random bytes
std::string randomUuid();                          // RFC 4122 version 4, lower case
bool isUuid(std::string_view text);

std::string sha256(std::string_view bytes);        // raw digest
std::string sha256Hex(std::string_view bytes);
std::string hmacSha256(std::string_view key, std::string_view message);  // raw digest
bool constantTimeEquals(std::string_view a, std::string_view b);
std::string toHex(std::string_view bytes);

}  // namespace tonvik::backend::crypto
