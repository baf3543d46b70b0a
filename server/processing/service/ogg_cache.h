#pragma once
// Ogg Vorbis copies of stored stems. Vorbis encoding costs more than a second
// per three-minute stem, so finished jobs queue their stems for encoding in
// the background, and a download that arrives first either waits for the
// encode already running for that stem or does it itself.
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tonvik/server/result.h"

namespace tonvik::processing {

class SessionStore;

class OggCache {
 public:
  OggCache(SessionStore& store, std::string dataDir);
  ~OggCache();
  OggCache(const OggCache&) = delete;
  OggCache& operator=(const OggCache&) = delete;

  // Absolute path of the up-to-date Ogg file of the stem, encoding it when needed.
  server::Result<std::string> ensure(const std::string& taskId, const std::string& stem);
  void prefetch(const std::string& taskId, const std::vector<std::string>& stems);
  void stop();

 private:
  void backgroundLoop();

  SessionStore& store_;
  std::string dataDir_;
  std::mutex mutex_;
  std::map<std::string, std::shared_future<server::Status>> inFlight_;  // by Ogg path
  std::condition_variable wake_;
  std::deque<std::pair<std::string, std::string>> queue_;  // task id, stem
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tonvik::processing
