#pragma once
// What one client may take from a server: body size, header count, the time
// to deliver a whole request, and the workers and listen queue that keep
// other clients served meanwhile. Both servers put their HttpServer under an
// HttpGuard.
//
// httplib bounds only the wait for each read, so a client sending a byte
// every few seconds could keep its connection for ever. The guard watches
// every connection: from its accept, or from the end of its previous
// response, the next request must arrive whole within requestTimeout and
// within the byte budget; otherwise the connection's receiving side is shut,
// which ends the read in progress (an answer already being written still
// goes out). Requests are received off the handler threads (HttpServer), so
// slow senders wait there without holding a handler meanwhile.
//
// A body is refused before it is read when its stated length is over the
// limit; whenever an answer leaves part of a body unread, the connection is
// closed after it (the rest is dropped, never kept or read as a request).

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tonvik/server/http_server.h"

namespace tonvik::server {

struct HttpLimits {
  std::size_t maxBodyBytes = 1024 * 1024;
  std::size_t maxHeaderCount = 100;
  // The request line and headers together; a head that goes on longer closes the connection.
  std::size_t maxHeadBytes = 64 * 1024;
  std::chrono::milliseconds requestTimeout{30'000};
  // Handler threads: they take requests that have arrived (and stream large bodies); requests still
  // arriving wait on the reader, not here.
  int workerThreads = 32;
  int listenBacklog = 128;
  // Connections one client address may hold at once (the workstation polls over a few; a flood of
  // connections from one address stops here).
  int maxConnectionsPerAddress = 256;
};

class HttpGuard {
 public:
  // Installs the limits on `server`; the guard must outlive the server's accept loop.
  HttpGuard(HttpServer& server, const HttpLimits& limits);
  ~HttpGuard();
  HttpGuard(const HttpGuard&) = delete;
  HttpGuard& operator=(const HttpGuard&) = delete;

  // The server's own pre-routing handler and logger run after the guard's.
  void setPreRoutingHandler(httplib::Server::HandlerWithResponse handler);
  void setLogger(httplib::Logger logger);
  // Call once the server is bound: raises the listen queue.
  void bound();

  struct Connection;

 private:
  void opened(int fd);
  void closing(int fd);
  void responseWritten();
  void watch();

  HttpServer& server_;
  HttpLimits limits_;
  httplib::Server::HandlerWithResponse preRouting_;
  httplib::Logger logger_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<int, std::shared_ptr<Connection>> connections_;  // by socket, from its accept to its close
  std::thread watchdog_;
};

}  // namespace tonvik::server
