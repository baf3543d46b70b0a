#include "service/processing_service.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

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
  service->store_->failUnfinishedJobs(
      "Processing was interrupted because the processing service restarted. Please upload the file again.");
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
  // Uploads cut off by a stop never became jobs, and the requests of jobs a
  // stop interrupted were failed above: no job will read either.
  fs::remove_all(service->config_.dataDir + "/incoming", ec);
  for (const auto& session : fs::directory_iterator(service->config_.dataDir + "/sessions", ec))
    fs::remove_all(session.path() / "requests", ec);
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
