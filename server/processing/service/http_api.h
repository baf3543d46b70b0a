#pragma once
// HTTP routes of the service. Every answer is JSON except audio downloads;
// errors are {"detail": "..."} with a status that says whose fault it is.
#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>

#include "service/access.h"
#include "service/processing_service.h"
#include "service/status_cache.h"

namespace tonvik::processing {

class SessionStore;
class JobRunner;
class OggCache;
class AutomlJobs;

class HttpApi {
 public:
  HttpApi(const ServiceConfig& config, SessionStore& store, JobRunner& runner, OggCache& oggCache, AutomlJobs& automl)
      : config_(config), store_(store), runner_(runner), oggCache_(oggCache), automl_(automl) {}
  void install(httplib::Server& server);

 private:
  void analyzeAdvanced(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void generateStemOnDemand(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void taskStatus(const httplib::Request& req, httplib::Response& res);
  void downloadStem(const httplib::Request& req, httplib::Response& res);
  void analyzeXray(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void batchRenderAndMix(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void downloadMix(const httplib::Request& req, httplib::Response& res);
  void exportMarkedStem(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void detectAiVocal(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void compareTakes(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void takeComparisonStatus(const httplib::Request& req, httplib::Response& res);
  void generateDossier(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void generateCantrix(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void analyzeRhythm(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void deleteAccount(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  // The caller when it is the administrator; otherwise sends 403 and returns nullopt.
  std::optional<TokenUser> administrator(const httplib::Request& req, httplib::Response& res);
  void automlStatus(const httplib::Request& req, httplib::Response& res);
  void automlStart(const httplib::Request& req, httplib::Response& res, const char* kind);
  void automlBackup(const httplib::Request& req, httplib::Response& res);

  const ServiceConfig& config_;
  SessionStore& store_;
  JobRunner& runner_;
  OggCache& oggCache_;
  AutomlJobs& automl_;
  // One training job at a time: two ingests would extract the same files twice, and a search must see one dataset.
  std::mutex automlMutex_;
  std::string automlJobId_;
  StatusCache finishedStatus_{std::size_t{64} * 1024 * 1024};
};

}  // namespace tonvik::processing
