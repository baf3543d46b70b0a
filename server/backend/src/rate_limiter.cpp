#include "rate_limiter.hpp"

namespace tonvik::backend {

bool SlidingWindowLimiter::tryAcquire(const std::string& key, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  forgetIdleKeys(nowMs);
  auto& times = events_[key];
  while (!times.empty() && times.front() <= nowMs - windowMs_) times.pop_front();
  if (static_cast<int>(times.size()) >= maxEvents_) return false;
  times.push_back(nowMs);
  return true;
}

void SlidingWindowLimiter::forgetIdleKeys(std::int64_t nowMs) {
  // Bounded memory under many distinct addresses: drop keys whose newest event left the window.
  if (nowMs - lastSweepMs_ < windowMs_) return;
  lastSweepMs_ = nowMs;
  for (auto it = events_.begin(); it != events_.end();) {
    if (it->second.empty() || it->second.back() <= nowMs - windowMs_) {
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tonvik::backend
