#include "tonvik/server/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tonvik::server {

namespace {

using Clock = std::chrono::steady_clock;

// A connection's read buffer, and so the largest request head and the largest request (head and body)
// that the reader receives whole before a handler takes it.
constexpr std::size_t kBufferBytes = 64 * 1024;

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
        buffer_(kBufferBytes) {}

  bool hasBuffered() const { return begin_ < end_; }
  std::string_view buffered() const { return {buffer_.data() + begin_, end_ - begin_}; }
  bool full() const { return begin_ == 0 && end_ == buffer_.size(); }

  // For the reader, between requests: takes what has arrived without waiting. False once the peer has
  // closed (or its receiving side was shut) or the socket failed.
  bool fill() {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) return true;
    const ssize_t n = receive(buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
    if (n > 0) end_ += static_cast<std::size_t>(n);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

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
thread_local int currentFd = -1;
thread_local bool closeAfterAnswer = false;
thread_local std::optional<std::uint64_t> unreadBodyBytes;

bool hasBody(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > 0;
}

// How far a connection's buffered bytes make up its next request.
enum class Arrival {
  Waiting,    // more of it is to come before a handler should take it
  Complete,   // its head, and its body when one is stated, are all here
  LargeBody,  // its head is here; its body is too large (or unsized) to wait for: the handler streams it
  TooLong,    // its head goes past the limit
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Arrival arrival(std::string_view data, std::size_t maxHeadBytes) {
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return data.size() >= maxHeadBytes ? Arrival::TooLong : Arrival::Waiting;
  const std::size_t headBytes = end + 4;
  if (headBytes > maxHeadBytes) return Arrival::TooLong;
  std::optional<std::uint64_t> length;
  bool unsized = false;
  std::size_t line = data.find("\r\n") + 2;
  while (line < end) {
    const std::size_t next = data.find("\r\n", line);
    const std::string_view header = data.substr(line, next - line);
    const std::size_t colon = header.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = trimmed(header.substr(0, colon));
      const std::string_view value = trimmed(header.substr(colon + 1));
      // A chunked body says nothing of its length; a client that expects "100 Continue" sends nothing before it.
      if (sameName(name, "Transfer-Encoding") || sameName(name, "Expect")) unsized = true;
      if (sameName(name, "Content-Length")) length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    }
    line = next + 2;
  }
  if (unsized) return Arrival::LargeBody;
  if (!length || *length == 0) return Arrival::Complete;
  if (headBytes + *length > kBufferBytes) return Arrival::LargeBody;
  return data.size() >= headBytes + *length ? Arrival::Complete : Arrival::Waiting;
}

struct Connection {
  Connection(int socket, std::string peer, int readTimeoutMs, int writeTimeoutMs, std::size_t maxHeadBytes,
             std::size_t requests)
      : fd(socket),
        address(std::move(peer)),
        stream(socket, readTimeoutMs, writeTimeoutMs, maxHeadBytes),
        remainingRequests(requests) {}
  int fd;
  std::string address;
  SocketStream stream;
  std::size_t remainingRequests;
  // Between kept-alive requests: when the reader gives the connection up if nothing more has arrived.
  std::optional<Clock::time_point> idleUntil;
  bool holdsLargeBodySlot = false;
  // After an answer that left part of its body unread (a lingering close): the answer is out and the
  // sending side closed; what the client still sends of the body is read into a scratch buffer and
  // dropped, until the body's stated end (`dropLeft`, unknown for a chunked body), the client's close, a
  // second without data or `dropUntil`. Closing at once would reset the connection and could destroy the
  // answer before a client that sends its whole body first has read it.
  std::optional<Clock::time_point> dropUntil;
  std::optional<std::uint64_t> dropLeft;
  Clock::time_point lastArrival;
};

}  // namespace

// The reader (one thread, polling every connection that is still sending its request) and the handler
// pool. httplib's accept loop hands each accepted socket to this queue, which takes it on the accepting
// thread; httplib owns the queue while the server listens and shuts it down when the loop ends.
class HttpServer::Connections final : public httplib::TaskQueue {
 public:
  explicit Connections(HttpServer& server)
      : server_(server),
        wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        handlers_(static_cast<std::size_t>(std::max(1, server.handlerThreads_))),
        maxLargeBodies_(std::max(1, server.handlerThreads_ / 2)),
        maxHeadBytes_(std::min(server.maxHeadBytes_, kBufferBytes)) {
    server_.connections_ = this;
    reader_ = std::thread([this] { readLoop(); });
  }
  ~Connections() override {
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  // httplib's accept loop calls this with a task that serves one socket; it only hands it to the reader.
  void enqueue(std::function<void()> fn) override { fn(); }

  void shutdown() override {
    stopping_ = true;
    wake();
    if (reader_.joinable()) reader_.join();
    handlers_.shutdown();
    std::vector<std::shared_ptr<Connection>> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(incoming_);
    }
    for (auto& c : left) finish(*c);
    server_.connections_ = nullptr;
  }

