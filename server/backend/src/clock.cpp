/*
 * Reads the system clock as milliseconds since the Unix epoch and turns such values into UTC text
 * for timestamps and mail dates.
 */
#include "clock.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tonvik::backend {

std::int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string isoUtcFromMs(std::int64_t epochMs) {
  const std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  // The remainder below one second is widened from three digits to six: 1714566896789 splits into
  // second 1714566896 and 789 * 1000, printed as .789000. The offset is fixed because gmtime_r
  // yields UTC.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06d+00:00", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(epochMs % 1000) * 1000);
  return text;
}

std::string rfc2822FromMs(std::int64_t epochMs) {
  const std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return text;
}

}  // namespace tonvik::backend
