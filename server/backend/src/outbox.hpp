#pragma once
// Mail is not sent: each message is written as one file into the outbox folder,
// where a developer (or a test) picks up the verify link.

#include "api_error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace tonvik::backend {

class Outbox {
 public:
  explicit Outbox(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Writes "<epoch ms>-<random>.eml" with mode 0600 (the link inside is a credential).
  Result<std::filesystem::path> writeRecoveryMail(const std::string& toEmail, const std::string& verifyUrl,
                                                  std::int64_t nowMs) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace tonvik::backend
