/*
 * Makes and checks Argon2id password strings through libsodium, at a cost picked by preset or
 * name, and keeps one lazily made decoy hash per PasswordHasher.
 */
#include "password_hasher.hpp"

#include "crypto.hpp"

#include <sodium.h>

#include <mutex>

namespace tonvik::backend {

PasswordHashCost PasswordHashCost::interactive() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}
PasswordHashCost PasswordHashCost::moderate() {
  return {crypto_pwhash_OPSLIMIT_MODERATE, crypto_pwhash_MEMLIMIT_MODERATE};
}
PasswordHashCost PasswordHashCost::minimum() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

std::optional<PasswordHashCost> PasswordHashCost::fromName(std::string_view name) {
  if (name == "min") return minimum();
  if (name == "interactive") return interactive();
  if (name == "moderate") return moderate();
  return std::nullopt;
}

std::string PasswordHasher::hash(std::string_view password) const {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost_.opsLimit, cost_.memLimitBytes,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return {};
  }
  return out;
}

bool PasswordHasher::verify(std::string_view storedHash, std::string_view password) {
  // libsodium reads the hash as a C string, and a string_view need not end in a zero byte, so a
  // terminated copy is made first.
  const std::string terminated(storedHash);
  return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

const std::string& PasswordHasher::decoyHash() const {
  // Being static, the mutex is shared by all hashers. A failed hash leaves decoy_ empty, and the
  // next call tries again.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (decoy_.empty()) decoy_ = hash(crypto::randomToken(24));
  return decoy_;
}

}  // namespace tonvik::backend
