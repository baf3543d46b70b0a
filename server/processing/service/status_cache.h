#pragma once
// Status documents of finished jobs, ready to send. A job that is complete or
// failed never changes again, yet the workstation may poll it many times a
// second, and a complete job's document carries every note and envelope of
// the result: answering it from here costs a copy, not a database read and a
// JSON round trip per poll. Bounded by bytes; the oldest entries go first.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tonvik::processing {

class StatusCache {
 public:
  explicit StatusCache(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  std::shared_ptr<const std::string> find(const std::string& jobId) const {
    std::lock_guard lock(mutex_);
    const auto it = documents_.find(jobId);
    return it == documents_.end() ? nullptr : it->second;
  }

  // A job that no longer exists must not be answered from here.
  void forget(const std::string& jobId) {
    std::lock_guard lock(mutex_);
    const auto it = documents_.find(jobId);
    if (it == documents_.end()) return;
    bytes_ -= it->second->size();
    documents_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), jobId));
  }

  void put(const std::string& jobId, std::shared_ptr<const std::string> document) {
    if (document->size() > maxBytes_) return;
    std::lock_guard lock(mutex_);
    if (!documents_.emplace(jobId, document).second) return;
    order_.push_back(jobId);
    bytes_ += document->size();
    while (bytes_ > maxBytes_) {
      const auto oldest = documents_.find(order_.front());
      bytes_ -= oldest->second->size();
      documents_.erase(oldest);
      order_.pop_front();
    }
  }

 private:
  const std::size_t maxBytes_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> documents_;
  std::deque<std::string> order_;
  std::size_t bytes_ = 0;
};

}  // namespace tonvik::processing
