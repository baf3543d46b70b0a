#pragma once
// A minimal HTTP/1.1 server on 127.0.0.1 for client tests: records each
// request and answers from a script of canned responses.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QTcpServer>
#include <deque>
#include <functional>

namespace tonvik::test {

struct RecordedRequest {
  QByteArray method;
  QByteArray path;  // with query
  QMap<QByteArray, QByteArray> headers;  // lower-case names
  QByteArray body;
};

struct CannedResponse {
  int status = 200;
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers;
};

class LocalHttpServer : public QObject {
  Q_OBJECT
 public:
  LocalHttpServer();
  quint16 port() const { return server_.serverPort(); }
  QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

  std::deque<CannedResponse> responses;  // default 200 "{}" when empty
  std::vector<RecordedRequest> requests;

 private:
  void serve(QTcpSocket* socket);
  QTcpServer server_;
};

}  // namespace tonvik::test
