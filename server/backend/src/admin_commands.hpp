#pragma once
// Operator commands that change the database directly (no HTTP): content seeding.

#include "api_error.hpp"
#include "common.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tonvik::backend {

struct SeedContent {
  std::optional<std::string> termsTitle;
  std::optional<std::string> termsText;
  std::optional<std::string> aboutText;
};

struct SeedOutcome {
  std::optional<std::int64_t> termsVersion;  // the version number given to the new terms
};

// New terms get the next version_number; the about text replaces app_content "about_me". One transaction.
Result<SeedOutcome> seedContent(Database& db, const SeedContent& content, std::int64_t nowMs);

}  // namespace tonvik::backend
