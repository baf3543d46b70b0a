// Token checking: whatever the bytes, the checker answers without fault, and
// strict base64url gives every byte string exactly one spelling.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/access.h"
#include "tonvik/server/base64url.h"
#include "tonvik/server/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr const char* kSecret = "fuzzing-secret-fuzzing-secret-fuzzing";
  (void)tonvik::server::verifyJwtHs256(text, kSecret, 1'700'000'000);
  (void)tonvik::processing::userOfAccessToken(text, kSecret, 1'700'000'000);
  if (const auto decoded = tonvik::server::base64UrlDecode(text)) {
    if (tonvik::server::base64UrlEncode(*decoded) != text) std::abort();
  }
  const std::string encoded = tonvik::server::base64UrlEncode(text);
  const auto back = tonvik::server::base64UrlDecode(encoded);
  if (!back || *back != text) std::abort();
  return 0;
}
