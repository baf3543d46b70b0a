#include "service/job_runner.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

namespace tonvik::processing {

namespace {

// A store failure on this path has no caller to answer; the log is where it can be seen.
void logIfFailed(const server::Status& status, const std::string& jobId, const char* what) {
  if (!status) std::cerr << "job " << jobId << ": could not " << what << ": " << status.error().message << std::endl;
}

}  // namespace

void JobContext::report(int progress, const std::string& message) {
  // 100 only once the result is stored. A handler counts its own steps from 0 after the runner's "Starting..."
  // at 1; a bar that jumps back reads as lost work, so the stage may change while the figure holds.
  progress = std::max(std::clamp(progress, 0, 99), lastProgress_);
  if (progress == lastProgress_ && message == lastMessage_) return;
  lastProgress_ = progress;
  lastMessage_ = message;
  logIfFailed(store_.updateProgress(job_.jobId, job_status::kProcessing, progress, message), job_.jobId,
              "record progress");
}

JobRunner::JobRunner(SessionStore& store, int workerCount) : store_(store) {
  for (int i = 0; i < workerCount; ++i) workers_.emplace_back([this] { workerLoop(); });
}

JobRunner::~JobRunner() { stop(); }

void JobRunner::registerKind(const std::string& kind, JobHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[kind] = std::move(handler);
}

void JobRunner::onComplete(std::function<void(const JobRecord&, const nlohmann::json&)> listener) {
  std::lock_guard lock(mutex_);
  completionListener_ = std::move(listener);
}

void JobRunner::submit(const std::string& jobId) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(jobId);
  }
  wake_.notify_one();
}

void JobRunner::stop() {
  std::lock_guard stopLock(stopMutex_);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
}

void JobRunner::workerLoop() {
  // Jobs are long and CPU-bound; requests (status polls above all) are short and must not wait behind them.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
  for (;;) {
    std::string jobId;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
      if (stopping_.load()) return;
      jobId = queue_.front();
      queue_.pop_front();
    }
    runJob(jobId);
  }
}

void JobRunner::runJob(const std::string& jobId) {
  const auto job = store_.job(jobId);
  if (!job) return;
  JobHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(job->kind);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    logIfFailed(store_.failJob(jobId, "Unknown job type " + job->kind + "."), jobId, "record the failure");
    return;
  }
  logIfFailed(store_.countStart(jobId), jobId, "count the start");
  JobContext context(store_, *job, stopping_);
  context.report(1, "Starting...");
  server::Result<nlohmann::json> result = server::Error{"no result"};
  try {
    result = handler(context);
  } catch (const std::exception& e) {
    result = server::Error{std::string("internal error: ") + e.what()};
  }
  if (stopping_.load()) return;  // left unfinished on purpose: see stop()
  if (!result) {
    std::cerr << "job " << jobId << " failed: " << result.error().message << std::endl;
    logIfFailed(store_.failJob(jobId, "Processing failed: " + result.error().message), jobId, "record the failure");
    return;
  }
  if (auto stored = store_.completeJob(jobId, "Processing complete.", result->dump()); !stored) {
    // A job that cannot be marked complete must not stay "processing" for ever.
    logIfFailed(stored, jobId, "store the result");
    logIfFailed(store_.failJob(jobId, "Processing failed: the result could not be stored."), jobId,
                "record the failure");
    return;
  }
  std::function<void(const JobRecord&, const nlohmann::json&)> listener;
  {
    std::lock_guard lock(mutex_);
    listener = completionListener_;
  }
  if (listener) listener(*job, result.value());
}

}  // namespace tonvik::processing
