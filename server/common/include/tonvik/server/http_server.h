#pragma once
// httplib's server with one addition: a request can be answered from any
// httplib::Stream on the calling thread, exactly as a connection's worker
// answers it (request line, headers, limits, routing, body readers, the
// written response), so the routes can be driven without a socket, a thread
// or a timeout in between.
#include <httplib.h>

namespace tonvik::server {

class HttpServer : public httplib::Server {
 public:
  // Reads one request from `stream` and writes its answer there. False when
  // no request line could be read or the answer could not be written.
  bool answer(httplib::Stream& stream) {
    bool connectionClosed = false;
    return process_request(stream, /*close_connection=*/true, connectionClosed, nullptr);
  }
};

}  // namespace tonvik::server
