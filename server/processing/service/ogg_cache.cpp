#include "service/ogg_cache.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "dsp/audio_io.h"
#include "service/analysis_job.h"
#include "service/session_store.h"

namespace tonvik::processing {

namespace fs = std::filesystem;

OggCache::OggCache(SessionStore& store, std::string dataDir) : store_(store), dataDir_(std::move(dataDir)) {
  thread_ = std::thread([this] {
    // Encoding ahead of time yields to requests, like the jobs do.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    backgroundLoop();
  });
}

OggCache::~OggCache() { stop(); }

void OggCache::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

server::Result<std::string> OggCache::ensure(const std::string& taskId, const std::string& stem) {
  const auto relative = store_.stemPath(taskId, stem);
  if (!relative) return server::Error{"stem not found"};
  const std::string source = dataDir_ + "/" + *relative;
  const std::string target = dataDir_ + "/" + SessionLayout::stemFile(taskId, stem, "ogg");
  std::error_code ec;
  if (!fs::exists(source, ec)) return server::Error{"stem not found"};

  std::promise<server::Status> promise;
  std::shared_future<server::Status> pending;
  {
    std::unique_lock lock(mutex_);
    auto running = inFlight_.find(target);
    if (running != inFlight_.end()) {
      pending = running->second;
    } else {
      // A regenerated stem is newer than its old Ogg copy.
      if (fs::exists(target, ec) && fs::last_write_time(target, ec) >= fs::last_write_time(source, ec)) return target;
      inFlight_[target] = promise.get_future().share();
    }
  }
  if (pending.valid()) {
    const server::Status status = pending.get();
    if (!status) return status.error();
    return target;
  }
  const std::string partial = target + ".part";
  server::Status status = dsp::transcodeAudioFile(source, partial, dsp::AudioFileFormat::OggVorbis);
  if (status) {
    fs::rename(partial, target, ec);
    if (ec) status = server::Error{"cannot store the encoded stem"};
  }
  {
    std::lock_guard lock(mutex_);
    inFlight_.erase(target);
  }
  promise.set_value(status);
  if (!status) return status.error();
  return target;
}

void OggCache::prefetch(const std::string& taskId, const std::vector<std::string>& stems) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // The workstation downloads stems in result order, encoding each one it
    // reaches first; working from the other end keeps both cores busy.
    for (auto it = stems.rbegin(); it != stems.rend(); ++it) queue_.emplace_back(taskId, *it);
  }
  wake_.notify_one();
}

void OggCache::backgroundLoop() {
  for (;;) {
    std::pair<std::string, std::string> item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      item = queue_.front();
      queue_.pop_front();
    }
    // Encoding ahead is a head start only: a failure here is met again, and reported, by the download.
    (void)ensure(item.first, item.second);
  }
}

}  // namespace tonvik::processing
