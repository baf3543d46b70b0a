#pragma once
// Time as the backend sees it. Injected everywhere so expiry and rate windows are testable without sleeping.

#include <cstdint>
#include <functional>
#include <string>

namespace tonvik::backend {

using NowMsFn = std::function<std::int64_t()>;

std::int64_t systemNowMs();
// ISO-8601 UTC with microseconds, the way the hosted database prints timestamptz: 2024-05-01T12:34:56.789000+00:00
std::string isoUtcFromMs(std::int64_t epochMs);
// RFC 2822 date for mail headers.
std::string rfc2822FromMs(std::int64_t epochMs);

}  // namespace tonvik::backend
