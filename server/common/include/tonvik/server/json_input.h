#pragma once
// Every JSON document the servers read from outside goes through here. The
// parser recurses once per nesting level, so a small body of brackets could
// exhaust a thread's stack; the depth is counted before parsing starts.

#include <nlohmann/json.hpp>

#include <string_view>

#include "tonvik/server/result.h"

namespace tonvik::server {

inline constexpr int kMaxJsonDepth = 64;

// Error codes: "json_too_deep" (message names the limit) or "bad_json"; both with status 400.
Result<nlohmann::json> parseJson(std::string_view text, int maxDepth = kMaxJsonDepth);

// Deepest array/object nesting of the text (strings skipped); stops counting past `limit`.
int jsonNestingDepth(std::string_view text, int limit);

}  // namespace tonvik::server
