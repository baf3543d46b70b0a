#pragma once
// Sliding-window request counter per key (client address, user id).

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tonvik::backend {

class SlidingWindowLimiter {
 public:
  SlidingWindowLimiter(int maxEvents, std::int64_t windowMs) : maxEvents_(maxEvents), windowMs_(windowMs) {}

  // Records the event and returns true when it is within the limit; refused events are not counted.
  bool tryAcquire(const std::string& key, std::int64_t nowMs);

 private:
  void forgetIdleKeys(std::int64_t nowMs);

  int maxEvents_;
  std::int64_t windowMs_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<std::int64_t>> events_;
  std::int64_t lastSweepMs_ = 0;
};

}  // namespace tonvik::backend
