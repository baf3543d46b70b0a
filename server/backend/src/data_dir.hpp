#pragma once
// The backend's data folder: database file, signing secret, anon key and the outbox of sent mail.

#include "api_error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace tonvik::backend {

class DataDir {
 public:
  // Creates the folder (0700) and, on first use, the signing secret (0600) and the anon key.
  static Result<DataDir> open(const std::filesystem::path& root, std::int64_t nowSec);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path databasePath() const { return root_ / "backend.sqlite3"; }
  std::filesystem::path outboxPath() const { return root_ / "outbox"; }
  std::filesystem::path jwtSecretPath() const { return root_ / "jwt_secret"; }
  std::filesystem::path anonKeyPath() const { return root_ / "anon_key"; }

  // HMAC key of every token: the ASCII text of the secret file, surrounding white space removed.
  const std::string& jwtSecret() const { return jwtSecret_; }
  const std::string& anonKey() const { return anonKey_; }

 private:
  std::filesystem::path root_;
  std::string jwtSecret_;
  std::string anonKey_;
};

}  // namespace tonvik::backend
