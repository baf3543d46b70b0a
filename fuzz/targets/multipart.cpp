// Multipart upload forms as the service receives them: the first line is the
// boundary, the rest the request body, posted to a service running in this
// process on 127.0.0.1 (no job workers, so nothing is analysed).
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <httplib.h>

#include "service/processing_service.h"

namespace {

struct Running {
  std::unique_ptr<tonvik::processing::ProcessingService> service;
  std::unique_ptr<httplib::Client> client;
};

Running& running() {
  static Running r = [] {
    Running made;
    std::string folder = (std::filesystem::temp_directory_path() / "tonvik-fuzz-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) abort();
    tonvik::processing::ServiceConfig config;
    config.dataDir = folder;
    config.workerCount = 0;
    config.maxUploadBytes = 1024 * 1024;
    config.jwtSecret = "fuzzing-secret-fuzzing-secret-fuzzing";
    auto service = tonvik::processing::ProcessingService::create(config);
    if (!service) abort();
    made.service = std::move(service).value();
    made.service->start();
    made.client = std::make_unique<httplib::Client>("127.0.0.1", made.service->port());
    made.client->set_keep_alive(true);
    made.client->set_tcp_nodelay(true);
    made.client->set_read_timeout(10, 0);
    return made;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string::npos || newline > 70) return 0;
  const std::string boundary = input.substr(0, newline);
  const std::string body = input.substr(newline + 1);
  auto& r = running();
  for (const char* path : {"/analyze-advanced", "/generate-stem-on-demand"}) {
    auto res = r.client->Post(path, body, "multipart/form-data; boundary=" + boundary);
    // A request refused before its body was read ends its connection, so the
    // kept-alive one may be gone: the form is sent once more on a new one.
    if (!res) {
      r.client = std::make_unique<httplib::Client>("127.0.0.1", r.service->port());
      r.client->set_keep_alive(true);
      r.client->set_tcp_nodelay(true);
      r.client->set_read_timeout(10, 0);
      res = r.client->Post(path, body, "multipart/form-data; boundary=" + boundary);
    }
    // The service must answer every form, with a client error at worst.
    if (!res || res->status >= 500) __builtin_trap();
  }
  return 0;
}
