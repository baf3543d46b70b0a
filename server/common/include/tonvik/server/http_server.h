#pragma once
// httplib's server with the connection loop done here, so that whoever
// watches connections is told which socket a worker serves (httplib never
// hands its sockets out), and a request can be answered from any
// httplib::Stream on the calling thread exactly as a connection's worker
// answers it (request line, headers, limits, routing, body readers, the
// written response), without a socket, a thread or a timeout in between.
#include <httplib.h>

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

 private:
  // Serves one accepted connection: its kept-alive requests, then closes it.
  bool process_and_close_socket(socket_t sock) override;

  std::function<void(int)> opened_;
  std::function<void(int)> closing_;
};

}  // namespace tonvik::server
