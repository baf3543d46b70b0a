#pragma once
// Tunables of one backend instance. Defaults follow the hosted service; tests shrink the windows and costs.

#include "clock.hpp"
#include "password_hasher.hpp"
#include "tonvik/server/http_limits.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tonvik::backend {

struct BackendConfig {
  // Base of links in mail; empty = http://127.0.0.1:{bound port}.
  std::string publicUrl;
  // Where verify redirects when redirect_to is missing or not allowed.
  std::string siteUrl = "tonvik://reset-password";
  // redirect_to must equal one of these or start with one that ends in "/" or "://" (no open redirects).
  std::vector<std::string> allowedRedirects = {"tonvik://"};

  std::int64_t accessTokenTtlSec = 3600;
  std::int64_t recoveryTokenTtlMs = 3'600'000;
  std::int64_t flowStateTtlMs = 300'000;

  int tokenRequestsPerWindow = 30;  // per client address, on /token
  std::int64_t tokenRateWindowMs = 300'000;
  std::int64_t emailIntervalMs = 60'000;  // one recovery mail per user per interval

  PasswordHashCost passwordCost = PasswordHashCost::interactive();
  NowMsFn nowMs = systemNowMs;
  bool logRequests = false;

  // REST and auth bodies are small JSON documents: 1 MB is far above any the client sends.
  server::HttpLimits http{.maxBodyBytes = 1024 * 1024, .requestTimeout = std::chrono::milliseconds(10'000)};
};

}  // namespace tonvik::backend
