#pragma once
// Worker pool for background jobs. Each job kind registers a handler; the
// runner moves a job through queued -> processing -> complete/error in the
// store and passes the handler a way to report progress and a stop flag.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tonvik/server/result.h"
#include "service/session_store.h"

namespace tonvik::processing {

class JobContext {
 public:
  // A job run again after a restart starts from the figure its first run reached.
  JobContext(SessionStore& store, const JobRecord& job, const std::atomic<bool>& stopping)
      : store_(store), job_(job), stopping_(stopping), lastProgress_(job.progress) {}
  const JobRecord& job() const { return job_; }
  const std::atomic<bool>& stopping() const { return stopping_; }
  // progress 0..100 with the stage shown to the user; a figure below one already reported is held.
  void report(int progress, const std::string& message);

 private:
  SessionStore& store_;
  const JobRecord& job_;
  const std::atomic<bool>& stopping_;
  int lastProgress_ = -1;
  std::string lastMessage_;
};

// Returns the "result" document of the job, or the reason it failed.
using JobHandler = std::function<server::Result<nlohmann::json>(JobContext&)>;

class JobRunner {
 public:
  JobRunner(SessionStore& store, int workerCount);
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  void registerKind(const std::string& kind, JobHandler handler);
  // Called on the worker thread after a job's result is stored.
  void onComplete(std::function<void(const JobRecord&, const nlohmann::json&)> listener);
  void submit(const std::string& jobId);
  // Stops accepting work, asks running jobs to stop, joins the workers. A job
  // stopped this way stays unfinished in the store; the next start settles it.
  void stop();

 private:
  void workerLoop();
  void runJob(const std::string& jobId);

  SessionStore& store_;
  std::map<std::string, JobHandler> handlers_;
  std::function<void(const JobRecord&, const nlohmann::json&)> completionListener_;
  std::mutex mutex_;
  std::mutex stopMutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
};

}  // namespace tonvik::processing
