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
  QByteArray path;                       // with query
  QMap<QByteArray, QByteArray> headers;  // lower-case names
  QByteArray body;
};

struct CannedResponse {
  int status = 200;
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers;
  int delayMs = 0;  // answer late, to make overlapping requests
};

// One part of a multipart/form-data body, as the server saw it.
struct FormPart {
  QByteArray name;
  QByteArray fileName;  // empty for text fields
  bool hasFileName = false;
  QByteArray contentType;  // empty when the part has none
  QByteArray body;
};
std::vector<FormPart> parseMultipart(const RecordedRequest& request);

class LocalHttpServer : public QObject {
  Q_OBJECT
 public:
  LocalHttpServer();
  quint16 port() const { return server_.serverPort(); }
  QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

  std::deque<CannedResponse> responses;  // consumed in order; then `fallback`
  CannedResponse fallback{200, "{}", {}, 0};
  std::vector<RecordedRequest> requests;

 private:
  void serve(QTcpSocket* socket);
  QTcpServer server_;
};

}  // namespace tonvik::test
