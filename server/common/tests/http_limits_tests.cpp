// The guard against clients that take more than their share: slow senders,
// header floods and oversized bodies, on a real server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tonvik/server/http_limits.h"

using namespace std::chrono_literals;
using tonvik::server::HttpGuard;
using tonvik::server::HttpLimits;
using Clock = std::chrono::steady_clock;

namespace {

class GuardedServer : public ::testing::Test {
 protected:
  void start(const HttpLimits& limits) {
    guard_ = std::make_unique<HttpGuard>(server_, limits);
    server_.Get("/ping",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    server_.Post("/echo",
                 [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    guard_->bound();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int connectRaw() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  tonvik::server::HttpServer server_;
  std::unique_ptr<HttpGuard> guard_;
  std::thread thread_;
  int port_ = 0;
};

// Reads what the server sends until it closes the connection (or `limit` passes).
std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string received;
  char buffer[4096];
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

HttpLimits smallLimits() {
  HttpLimits limits;
  limits.maxBodyBytes = 1000;
  limits.maxHeaderCount = 10;
  limits.requestTimeout = 500ms;
  limits.workerThreads = 4;
  return limits;
}

}  // namespace

// Twice as many trickling clients as workers: without a deadline on the whole
// request they would hold every worker for as long as they keep trickling.
TEST_F(GuardedServer, SlowSendersAreCutAndDoNotHoldUpOthers) {
  start(smallLimits());
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    const int fd = connectRaw();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "GET /ping HTTP/1.1\r\n", 20, MSG_NOSIGNAL), 20);
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::vector<bool> closedByServer(slow.size(), false);
  std::thread trickle([&] {
    for (int round = 0; round < 40 && !stop; ++round) {  // at most 8 s
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (closedByServer[i]) continue;
        pollfd p{slow[i], POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
          char buffer[256];
          if (recv(slow[i], buffer, sizeof buffer, 0) <= 0) closedByServer[i] = true;
          continue;
        }
        send(slow[i], "X", 1, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(100ms);  // the slow clients are in

  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(5, 0);
  const auto sent = Clock::now();
  auto res = client.Get("/ping");
  const auto waited = Clock::now() - sent;
  EXPECT_TRUE(res && res->body == "pong");
  EXPECT_LT(waited, 1s) << "a normal request waited "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";

  const auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline && std::count(closedByServer.begin(), closedByServer.end(), false) > 0)
    std::this_thread::sleep_for(50ms);
  stop = true;
  trickle.join();
  EXPECT_EQ(std::count(closedByServer.begin(), closedByServer.end(), true), 8) << "slow senders must be cut";
  for (int fd : slow) close(fd);
}

// Ten times as many clients as handlers, each still sending its request (a
// head a byte at a time, a small body a byte at a time), or the rest of a
// body already refused, or idle between kept-alive requests, all well within
// the deadline: none of them holds a handler, so a plain request is answered
// at once however long they go on.
TEST_F(GuardedServer, ClientsStillSendingHoldNoHandler) {
  HttpLimits limits = smallLimits();
  limits.requestTimeout = 20s;
  start(limits);
  std::vector<int> slow;
  const std::string starts[] = {"GET /ping HTTP/1.1\r\nHost: a\r\n",
                                "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 500\r\n\r\nabc",
                                "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nabc"};
  for (int i = 0; i < 42; ++i) {
    const int fd = connectRaw();
    ASSERT_GE(fd, 0);
    const std::string& start = starts[i % 3];
    ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    slow.push_back(fd);
  }
  // Kept-alive connections between two requests.
  std::vector<std::unique_ptr<httplib::Client>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<httplib::Client>("127.0.0.1", port_));
    idle.back()->set_keep_alive(true);
    auto res = idle.back()->Get("/ping");
    ASSERT_TRUE(res && res->status == 200);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int round = 0; round < 100 && !stop; ++round) {  // at most 5 s
      for (int fd : slow) send(fd, "X", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(5, 0);
  for (int i = 0; i < 20; ++i) {
    const auto sent = Clock::now();
    auto res = client.Get("/ping");
    const auto waited = Clock::now() - sent;
    ASSERT_TRUE(res && res->body == "pong") << "request " << i;
    EXPECT_LT(waited, 250ms) << "request " << i << " waited "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  }
  stop = true;
  trickle.join();
  for (int fd : slow) close(fd);
}

// One address may hold only so many connections; past that they are closed as they arrive, and the
// address gets its share back as its connections close.
TEST_F(GuardedServer, ConnectionsPerAddressAreLimited) {
  HttpLimits limits = smallLimits();
  limits.requestTimeout = 20s;
  limits.maxConnectionsPerAddress = 6;
  start(limits);
  std::vector<int> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(connectRaw());
    ASSERT_GE(held.back(), 0);
  }
  std::this_thread::sleep_for(100ms);
  const int extra = connectRaw();
  ASSERT_GE(extra, 0);
  EXPECT_EQ(readUntilClosed(extra, 2s), "") << "a connection past the limit is closed unanswered";
  close(extra);
  httplib::Client client("127.0.0.1", port_);
  EXPECT_FALSE(client.Get("/ping")) << "the limit counts every connection of the address";
  close(held.back());
  held.pop_back();
  std::this_thread::sleep_for(100ms);
  auto res = client.Get("/ping");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
  for (int fd : held) close(fd);
}

TEST_F(GuardedServer, KeepAliveRequestsEachGetTheirOwnDeadline) {
  start(smallLimits());
  httplib::Client client("127.0.0.1", port_);
  client.set_keep_alive(true);
  // Three requests spread over more than one deadline on one connection all succeed.
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/ping");
    ASSERT_TRUE(res) << "request " << i;
    EXPECT_EQ(res->status, 200);
    std::this_thread::sleep_for(300ms);
  }
}

// A kept-alive connection is how the workstation polls. Were an answer's
// body held back by Nagle's algorithm until the client's delayed ACK, every
// request after a connection's first would take 40 ms.
TEST_F(GuardedServer, KeptAliveRequestsAreNotHeldBackByDelayedAcks) {
  start(smallLimits());
  httplib::Client client("127.0.0.1", port_);
  client.set_keep_alive(true);
  constexpr int kRequests = 20;
  const auto started = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    auto res = client.Get("/ping");
    ASSERT_TRUE(res && res->body == "pong") << "request " << i;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  EXPECT_LT(took, 250ms) << kRequests << " kept-alive requests took " << took.count() << " ms";
}

// Requests written back to back in one send arrive in one read: the second
// must not be lost with the first one's buffer.
TEST_F(GuardedServer, PipelinedRequestsAreAllAnswered) {
  start(smallLimits());
  const int fd = connectRaw();
  ASSERT_GE(fd, 0);
  const std::string two =
      "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd";
  ASSERT_EQ(send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  EXPECT_NE(received.find("pong"), std::string::npos) << received;
  EXPECT_NE(received.find("abcd"), std::string::npos) << received;
}

// A request with neither Content-Length nor Transfer-Encoding has no body
// (command-line clients send an empty POST exactly so): it is answered at
// once, not after waiting for a body that never comes.
TEST_F(GuardedServer, ARequestWithoutALengthHasAnEmptyBody) {
  HttpLimits limits = smallLimits();
  limits.requestTimeout = 10s;
  start(limits);
  for (const std::string request : {"POST /echo HTTP/1.1\r\nHost: a\r\n\r\n",
                                    "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\n\r\n"}) {
    const int fd = connectRaw();
    ASSERT_GE(fd, 0);
    const auto sent = Clock::now();
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string received;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (received.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 3000) > 0) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    const auto waited = Clock::now() - sent;
    close(fd);
    EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received;
    EXPECT_NE(received.find("Content-Length: 0"), std::string::npos) << received;
    EXPECT_LT(waited, 1s);
  }
}

// After a body is refused, what follows on the connection is the rest of
// that body, whatever it looks like: it is dropped and the connection closed,
// never read as a next request (nor kept, however long it goes on).
TEST_F(GuardedServer, ARefusedBodyClosesItsConnection) {
  HttpLimits limits = smallLimits();
  limits.requestTimeout = 10s;
  limits.maxBodyBytes = 64 * 1024;
  start(limits);
  server_.Post("/count", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    // Refuses as soon as the body turns out too long, as the services' form readers do.
    std::size_t bytes = 0;
    reader([&](const char*, std::size_t length) { return (bytes += length) <= 100; });
    res.status = bytes > 100 ? 413 : 200;
  });
  const std::string next = "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string cases[] = {
      // stated over the limit: refused before the body is read
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 102400\r\n\r\n" + std::string(102400, 'a') + next,
      // refused by the handler while it reads, long before the body's end
      "POST /count HTTP/1.1\r\nHost: a\r\nContent-Length: 32768\r\n\r\n" + std::string(32768, 'b') + next,
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request.substr(0, request.find("\r\n")));
    const int fd = connectRaw();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const auto sent = Clock::now();
    const std::string received = readUntilClosed(fd, 5s);
    const auto waited = Clock::now() - sent;
    close(fd);
    EXPECT_EQ(received.rfind("HTTP/1.1 413", 0), 0u) << received;
    EXPECT_NE(received.find("Connection: close"), std::string::npos) << received;
    EXPECT_EQ(received.find("pong"), std::string::npos) << "the rest of a refused body was read as a request";
    EXPECT_LT(waited, 3s) << "the connection stayed open";
  }
  // A body read in full keeps its connection.
  httplib::Client client("127.0.0.1", port_);
  client.set_keep_alive(true);
  for (int i = 0; i < 2; ++i) {
    auto res = client.Post("/count", std::string(50, 'c'), "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->get_header_value("Connection"), "close");
  }
}

// A request head that never ends is not read (and kept) further than its limit.
TEST_F(GuardedServer, AHeadThatNeverEndsClosesItsConnection) {
  HttpLimits limits = smallLimits();
  limits.requestTimeout = 10s;
  limits.maxBodyBytes = 64 * 1024 * 1024;  // the byte budget alone would allow far more
  limits.maxHeadBytes = 16 * 1024;
  start(limits);
  const int fd = connectRaw();
  ASSERT_GE(fd, 0);
  const std::string line = "GET /" + std::string(64 * 1024, 'a');
  send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  const auto sent = Clock::now();
  readUntilClosed(fd, 5s);
  EXPECT_LT(Clock::now() - sent, 2s) << "the connection stayed open";
  close(fd);
}

TEST_F(GuardedServer, RefusesTooManyHeadersAndTooLargeBodies) {
  start(smallLimits());
  httplib::Client client("127.0.0.1", port_);
  httplib::Headers headers;
  for (int i = 0; i < 11; ++i) headers.emplace("X-Filler-" + std::to_string(i), "x");
  auto flooded = client.Get("/ping", headers);
  ASSERT_TRUE(flooded);
  EXPECT_EQ(flooded->status, 431);
  auto large = client.Post("/echo", std::string(1001, 'a'), "text/plain");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
  auto fits = client.Post("/echo", std::string(1000, 'a'), "text/plain");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
}

// Connections that arrive while every worker is busy wait in the kernel's
// queue; httplib's own queue of 5 turns the sixth away.
TEST(HttpGuardListenQueue, HoldsFiftyConnectionsBeforeTheyAreAccepted) {
  tonvik::server::HttpServer server;
  HttpGuard guard(server, HttpLimits{});
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  guard.bound();  // no accept loop runs: every connection stays queued
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (int i = 0; i < 50; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  int established = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&p, 1, 0) > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) ++established;
    close(fd);
  }
  EXPECT_EQ(established, 50);
}
