#pragma once
// The backend's account administration, as this service uses it: whether a
// user's account still exists, and deleting it. The backend only lets a
// service-role token in; this service mints one from the shared signing
// secret for each request and never takes one from a caller.
#include <chrono>
#include <string>

#include "tonvik/server/result.h"

namespace tonvik::processing {

class BackendAccounts {
 public:
  BackendAccounts(std::string backendUrl, std::string signingSecret, std::chrono::milliseconds timeout)
      : backendUrl_(std::move(backendUrl)), secret_(std::move(signingSecret)), timeout_(timeout) {}

  // false when the backend knows no such account (or never could: not a user id).
  server::Result<bool> accountExists(const std::string& userId) const;
  // false when there was no such account left to delete.
  server::Result<bool> deleteAccount(const std::string& userId) const;

 private:
  server::Result<bool> call(const char* method, const std::string& userId) const;

  std::string backendUrl_;
  std::string secret_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tonvik::processing
