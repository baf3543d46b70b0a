// Multipart upload forms as the service receives them: the first line is the
// boundary, the rest the request body, posted to both form routes of a
// service in this process (no job workers, so nothing is analysed). Each
// request is handed to the service as an in-memory stream and answered on
// this thread by the same request reader, limits, multipart parser and
// routes as a connection's; no socket, thread or timeout is involved, so an
// input costs what parsing it costs.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <httplib.h>

#include "service/processing_service.h"

namespace {

// One request in, its answer out.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string request) : in_(std::move(request)) {}

  bool is_readable() const override { return position_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, in_.size() - position_);
    std::memcpy(ptr, in_.data() + position_, n);
    position_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 50000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8000;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  const std::string& written() const { return out_; }

 private:
  std::string in_;
  std::size_t position_ = 0;
  std::string out_;
};

tonvik::processing::ProcessingService& service() {
  static std::unique_ptr<tonvik::processing::ProcessingService> made = [] {
    std::string folder = (std::filesystem::temp_directory_path() / "tonvik-fuzz-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) abort();
    tonvik::processing::ServiceConfig config;
    config.dataDir = folder;
    config.workerCount = 0;
    config.maxUploadBytes = 1024 * 1024;
    config.jwtSecret = "fuzzing-secret-fuzzing-secret-fuzzing";
    config.listen = false;
    auto created = tonvik::processing::ProcessingService::create(config);
    if (!created) abort();
    return std::move(created).value();
  }();
  return *made;
}

// The status code of a written answer, or -1 when there is none.
int statusOf(const std::string& answer) {
  constexpr std::string_view kPrefix = "HTTP/1.1 ";
  if (answer.size() < kPrefix.size() + 3 || answer.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  int status = 0;
  for (std::size_t i = kPrefix.size(); i < kPrefix.size() + 3; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return -1;
    status = status * 10 + (answer[i] - '0');
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string::npos || newline > 70) return 0;
  const std::string boundary = input.substr(0, newline);
  const std::string body = input.substr(newline + 1);
  for (const char* path : {"/analyze-advanced", "/generate-stem-on-demand"}) {
    MemoryStream stream(std::string("POST ") + path +
                        " HTTP/1.1\r\n"
                        "Host: 127.0.0.1\r\n"
                        "Content-Type: multipart/form-data; boundary=" +
                        boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    service().answer(stream);
    // The service must answer every form, with a client error at worst.
    const int status = statusOf(stream.written());
    if (status < 0 || status >= 500) __builtin_trap();
  }
  return 0;
}
