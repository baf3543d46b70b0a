#pragma once
// httplib's server with the connection loop done here, so that whoever
// watches connections is told which socket a worker serves (httplib never
// hands its sockets out), and a request can be answered from any
// httplib::Stream on the calling thread exactly as a connection's worker
// answers it (request line, headers, limits, routing, body readers, the
// written response), without a socket, a thread or a timeout in between.
#include <httplib.h>

#include <cstddef>
#include <functional>

namespace tonvik::server {

class HttpServer : public httplib::Server {
 public:
  // Reads one request from `stream` and writes its answer there. False when
  // no request line could be read or the answer could not be written.
  bool answer(httplib::Stream& stream);

  // Called on the worker thread when it takes a connection, and when it is
  // done with it, before the socket is closed. Set before the server listens.
  void setConnectionHooks(std::function<void(int fd)> opened, std::function<void(int fd)> closing);

  // The bound listening socket, or -1.
  int listeningSocket() const;

  // A request's line and headers may take this many bytes; a connection that sends more before its head
  // ends is closed (httplib would keep growing the line it reads). Set before the server listens.
  void setMaxHeadBytes(std::size_t bytes) { maxHeadBytes_ = bytes; }
  // How long the rest of a refused body is read and dropped after its answer (see closeIfBodyUnread).
  void setLingerMs(int ms) { lingerMs_ = ms; }

  // For the request being answered on the calling thread: when part of its body was never read (refused
  // before or while it arrived), the answer says "Connection: close" and the connection is closed after
  // it: what the client still sends of that body is read and dropped for at most the linger time (so a
  // client that reads its answer only once it has sent everything still gets it), never kept and never
  // taken for a next request. Call before the answer is written.
  void closeIfBodyUnread(const httplib::Request& req, httplib::Response& res);

 private:
  // Serves one accepted connection: its kept-alive requests, then closes it.
  bool process_and_close_socket(socket_t sock) override;

  std::function<void(int)> opened_;
  std::function<void(int)> closing_;
  std::size_t maxHeadBytes_ = 64 * 1024;
  int lingerMs_ = 5000;
};

}  // namespace tonvik::server
