#include "service/processing_service.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include "dsp/ai_vocal_detector.h"
#include "service/analysis_job.h"
#include "service/automl_jobs.h"
#include "service/dual_take_jobs.h"
#include "service/http_api.h"
#include "service/job_runner.h"
#include "service/ogg_cache.h"
#include "service/render_jobs.h"
#include "service/session_store.h"
#include "service/training_store.h"
#include "tonvik/server/http_limits.h"
#include "tonvik/server/http_server.h"

namespace tonvik::processing {

namespace fs = std::filesystem;

server::Result<std::string> readSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return server::Error{"cannot read the signing secret file " + path};
  std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!secret.empty() &&
         (secret.back() == '\n' || secret.back() == '\r' || secret.back() == ' ' || secret.back() == '\t'))
    secret.pop_back();
  if (secret.empty()) return server::Error{"the signing secret file " + path + " is empty"};
  return secret;
}

namespace {

// The names this service writes a file under until it is complete (stems and renders: `.partial-PID-N`;
// Ogg copies: `.part`; training backups: `.partial`). At start-up no writer is left, so any such file
// is what a killed run was writing.
bool isUnfinishedWrite(const fs::path& file) {
  static const std::regex partial(R"(.+\.(partial-[0-9]+-[0-9]+|part|partial))");
  return std::regex_match(file.filename().string(), partial);
}

void removeUnfinishedWrites(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file(ec) && isUnfinishedWrite(entry.path())) fs::remove(entry.path(), ec);
}

// What a killed or stopped run left on disk that no job will read: uploads cut off before they became jobs,
// the requests of jobs that were failed (those of jobs queued again stay: they are their input), and files
// cut off while being written.
void removeLeftovers(const std::string& dataDir, const std::string& backupDir, const std::vector<JobRecord>& requeued) {
  std::error_code ec;
  fs::remove_all(dataDir + "/incoming", ec);
  std::set<std::string> kept;
  for (const JobRecord& job : requeued) {
    // A request is kept under its job's id, or a render's under its file id (the job's target).
    kept.insert(SessionLayout::requestDir(job.taskId, job.jobId));
    kept.insert(SessionLayout::requestDir(job.taskId, job.target));
  }
  for (const auto& session : fs::directory_iterator(dataDir + "/sessions", ec)) {
    const std::string taskId = session.path().filename().string();
    std::error_code inner;
    for (const auto& request : fs::directory_iterator(session.path() / "requests", inner))
      if (!kept.contains(SessionLayout::requestDir(taskId, request.path().filename().string())))
        fs::remove_all(request.path(), inner);
    if (fs::exists(session.path() / "requests", inner) && fs::is_empty(session.path() / "requests", inner))
      fs::remove(session.path() / "requests", inner);
    removeUnfinishedWrites(session.path() / "stems");
    removeUnfinishedWrites(session.path() / "renders");
  }
  removeUnfinishedWrites(backupDir);
}

}  // namespace

