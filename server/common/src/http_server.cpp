#include "tonvik/server/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace tonvik::server {

namespace {

using Clock = std::chrono::steady_clock;

int waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int toMs(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(service);
}

// A connection's socket as httplib's routes read and write it. Reads go
// through a buffer of 64 KiB kept for the whole connection, so an upload
// costs one wait and one recv per buffer instead of per 4 KiB, and bytes of a
// next request that arrive with the current one are not lost.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int fd, int readTimeoutMs, int writeTimeoutMs)
      : fd_(fd), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs), buffer_(64 * 1024) {}

  bool hasBuffered() const { return begin_ < end_; }

  bool is_readable() const override { return hasBuffered() || waitFor(fd_, POLLIN, readTimeoutMs_) > 0; }

  bool is_writable() const override { return waitFor(fd_, POLLOUT, writeTimeoutMs_) > 0 && isAlive(); }

  ssize_t read(char* ptr, size_t size) override {
    if (!hasBuffered()) {
      if (waitFor(fd_, POLLIN, readTimeoutMs_) <= 0) return -1;
      const ssize_t n = receive(buffer_.data(), buffer_.size(), 0);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  ssize_t receive(char* into, std::size_t size, int flags) const {
    ssize_t n;
    do {
      n = ::recv(fd_, into, size, flags);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // A peer that has closed (or whose receiving side the watchdog has shut) is not written to.
  bool isAlive() const {
    if (hasBuffered() || waitFor(fd_, POLLIN, 0) == 0) return true;
    char byte;
    return receive(&byte, 1, MSG_PEEK) > 0;
  }

  int fd_;
  int readTimeoutMs_;
  int writeTimeoutMs_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

bool HttpServer::answer(httplib::Stream& stream) {
  bool connectionClosed = false;
  return process_request(stream, /*close_connection=*/true, connectionClosed, nullptr);
}

void HttpServer::setConnectionHooks(std::function<void(int)> opened, std::function<void(int)> closing) {
  opened_ = std::move(opened);
  closing_ = std::move(closing);
}

int HttpServer::listeningSocket() const { return svr_sock_; }

bool HttpServer::process_and_close_socket(socket_t sock) {
  if (opened_) opened_(sock);
  SocketStream stream(sock, toMs(read_timeout_sec_, read_timeout_usec_), toMs(write_timeout_sec_, write_timeout_usec_));
  bool served = false;
  // As httplib does: up to keep_alive_max_count_ requests, each of which must
  // start within keep_alive_timeout_sec_ of the previous answer; a stopping
  // server is noticed within 50 ms instead of after the keep-alive time.
  for (std::size_t remaining = keep_alive_max_count_; remaining > 0 && svr_sock_ != INVALID_SOCKET; --remaining) {
    const auto idleUntil = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    bool ready = stream.hasBuffered();
    while (!ready && svr_sock_ != INVALID_SOCKET && Clock::now() < idleUntil) {
      const int rc = waitFor(sock, POLLIN, 50);
      if (rc < 0) break;
      ready = rc > 0;
    }
    if (!ready) break;
    bool connectionClosed = false;
    served = process_request(stream, /*close_connection=*/remaining == 1, connectionClosed, nullptr);
    if (!served || connectionClosed) break;
  }
  if (closing_) closing_(sock);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace tonvik::server
