#pragma once
// Session and job ids are random tokens; every id or stem key that arrives
// from outside passes one of these checks before it touches a path or query.
#include <string>
#include <string_view>

namespace tonvik::processing {

// 32 lowercase hex characters from the OpenSSL CSPRNG (128 bits).
std::string newToken();
bool isToken(std::string_view text);
// Stem keys: a lowercase letter, then lowercase letters, digits or '_', at most 40 characters.
bool isStemKey(std::string_view text);

}  // namespace tonvik::processing