server::Result<std::unique_ptr<ProcessingService>> ProcessingService::create(const ServiceConfig& config) {
  if (config.dataDir.empty()) return server::Error{"no data folder given"};
  std::error_code ec;
  fs::create_directories(config.dataDir + "/sessions", ec);
  if (ec) return server::Error{"cannot create the data folder " + config.dataDir + ": " + ec.message()};
  std::unique_ptr<ProcessingService> service(new ProcessingService());
  service->config_ = config;
  service->config_.dataDir = fs::absolute(config.dataDir).lexically_normal().string();
  service->config_.backupDir = config.backupDir.empty() ? service->config_.dataDir + "/backups"
                                                        : fs::absolute(config.backupDir).lexically_normal().string();
  auto store = SessionStore::open(service->config_.dataDir + "/processing.db");
  if (!store) return store.error();
  service->store_ = std::move(store.value());
  if (auto seeded = service->store_->seedDetectorWeights(dsp::defaultDetectorWeights()); !seeded) return seeded.error();
  // Whatever a killed run left unfinished is settled before new work arrives.
  const std::vector<JobRecord> requeued = service->store_->recoverUnfinishedJobs(
      {job_kind::kInitialStemAnalysis, job_kind::kStemGeneration, job_kind::kXrayReprocess, job_kind::kRenderStem,
       job_kind::kRenderMaster, job_kind::kDualTakeCompare},
      "Queued again: the processing service restarted before this job could finish...",
      "Processing was interrupted because the processing service restarted. Please upload the file again.");
  removeLeftovers(service->config_.dataDir, service->config_.backupDir, requeued);
  service->runner_ = std::make_unique<JobRunner>(*service->store_, std::max(0, config.workerCount));
  service->jobs_ =
      std::make_unique<AnalysisJobs>(*service->store_, service->config_.dataDir, service->config_.decodeLimits());
  service->jobs_->registerWith(*service->runner_);
  service->renderJobs_ =
      std::make_unique<RenderJobs>(*service->store_, service->config_.dataDir, service->config_.decodeLimits());
  service->renderJobs_->registerWith(*service->runner_);
  service->dualTakeJobs_ =
      std::make_unique<DualTakeJobs>(*service->store_, service->config_.dataDir, service->config_.decodeLimits());
  service->dualTakeJobs_->registerWith(*service->runner_);
  auto training = TrainingStore::open(service->config_.dataDir + "/training.db");
  if (!training) return training.error();
  service->training_ = std::move(training.value());
  service->automlJobs_ = std::make_unique<AutomlJobs>(*service->store_, *service->training_, service->config_.dataDir,
                                                      service->config_.decodeLimits());
  service->automlJobs_->registerWith(*service->runner_);
  for (const JobRecord& job : requeued) service->runner_->submit(job.jobId);
  service->oggCache_ = std::make_unique<OggCache>(*service->store_, service->config_.dataDir);
  OggCache& oggCache = *service->oggCache_;
  service->runner_->onComplete([&oggCache](const JobRecord& job, const nlohmann::json& result) {
    if (!result.contains("valid_stems") || !result["valid_stems"].is_array()) return;
    auto stems = result["valid_stems"].get<std::vector<std::string>>();
    // With its pieces present the combined drum stem is only heard through them,
    // so it is encoded when someone asks for it, not ahead.
    if (std::find(stems.begin(), stems.end(), "kick") != stems.end())
      stems.erase(std::remove(stems.begin(), stems.end(), "drums"), stems.end());
    oggCache.prefetch(job.taskId, stems);
  });
  service->api_ = std::make_unique<HttpApi>(service->config_, *service->store_, *service->runner_, *service->oggCache_,
                                            *service->automlJobs_);
  service->server_ = std::make_unique<server::HttpServer>();
  // httplib refuses larger bodies itself (before reading them); the exact
  // limit on the file part is enforced while streaming.
  server::HttpLimits limits;
  limits.maxBodyBytes = config.maxUploadBytes + 1024 * 1024;
  limits.requestTimeout = config.requestTimeout;
  limits.workerThreads = std::max(4, config.httpWorkers);
  service->guard_ = std::make_unique<server::HttpGuard>(*service->server_, limits);
  service->api_->install(*service->server_);
  if (!config.listen) return service;
  if (config.port == 0) {
    service->port_ = service->server_->bind_to_any_port(config.host);
  } else if (service->server_->bind_to_port(config.host, config.port)) {
    service->port_ = config.port;
  }
  if (service->port_ <= 0) return server::Error{"cannot listen on " + config.host + ":" + std::to_string(config.port)};
  service->guard_->bound();
  return service;
}

ProcessingService::~ProcessingService() { stop(); }

bool ProcessingService::run() { return port_ > 0 && server_->listen_after_bind(); }

void ProcessingService::start() {
  if (port_ <= 0) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket is already bound and listening, so this only waits for the accept loop.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool ProcessingService::answer(httplib::Stream& stream) { return server_->answer(stream); }

void ProcessingService::stop() {
  std::lock_guard lock(stopMutex_);
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  if (runner_) runner_->stop();
  if (oggCache_) oggCache_->stop();
}

}  // namespace tonvik::processing
