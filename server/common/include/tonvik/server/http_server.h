#pragma once
// httplib's server with the connection handling done here.
//
// A connection's request is received on one reader thread (an event loop
// over every connection that is still sending) and goes to the pool of
// handler threads only once it has arrived: its head complete, and a body
// that fits the connection's buffer complete too. A client that trickles its
// request therefore holds no handler, however many do it. Larger bodies
// (uploads) are streamed by their handler; at most half of the handlers take
// such a body at once, so requests that have arrived always find one. A
// kept-alive connection goes back to the reader between its requests.
//
// Whoever watches connections is told which socket is opened and closed
// (httplib never hands its sockets out), and a request can be answered from
// any httplib::Stream on the calling thread exactly as a connection's
// handler answers it (request line, headers, limits, routing, body readers,
// the written response), without a socket, a thread or a timeout in between.
#include <httplib.h>

#include <cstddef>
#include <functional>

namespace tonvik::server {

class HttpServer : public httplib::Server {
 public:
  HttpServer();
  ~HttpServer() override;

  // Reads one request from `stream` and writes its answer there. False when
  // no request line could be read or the answer could not be written.
  bool answer(httplib::Stream& stream);

  // Called when a connection is accepted (on the accepting thread) and when it is done with, before its
  // socket is closed. Set before the server listens.
  void setConnectionHooks(std::function<void(int fd)> opened, std::function<void(int fd)> closing);

  // The bound listening socket, or -1.
  int listeningSocket() const;

  // Handler threads. Set before the server listens.
  void setHandlerThreads(int threads) { handlerThreads_ = threads; }
  // Connections one client address may hold open at once; more are closed as they are accepted.
  void setMaxConnectionsPerAddress(int connections) { maxConnectionsPerAddress_ = connections; }
  // A request's line and headers may take this many bytes (at most 64 KiB, the connection's buffer); a
  // connection that sends more before its head ends is closed. Set before the server listens.
  void setMaxHeadBytes(std::size_t bytes) { maxHeadBytes_ = bytes; }
  // How long the rest of a refused body is read and dropped after its answer (see closeIfBodyUnread).
  void setLingerMs(int ms) { lingerMs_ = ms; }

  // The socket of the connection whose request the calling thread is answering, or -1.
  static int currentSocket();

  // For the request being answered on the calling thread: when part of its body was never read (refused
  // before or while it arrived), the answer says "Connection: close" and the connection is closed after
  // it: what the client still sends of that body is read and dropped for at most the linger time (so a
  // client that reads its answer only once it has sent everything still gets it), never kept and never
  // taken for a next request. Call before the answer is written.
  void closeIfBodyUnread(const httplib::Request& req, httplib::Response& res);

  class Connections;

 private:
  // Called on the accepting thread: hands the connection to the reader.
  bool process_and_close_socket(socket_t sock) override;
  // Reads one request from a connection's stream and answers it.
  bool serveOne(httplib::Stream& stream, bool lastOnConnection, bool& connectionClosed);

  std::function<void(int)> opened_;
  std::function<void(int)> closing_;
  int handlerThreads_ = 8;
  int maxConnectionsPerAddress_ = 256;
  std::size_t maxHeadBytes_ = 64 * 1024;
  int lingerMs_ = 5000;
  Connections* connections_ = nullptr;  // owned by httplib while the server listens

  friend class Connections;
};

}  // namespace tonvik::server
