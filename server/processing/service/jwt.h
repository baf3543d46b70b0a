#pragma once
// HS256 JSON Web Tokens as issued by the backend: only HS256 is accepted,
// the signature is compared in constant time, and "exp" and "sub" must be set.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "dsp/result.h"

namespace tonvik::processing {

struct JwtClaims {
  std::string subject;
  long long expiresAtSec = 0;
};

dsp::Result<JwtClaims> verifyHs256(std::string_view token, std::string_view secret, long long nowSec);

// Signs a payload; the service itself never issues tokens, but its tests and tools do.
std::string signHs256(const nlohmann::json& payload, std::string_view secret);

}  // namespace tonvik::processing
