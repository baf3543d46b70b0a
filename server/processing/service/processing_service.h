#pragma once
// The service as one object: store, job runner and HTTP server on one port.
// main() and the tests both run it through this class.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dsp/audio_io.h"
#include "tonvik/server/result.h"

namespace httplib {
class Stream;
}
namespace tonvik::server {
class HttpGuard;
class HttpServer;
}  // namespace tonvik::server

namespace tonvik::processing {

struct ServiceConfig {
  std::string dataDir;
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  std::size_t maxUploadBytes = std::size_t{512} * 1024 * 1024;
  int workerCount = 1;
  // Uploads that would play longer are refused; the decoded audio of one job never exceeds it.
  double maxAudioDurationSec = 20 * 60;
  // A whole request (headers and body) must arrive within this; a 512 MB upload needs a few seconds on a LAN.
  std::chrono::milliseconds requestTimeout{60'000};
  int httpWorkers = 64;
  std::optional<std::string> jwtSecret;  // no secret: access tokens are not checked
  // The local backend, asked whether an account exists and told to delete it; empty: accounts cannot be deleted.
  std::string backendUrl;
  std::chrono::milliseconds backendTimeout{10'000};
  // The administrator of the detector's training: the e-mail claim of their access token. Empty: nobody is.
  std::string adminEmail;
  // Where backups of the training database go; empty: DATA/backups.
  std::string backupDir;
  // false: no port is bound and requests arrive only through answer().
  bool listen = true;

  dsp::DecodeLimits decodeLimits() const { return dsp::DecodeLimits{maxAudioDurationSec, 8000, 384000}; }
};

class SessionStore;
class JobRunner;
class AnalysisJobs;
class RenderJobs;
class DualTakeJobs;
class HttpApi;
class OggCache;
class TrainingStore;
class AutomlJobs;

class ProcessingService {
 public:
  static server::Result<std::unique_ptr<ProcessingService>> create(const ServiceConfig& config);
  ~ProcessingService();

  int port() const { return port_; }
  // Serves until stop(); returns false when the server could not run.
  bool run();
  // Serves on a background thread and returns once requests are accepted.
  void start();
  void stop();
  // Answers one request read from `stream` on the calling thread, through the
  // same limits and routes as a connection's. False when nothing could be read.
  bool answer(httplib::Stream& stream);

 private:
  ProcessingService() = default;
  ServiceConfig config_;
  std::unique_ptr<SessionStore> store_;
  std::unique_ptr<JobRunner> runner_;
  std::unique_ptr<AnalysisJobs> jobs_;
  std::unique_ptr<RenderJobs> renderJobs_;
  std::unique_ptr<DualTakeJobs> dualTakeJobs_;
  std::unique_ptr<OggCache> oggCache_;
  std::unique_ptr<TrainingStore> training_;
  std::unique_ptr<AutomlJobs> automlJobs_;
  std::unique_ptr<HttpApi> api_;
  std::unique_ptr<server::HttpServer> server_;
  std::unique_ptr<server::HttpGuard> guard_;
  std::thread thread_;
  std::mutex stopMutex_;
  int port_ = 0;
};

server::Result<std::string> readSecretFile(const std::string& path);

}  // namespace tonvik::processing
