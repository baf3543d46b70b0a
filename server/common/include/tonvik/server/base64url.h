#pragma once
// base64url without padding, the encoding of token segments. Decoding is
// strict: a token must have exactly one spelling, so padding, whitespace, any
// character outside the URL-safe alphabet and non-zero leftover bits are refused.

#include <optional>
#include <string>
#include <string_view>

namespace tonvik::server {

std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace tonvik::server
