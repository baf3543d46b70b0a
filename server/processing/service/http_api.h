#pragma once
// HTTP routes of the service. Every answer is JSON except audio downloads;
// errors are {"detail": "..."} with a status that says whose fault it is.
#include <httplib.h>

#include <mutex>
#include <set>
#include <string>

#include "service/processing_service.h"

namespace tonvik::processing {

class SessionStore;
class JobRunner;

class HttpApi {
public:
  HttpApi(const ServiceConfig& config, SessionStore& store, JobRunner& runner)
      : config_(config), store_(store), runner_(runner) {}
  void install(httplib::Server& server);

private:
  void analyzeAdvanced(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void generateStemOnDemand(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void taskStatus(const httplib::Request& req, httplib::Response& res);
  void downloadStem(const httplib::Request& req, httplib::Response& res);

  const ServiceConfig& config_;
  SessionStore& store_;
  JobRunner& runner_;
  std::mutex transcodeMutex_;
  std::set<std::string> transcoding_;
};

}  // namespace tonvik::processing
