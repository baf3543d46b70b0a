#include "tonvik/server/http_limits.h"

#include "socket_bytes.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tonvik::server {

using Clock = std::chrono::steady_clock;

struct HttpGuard::Connection {
  int fd = -1;
  unsigned long inode = 0;
  Clock::time_point requestStart;  // accept, or the end of the previous response
  std::uint64_t bytesAtStart = 0;
  bool cut = false;
};

namespace {

thread_local std::shared_ptr<HttpGuard::Connection> currentConnection;

int localPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return -1;
}

bool isListening(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) == 0 && value != 0;
}

unsigned long inodeOf(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode) ? static_cast<unsigned long>(info.st_ino) : 0;
}

// httplib never hands out its sockets; they are found among this process's descriptors by their port.
template <class Visit>
void forEachSocketOnPort(int port, Visit visit) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  std::vector<int> fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  for (int fd : fds) {
    const unsigned long inode = inodeOf(fd);
    if (inode != 0 && localPort(fd) == port) visit(fd, inode);
  }
}

}  // namespace

// Runs each connection on a fixed pool and tells the guard which socket it is.
class HttpGuard::Queue : public httplib::TaskQueue {
 public:
  Queue(HttpGuard& guard, int threads) : guard_(guard), pool_(static_cast<std::size_t>(threads)) {}

  void enqueue(std::function<void()> fn) override {
    // Called on the accept thread right after accept(): the only unknown socket on the port is this connection.
    auto connection = guard_.adoptNewConnection();
    pool_.enqueue([this, connection, fn = std::move(fn)] {
      currentConnection = connection;
      fn();
      currentConnection.reset();
      if (connection) {
        std::lock_guard lock(guard_.mutex_);
        guard_.connections_.erase(connection->inode);
      }
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  HttpGuard& guard_;
  httplib::ThreadPool pool_;
};

HttpGuard::HttpGuard(httplib::Server& server, const HttpLimits& limits) : server_(server), limits_(limits) {
  server_.set_payload_max_length(limits_.maxBodyBytes);
  // httplib writes an answer's headers and body separately; with Nagle's
  // algorithm the body then waits for the client's delayed ACK (40 ms on
  // Linux) on every kept-alive request. Accepted sockets inherit the option.
  server_.set_tcp_nodelay(true);
  server_.new_task_queue = [this] { return new Queue(*this, limits_.workerThreads); };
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
    return preRouting_ ? preRouting_(req, res) : httplib::Server::HandlerResponse::Unhandled;
  });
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

void HttpGuard::bound(int port) {
  std::lock_guard lock(mutex_);
  port_ = port;
  // httplib listens with a queue of 5; listen() again on the same socket only changes the queue length.
  forEachSocketOnPort(port, [&](int fd, unsigned long) {
    if (isListening(fd)) ::listen(fd, limits_.listenBacklog);
  });
}

std::shared_ptr<HttpGuard::Connection> HttpGuard::adoptNewConnection() {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Connection> adopted;
  forEachSocketOnPort(port_, [&](int fd, unsigned long inode) {
    if (connections_.count(inode) != 0 || isListening(fd)) return;
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->inode = inode;
    connection->requestStart = Clock::now();
    connection->bytesAtStart = bytesReceived(fd);
    connections_[inode] = connection;
    adopted = connection;
  });
  return adopted;
}

void HttpGuard::responseWritten() {
  const auto connection = currentConnection;
  if (!connection) return;
  std::lock_guard lock(mutex_);
  connection->requestStart = Clock::now();
  connection->bytesAtStart = bytesReceived(connection->fd);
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
    for (auto& [inode, connection] : connections_) {
      if (connection->cut) continue;
      const bool late = now - connection->requestStart > limits_.requestTimeout;
      const bool flooding = bytesReceived(connection->fd) - connection->bytesAtStart > budget;
      // The descriptor still belongs to this connection while it is registered; the inode check guards the rest.
      if ((late || flooding) && inodeOf(connection->fd) == inode) {
        ::shutdown(connection->fd, SHUT_RD);
        connection->cut = true;
      }
    }
  }
}

}  // namespace tonvik::server
