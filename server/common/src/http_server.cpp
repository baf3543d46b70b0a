#include "tonvik/server/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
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
//
// It also counts what each request has taken: httplib reads the head a byte
// at a time and its body no further than its length, so the bytes handed out
// since the request began are exactly the head and the part of the body read.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int fd, int readTimeoutMs, int writeTimeoutMs, std::size_t maxHeadBytes)
      : fd_(fd),
        readTimeoutMs_(readTimeoutMs),
        writeTimeoutMs_(writeTimeoutMs),
        maxHeadBytes_(maxHeadBytes),
        buffer_(64 * 1024) {}

  bool hasBuffered() const { return begin_ < end_; }

  void beginRequest() {
    requestBytes_ = 0;
    headBytes_.reset();
    lastFour_ = 0;
  }
  // Bytes of the current request's body read so far; nullopt while its head has not ended.
  std::optional<std::uint64_t> bodyBytesRead() const {
    if (!headBytes_) return std::nullopt;
    return requestBytes_ - *headBytes_;
  }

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
    std::size_t n = std::min(size, end_ - begin_);
    if (!headBytes_) {
      // The head ends at its empty line; a head that never ends within the limit is not read further.
      if (requestBytes_ >= maxHeadBytes_) return -1;
      n = std::min(n, maxHeadBytes_ - requestBytes_);
      for (std::size_t i = 0; i < n && !headBytes_; ++i) {
        lastFour_ = (lastFour_ << 8) | static_cast<unsigned char>(buffer_[begin_ + i]);
        if (lastFour_ == 0x0d0a0d0a) {
          headBytes_ = requestBytes_ + i + 1;
          n = i + 1;  // the body is counted from here on
        }
      }
    }
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    requestBytes_ += n;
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
  std::size_t maxHeadBytes_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t requestBytes_ = 0;
  std::optional<std::uint64_t> headBytes_;
  std::uint32_t lastFour_ = 0;
};

// The connection the calling worker is answering, whether it must close after the answer, and how much of
// the refused body is still to come (nullopt: unknown, a chunked body).
thread_local SocketStream* currentStream = nullptr;
thread_local bool closeAfterAnswer = false;
thread_local std::optional<std::uint64_t> unreadBodyBytes;

bool hasBody(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > 0;
}

// After an answer that left part of a body unread (a lingering close): the answer is out, so the sending
// side is closed, and what the peer still sends of the body is read into a small scratch buffer and
// dropped, until the body's declared end, the peer's close, a second without data or `lingerMs` in all.
// Closing at once would reset the connection and could destroy the answer before a peer that sends its
// whole body first has read it.
void lingerAndDrop(int fd, std::optional<std::uint64_t> unread, int lingerMs) {
  constexpr int kIdleMs = 1000;
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + std::chrono::milliseconds(lingerMs);
  char scratch[16 * 1024];
  std::uint64_t dropped = 0;
  while (!unread || dropped < *unread) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || waitFor(fd, POLLIN, static_cast<int>(std::min<long long>(left, kIdleMs))) <= 0) break;
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n <= 0) break;
    dropped += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

void HttpServer::closeIfBodyUnread(const httplib::Request& req, httplib::Response& res) {
  if (currentStream == nullptr || !hasBody(req)) return;
  const auto read = currentStream->bodyBytesRead().value_or(0);
  const bool chunked = req.has_header("Transfer-Encoding");
  const std::uint64_t length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
  // A chunked body's end is not counted here; after an error answer it is taken to be unread.
  const bool unread = chunked ? res.status >= 400 : read < length;
  if (!unread) return;
  res.set_header("Connection", "close");
  res.headers.erase("Keep-Alive");
  closeAfterAnswer = true;
  unreadBodyBytes = chunked ? std::nullopt : std::optional<std::uint64_t>(length - read);
}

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
  SocketStream stream(sock, toMs(read_timeout_sec_, read_timeout_usec_), toMs(write_timeout_sec_, write_timeout_usec_),
                      maxHeadBytes_);
  currentStream = &stream;
  closeAfterAnswer = false;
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
    stream.beginRequest();
    served = process_request(stream, /*close_connection=*/remaining == 1, connectionClosed, nullptr);
    if (!served || connectionClosed || closeAfterAnswer) break;
  }
  const bool refusedBody = closeAfterAnswer;
  const auto unread = unreadBodyBytes;
  currentStream = nullptr;
  closeAfterAnswer = false;
  unreadBodyBytes.reset();
  if (closing_) closing_(sock);
  if (refusedBody) lingerAndDrop(sock, unread, lingerMs_);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace tonvik::server
