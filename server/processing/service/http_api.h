#pragma once
// HTTP routes of the service. Every answer is JSON except audio downloads;
// errors are {"detail": "..."} with a status that says whose fault it is.
#include <httplib.h>

#include <string>

#include "service/processing_service.h"
#include "service/status_cache.h"

namespace tonvik::processing {

class SessionStore;
class JobRunner;
class OggCache;

class HttpApi {
 public:
  HttpApi(const ServiceConfig& config, SessionStore& store, JobRunner& runner, OggCache& oggCache)
      : config_(config), store_(store), runner_(runner), oggCache_(oggCache) {}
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

  const ServiceConfig& config_;
  SessionStore& store_;
  JobRunner& runner_;
  OggCache& oggCache_;
  StatusCache finishedStatus_{std::size_t{64} * 1024 * 1024};
};

}  // namespace tonvik::processing
