#include "support/local_http_server.h"

#include <QTcpSocket>

namespace tonvik::test {

LocalHttpServer::LocalHttpServer() {
  server_.listen(QHostAddress::LocalHost, 0);
  connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

void LocalHttpServer::serve(QTcpSocket* socket) {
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
    if (colon > 0) req.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
  }
  const int length = req.headers.value("content-length", "0").toInt();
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
    resp.body = "{}";
  }
  QByteArray out = "HTTP/1.1 " + QByteArray::number(resp.status) + " X\r\n";
  out += "Content-Length: " + QByteArray::number(resp.body.size()) + "\r\n";
  for (const auto& h : resp.headers) out += h.first + ": " + h.second + "\r\n";
  out += "Connection: close\r\n\r\n" + resp.body;
  socket->write(out);
  socket->disconnectFromHost();
}

}  // namespace tonvik::test