  void add(int fd) {
    std::string address;
    int port = 0;
    addressOf(fd, true, address, port);
    {
      std::lock_guard lock(mutex_);
      int& held = perAddress_[address];
      if (held >= server_.maxConnectionsPerAddress_) {
        ::close(fd);
        return;
      }
      ++held;
    }
    if (server_.opened_) server_.opened_(fd);
    auto connection = std::make_shared<Connection>(
        fd, std::move(address), toMs(server_.read_timeout_sec_, server_.read_timeout_usec_),
        toMs(server_.write_timeout_sec_, server_.write_timeout_usec_), maxHeadBytes_, server_.keep_alive_max_count_);
    handToReader(std::move(connection));
  }

 private:
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
  }

  void handToReader(std::shared_ptr<Connection> connection) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        incoming_.push_back(std::move(connection));
        connection = nullptr;
      }
    }
    if (connection) return finish(*connection);
    wake();
  }

  void readLoop() {
    std::vector<std::shared_ptr<Connection>> waiting;
    std::vector<pollfd> polled;
    while (!stopping_) {
      {
        std::lock_guard lock(mutex_);
        for (auto& c : incoming_) waiting.push_back(std::move(c));
        incoming_.clear();
      }
      polled.assign(1, pollfd{wakeFd_, POLLIN, 0});
      for (const auto& c : waiting) {
        // A request waiting for a large-body slot, or with a full buffer, is not read on: its bytes stay
        // in the socket (and its client waits) until a handler takes it.
        const bool readable =
            c->dropUntil || (!c->stream.full() && arrival(c->stream.buffered(), maxHeadBytes_) != Arrival::LargeBody);
        polled.push_back(pollfd{c->fd, static_cast<short>(readable ? POLLIN : 0), 0});
      }
      int rc;
      do {
        rc = ::poll(polled.data(), polled.size(), 50);
      } while (rc < 0 && errno == EINTR);
      if (polled[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] const auto drained = ::read(wakeFd_, &count, sizeof count);
      }
      const auto now = Clock::now();
      std::size_t kept = 0;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        auto& c = waiting[i];
        const short events = polled[i + 1].revents;
        if (c->dropUntil) {
          if (dropArrived(*c, events, now)) {
            waiting[kept++] = std::move(c);
          } else {
            finish(*c);
          }
          continue;
        }
        bool open = true;
        if (events & (POLLIN | POLLHUP | POLLERR)) open = c->stream.fill();
        const Arrival state = arrival(c->stream.buffered(), maxHeadBytes_);
        if (state == Arrival::Complete) {
          dispatch(std::move(c), false);
        } else if (state == Arrival::LargeBody && largeBodies_.load() < maxLargeBodies_) {
          ++largeBodies_;
          dispatch(std::move(c), true);
        } else if (state == Arrival::TooLong || !open ||
                   (c->idleUntil && !c->stream.hasBuffered() && now >= *c->idleUntil)) {
          finish(*c);
        } else {
          waiting[kept++] = std::move(c);
        }
      }
      waiting.resize(kept);
    }
    for (auto& c : waiting) finish(*c);
  }

  // Drops what a lingering connection has sent; false once it is done with.
  bool dropArrived(Connection& c, short events, Clock::time_point now) {
    constexpr auto kSilence = std::chrono::seconds(1);
    // A turn takes at most this much, so one fast sender does not keep the reader from the others.
    constexpr std::size_t kTurnBytes = 256 * 1024;
    if (events & (POLLIN | POLLHUP | POLLERR)) {
      char scratch[16 * 1024];
      for (std::size_t turn = 0; turn < kTurnBytes;) {
        const std::size_t want = c.dropLeft
                                     ? static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, *c.dropLeft))
                                     : sizeof scratch;
        if (want == 0) return false;
        const ssize_t n = ::recv(c.fd, scratch, want, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
        if (n < 0) break;
        turn += static_cast<std::size_t>(n);
        if (c.dropLeft) *c.dropLeft -= static_cast<std::uint64_t>(n);
        c.lastArrival = now;
      }
    }
    if (c.dropLeft && *c.dropLeft == 0) return false;
    return now < *c.dropUntil && now - c.lastArrival < kSilence;
  }

  void dispatch(std::shared_ptr<Connection> connection, bool largeBody) {
    connection->holdsLargeBodySlot = largeBody;
    connection->idleUntil.reset();
    handlers_.enqueue([this, connection = std::move(connection)]() mutable { serve(std::move(connection)); });
  }

  // On a handler thread: answers the connection's request, and a next one that has already arrived whole.
  void serve(std::shared_ptr<Connection> connection) {
    Connection& c = *connection;
    currentStream = &c.stream;
    currentFd = c.fd;
    for (;;) {
      closeAfterAnswer = false;
      unreadBodyBytes.reset();
      c.stream.beginRequest();
      bool connectionClosed = false;
      const bool last = c.remainingRequests <= 1;
      const bool served = server_.serveOne(c.stream, last, connectionClosed);
      --c.remainingRequests;
      if (c.holdsLargeBodySlot) {
        c.holdsLargeBodySlot = false;
        --largeBodies_;
        wake();
      }
      if (!served || connectionClosed || closeAfterAnswer || last || stopping_) {
        const bool linger = closeAfterAnswer && !stopping_;
        const auto unread = unreadBodyBytes;
        currentStream = nullptr;
        currentFd = -1;
        closeAfterAnswer = false;
        unreadBodyBytes.reset();
        if (!linger) return finish(c);
        // The rest of the refused body is dropped by the reader, so no handler waits for it.
        ::shutdown(c.fd, SHUT_WR);
        const auto now = Clock::now();
        c.dropUntil = now + std::chrono::milliseconds(server_.lingerMs_);
        c.dropLeft = unread;
        c.lastArrival = now;
        return handToReader(std::move(connection));
      }
      // Pipelined: the next request is here already.
      if (arrival(c.stream.buffered(), maxHeadBytes_) != Arrival::Complete) break;
    }
    currentStream = nullptr;
    currentFd = -1;
    c.idleUntil = Clock::now() + std::chrono::seconds(server_.keep_alive_timeout_sec_);
    handToReader(std::move(connection));
  }

  void finish(Connection& c) {
    if (server_.closing_) server_.closing_(c.fd);
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
    std::lock_guard lock(mutex_);
    if (auto it = perAddress_.find(c.address); it != perAddress_.end() && --it->second <= 0) perAddress_.erase(it);
  }

  HttpServer& server_;
  int wakeFd_;
  httplib::ThreadPool handlers_;
  const int maxLargeBodies_;
  const std::size_t maxHeadBytes_;
  std::atomic<int> largeBodies_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> incoming_;
  std::map<std::string, int> perAddress_;
  std::thread reader_;
};

HttpServer::HttpServer() {
  new_task_queue = [this] { return new Connections(*this); };
}

HttpServer::~HttpServer() = default;

bool HttpServer::answer(httplib::Stream& stream) {
  bool connectionClosed = false;
  return process_request(stream, /*close_connection=*/true, connectionClosed, nullptr);
}

bool HttpServer::serveOne(httplib::Stream& stream, bool lastOnConnection, bool& connectionClosed) {
  return process_request(stream, lastOnConnection, connectionClosed, nullptr);
}

void HttpServer::setConnectionHooks(std::function<void(int)> opened, std::function<void(int)> closing) {
  opened_ = std::move(opened);
  closing_ = std::move(closing);
}

int HttpServer::listeningSocket() const { return svr_sock_; }

int HttpServer::currentSocket() { return currentFd; }

bool HttpServer::process_and_close_socket(socket_t sock) {
  if (connections_ == nullptr) {
    ::close(sock);
    return false;
  }
  connections_->add(sock);
  return true;
}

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

}  // namespace tonvik::server
