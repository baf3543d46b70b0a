#pragma once
// Argon2id password hashes (libsodium's self-describing string format).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tonvik::backend {

struct PasswordHashCost {
  unsigned long long opsLimit;
  std::size_t memLimitBytes;

  static PasswordHashCost interactive();
  static PasswordHashCost moderate();
  static PasswordHashCost minimum();                                       // for tests only: fast, weak
  static std::optional<PasswordHashCost> fromName(std::string_view name);  // "min" | "interactive" | "moderate"
};

class PasswordHasher {
 public:
  explicit PasswordHasher(PasswordHashCost cost) : cost_(cost) {}

  // Empty on failure (out of memory).
  std::string hash(std::string_view password) const;
  // The stored string carries its own parameters, so hashes made at any cost verify.
  static bool verify(std::string_view storedHash, std::string_view password);
  // A hash of a random password, so a sign-in for an unknown e-mail costs as much as one for a known one.
  const std::string& decoyHash() const;

 private:
  PasswordHashCost cost_;
  mutable std::string decoy_;
};

}  // namespace tonvik::backend
