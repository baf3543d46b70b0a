#pragma once
// Small cryptographic helpers over libsodium and OpenSSL.

#include "tonvik/server/base64url.h"
#include "tonvik/server/jwt.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tonvik::backend::crypto {

// Must be called once before any other helper (initialises libsodium).
void initialise();

// Shared with the processing service, so both read tokens the same way.
using server::base64UrlDecode;
using server::base64UrlEncode;
using server::constantTimeEquals;
using server::hmacSha256;

std::string randomBytes(std::size_t count);
std::string randomToken(std::size_t byteCount);  // base64url of random bytes
std::string randomUuid();                        // RFC 4122 version 4, lower case
bool isUuid(std::string_view text);

std::string sha256(std::string_view bytes);  // raw digest
std::string sha256Hex(std::string_view bytes);
std::string toHex(std::string_view bytes);

}  // namespace tonvik::backend::crypto
