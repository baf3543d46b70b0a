/*
 * Parses JSON only after a linear scan has bounded its nesting, so input that is too deep never
 * reaches the parser; either failure becomes a 400 error.
 */
#include "tonvik/server/json_input.h"

#include <string>

namespace tonvik::server {

int jsonNestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    // Brackets inside a string do not count, and an escaped quote does not end it.
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      // Stops early, so the result is not the full depth: "[[[[" with limit 2 returns 3.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Result<nlohmann::json> parseJson(std::string_view text, int maxDepth) {
  if (jsonNestingDepth(text, maxDepth) > maxDepth)
    return Error{400, "json_too_deep", "JSON nested deeper than the limit of " + std::to_string(maxDepth) + " levels"};
  // The final false yields a discarded value instead of an exception.
  auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) return Error{400, "bad_json", "invalid JSON"};
  return parsed;
}

}  // namespace tonvik::server
