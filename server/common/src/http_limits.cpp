#include "tonvik/server/http_limits.h"

#include "socket_bytes.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace tonvik::server {

using Clock = std::chrono::steady_clock;

struct HttpGuard::Connection {
  int fd = -1;
  Clock::time_point requestStart;  // accept, or the end of the previous response
  std::uint64_t bytesAtStart = 0;
  bool cut = false;
};

HttpGuard::HttpGuard(HttpServer& server, const HttpLimits& limits) : server_(server), limits_(limits) {
  server_.set_payload_max_length(limits_.maxBodyBytes);
  server_.setMaxHeadBytes(limits_.maxHeadBytes);
  server_.setLingerMs(static_cast<int>(std::min<long long>(limits_.requestTimeout.count(), 30'000)));
  // httplib writes an answer's headers and body separately; with Nagle's
  // algorithm the body then waits for the client's delayed ACK (40 ms on
  // Linux) on every kept-alive request. Accepted sockets inherit the option.
  server_.set_tcp_nodelay(true);
  server_.setHandlerThreads(limits_.workerThreads);
  server_.setMaxConnectionsPerAddress(limits_.maxConnectionsPerAddress);
  server_.setConnectionHooks([this](int fd) { opened(fd); }, [this](int fd) { closing(fd); });
  // An idle keep-alive connection gives its worker back before the request deadline would cut it.
  const auto keepAliveSec = std::max<long long>(1, std::min<long long>(5, limits_.requestTimeout.count() / 2000));
  server_.set_keep_alive_timeout(static_cast<time_t>(keepAliveSec));
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.headers.size() > limits_.maxHeaderCount) {
      res.status = 431;
      res.set_content("{\"message\":\"Request has more than " + std::to_string(limits_.maxHeaderCount) + " headers\"}",
                      "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A request that states neither a length nor a chunked body has none (RFC 9112, 6.3); httplib would
    // read until the connection closes and answer 400 once the read timed out.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
      const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
    // httplib would read such a body to its end (all of it, however large) before refusing it.
    if (std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > limits_.maxBodyBytes) {
      res.status = 413;
      return httplib::Server::HandlerResponse::Handled;
    }
    return preRouting_ ? preRouting_(req, res) : httplib::Server::HandlerResponse::Unhandled;
  });
  server_.set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { server_.closeIfBodyUnread(req, res); });
  server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    responseWritten();
    if (logger_) logger_(req, res);
  });
  watchdog_ = std::thread([this] { watch(); });
}

HttpGuard::~HttpGuard() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

void HttpGuard::setPreRoutingHandler(httplib::Server::HandlerWithResponse handler) { preRouting_ = std::move(handler); }
void HttpGuard::setLogger(httplib::Logger logger) { logger_ = std::move(logger); }

void HttpGuard::bound() {
  // httplib listens with a queue of 5; listen() again on the same socket only changes the queue length.
  if (const int fd = server_.listeningSocket(); fd >= 0) ::listen(fd, limits_.listenBacklog);
}

void HttpGuard::opened(int fd) {
  auto connection = std::make_shared<Connection>();
  connection->fd = fd;
  // Called as the connection is accepted; the kernel counts its bytes from there too.
  connection->requestStart = Clock::now();
  connection->bytesAtStart = 0;
  std::lock_guard lock(mutex_);
  connections_[fd] = connection;
}

void HttpGuard::closing(int fd) {
  std::lock_guard lock(mutex_);
  connections_.erase(fd);
}

void HttpGuard::responseWritten() {
  const int fd = HttpServer::currentSocket();
  if (fd < 0) return;
  std::lock_guard lock(mutex_);
  const auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  it->second->requestStart = Clock::now();
  it->second->bytesAtStart = bytesReceived(fd);
}

void HttpGuard::watch() {
  const auto period =
      std::clamp(limits_.requestTimeout / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  // Headers of the permitted count plus a body of the permitted size.
  const std::uint64_t budget = limits_.maxBodyBytes + limits_.maxHeaderCount * 8192 + 65536;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, period);
    const auto now = Clock::now();
    for (auto& [fd, connection] : connections_) {
      if (connection->cut) continue;
      const bool late = now - connection->requestStart > limits_.requestTimeout;
      const bool flooding = bytesReceived(fd) - connection->bytesAtStart > budget;
      // A connection is registered from its accept until just before its socket is closed, so the descriptor is its
      // own.
      if (late || flooding) {
        ::shutdown(connection->fd, SHUT_RD);
        connection->cut = true;
      }
    }
  }
}

}  // namespace tonvik::server
