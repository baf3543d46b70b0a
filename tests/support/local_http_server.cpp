/*
 * Buffers each connection's bytes on the socket until a whole request is present, records the
 * request and answers with the next scripted response or, once the script is used up, the
 * fallback. A separate function splits a recorded multipart body into parts, so a test can check
 * an upload field by field. All of it is driven by socket signals, so the test has to keep the
 * event loop turning while it waits for an answer.
 */
#include "support/local_http_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace tonvik::test {

LocalHttpServer::LocalHttpServer() {
  // Port 0 lets the system pick a free port, so servers of several tests can't collide.
  server_.listen(QHostAddress::LocalHost, 0);
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

void LocalHttpServer::serve(QTcpSocket* socket) {
  // A request may arrive in pieces; what earlier signals left on the socket goes in front of the
  // new bytes.
  QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
  const int headerEnd = buffer.indexOf("\r\n\r\n");
  if (headerEnd < 0) {
    socket->setProperty("buffer", buffer);
    return;
  }
  RecordedRequest req;
  const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  req.method = first.value(0);
  req.path = first.value(1);
  for (int i = 1; i < lines.size(); ++i) {
    const int colon = lines[i].indexOf(':');
    // Names are lower-cased for lookup, and a repeated header keeps its last value. Only the first
    // colon splits, so a value may hold more of them.
    if (colon > 0) req.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
  }
  const int length = req.headers.value("content-length", "0").toInt();
  // The 4 is the blank line's CRLF CRLF: with headerEnd at 50 and a length of 10, the buffer must
  // hold 64 bytes.
  if (buffer.size() - headerEnd - 4 < length) {
    socket->setProperty("buffer", buffer);
    return;
  }
  socket->setProperty("buffer", QByteArray());
  req.body = buffer.mid(headerEnd + 4, length);
  requests.push_back(req);

  CannedResponse resp;
  if (!responses.empty()) {
    resp = responses.front();
    responses.pop_front();
  } else {
    resp = fallback;
  }
  QByteArray out = "HTTP/1.1 " + QByteArray::number(resp.status) + " X\r\n";
  out += "Content-Length: " + QByteArray::number(resp.body.size()) + "\r\n";
  for (const auto& h : resp.headers) out += h.first + ": " + h.second + "\r\n";
  out += "Connection: close\r\n\r\n" + resp.body;
  // The client may hang up during the delay and the socket then deletes itself; the guard turns
  // null instead of dangling.
  QPointer<QTcpSocket> guard(socket);
  auto send = [guard, out] {
    if (!guard) return;
    guard->write(out);
    guard->disconnectFromHost();
  };
  if (resp.delayMs > 0)
    QTimer::singleShot(resp.delayMs, this, send);
  else
    send();
}

std::vector<FormPart> parseMultipart(const RecordedRequest& request) {
  std::vector<FormPart> parts;
  const QByteArray type = request.headers.value("content-type");
  const int b = type.indexOf("boundary=");
  if (b < 0) return parts;
  QByteArray boundary = type.mid(b + 9);
  if (boundary.startsWith('"')) boundary = boundary.mid(1, boundary.size() - 2);
  const QByteArray delimiter = "--" + boundary;
  int pos = request.body.indexOf(delimiter);
  while (pos >= 0) {
    const int start = pos + delimiter.size();
    if (request.body.mid(start, 2) == "--") break;
    const int next = request.body.indexOf(delimiter, start);
    if (next < 0) break;
    // With start at 10 and next at 50 this takes bytes 12 to 47, leaving out the CRLF on either
    // side.
    QByteArray chunk = request.body.mid(start + 2, next - start - 4);  // strip CRLFs around
    const int headerEnd = chunk.indexOf("\r\n\r\n");
    FormPart part;
    for (const QByteArray& line : chunk.left(headerEnd).split('\n')) {
      const QByteArray l = line.trimmed();
      if (l.toLower().startsWith("content-disposition:")) {
        const int n = l.indexOf("name=\"");
        part.name = l.mid(n + 6, l.indexOf('"', n + 6) - n - 6);
        const int f = l.indexOf("filename=\"");
        if (f >= 0) {
          part.hasFileName = true;
          part.fileName = l.mid(f + 10, l.indexOf('"', f + 10) - f - 10);
        }
      } else if (l.toLower().startsWith("content-type:")) {
        part.contentType = l.mid(13).trimmed();
      }
    }
    part.body = chunk.mid(headerEnd + 4);
    parts.push_back(part);
    pos = next;
  }
  return parts;
}

}  // namespace tonvik::test
