#pragma once
// A backend on 127.0.0.1 (port 0) in a temporary data folder, driven by a manual clock,
// and helpers that speak to it the way the client does.

#include "backend_server.hpp"
#include "common/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tonvik::backend::testing {

using nlohmann::json;

using testsupport::TempDir;

class ManualClock {
 public:
  std::int64_t nowMs() const { return nowMs_.load(); }
  void advanceMs(std::int64_t ms) { nowMs_ += ms; }
  NowMsFn function() {
    return [this] { return nowMs(); };
  }

 private:
  std::atomic<std::int64_t> nowMs_{1'767'225'600'000};  // 2026-01-01T00:00:00Z
};

std::string urlEncode(const std::string& text);
std::string outboxLink(const std::filesystem::path& mailFile);  // the verify URL written in a mail
std::vector<std::filesystem::path> outboxFiles(const std::filesystem::path& outbox);
json decodeJwtPayload(const std::string& token);

struct User {
  std::string id;
  std::string email;
  std::string password;
  json session;  // after signIn
  std::string accessToken() const { return session.at("access_token"); }
};

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Override to change limits before the server starts.
  virtual void tune(BackendConfig& config) {}

  httplib::Client client() const;
  httplib::Headers anonHeaders() const;  // apikey + Authorization: Bearer anon, newer error shape
  httplib::Headers userHeaders(const std::string& accessToken) const;

  User createUser(const std::string& email, const std::string& password = "correct horse");
  User signedInUser(const std::string& email);
  httplib::Result signIn(const std::string& email, const std::string& password);
  std::string signToken(const json& claims) const;  // with the server's own secret
  // apikey and bearer: a service-role key signed with the server's secret, as a trusted service sends it.
  httplib::Headers serviceRoleHeaders() const;

  TempDir dataDir_;
  ManualClock clock_;
  std::unique_ptr<BackendServer> server_;
  std::thread serverThread_;
  int port_ = 0;
};

}  // namespace tonvik::backend::testing
