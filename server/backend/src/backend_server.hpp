#pragma once
// The HTTP face of the backend: /auth/v1 and /rest/v1 on 127.0.0.1, answering like the hosted services.

#include "api_error.hpp"
#include "auth_service.hpp"
#include "backend_config.hpp"
#include "data_dir.hpp"
#include "common.hpp"
#include "rest_service.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tonvik::backend {

class BackendServer {
 public:
  static Result<std::unique_ptr<BackendServer>> create(const std::filesystem::path& dataDir, BackendConfig config);
  ~BackendServer();
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port) and returns the bound port. Connections queue until run().
  Result<int> bind(int port);
  // Serves until stop(); call from the thread that should carry the accept loop.
  void run();
  // Safe from any thread, also before run() has started accepting.
  void stop();

  const DataDir& dataDir() const { return dataDir_; }
  const BackendConfig& config() const { return config_; }
  AuthService& auth() { return *auth_; }
  Database& database() { return *db_; }

 private:
  BackendServer(DataDir dataDir, BackendConfig config, std::unique_ptr<Database> db);
  void installRoutes();
  void handleToken(const httplib::Request& req, httplib::Response& res);
  void handleRest(const httplib::Request& req, httplib::Response& res);
  Result<Caller> restCaller(const httplib::Request& req) const;

  DataDir dataDir_;
  BackendConfig config_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<AuthService> auth_;
  std::unique_ptr<RestService> rest_;
  std::unique_ptr<server::HttpServer> http_;
  std::unique_ptr<server::HttpGuard> guard_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> runEntered_{false};
  std::atomic<bool> runFinished_{false};
};

}  // namespace tonvik::backend
