#pragma once
// The App's one HTTP layer: the processing service, the backend client and
// the error reporter all send through it. Requests run on a
// QNetworkAccessManager and are awaited from coroutines; each owns its reply,
// reports once, and is bounded only when the caller gives a time-out (for the
// whole exchange, or until the answer's headers arrive). Redirects are
// followed unless a request says otherwise; TLS verification stays on.
#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>
#include <variant>

#include "core/json.h"
#include "core/result.h"

class QNetworkAccessManager;

namespace tonvik {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpAnswer {
  int status = 0;
  QByteArray body;
  HttpHeaders headers;

  bool isOk() const { return status == 200; }
  bool isSuccess() const { return status >= 200 && status < 300; }
  // The first header of that name, compared without case; empty when absent.
  QByteArray header(const QByteArray& name) const;
  // The body as a JSON object; an error when it is not one.
  Result<Json> json() const;
};

// A multipart form whose parts go out in the order they are added. Text
// fields carry only their name; file parts a name and a file name and, unless
// given one, no content type.
class MultipartForm {
 public:
  struct FilePart {
    QString field;
    QString fileName;
    std::variant<QByteArray, QString> source;  // bytes in memory, or a path streamed from disk
    std::optional<QByteArray> contentType;
  };
  using Part = std::variant<QPair<QString, QString>, FilePart>;

  MultipartForm& text(const QString& name, const QString& value);
  MultipartForm& number(const QString& name, double value);  // "30.0"
  MultipartForm& flag(const QString& name, bool value);      // "true" / "false"
  MultipartForm& json(const QString& name, const Json& value);
  MultipartForm& fileBytes(const QString& field, const QString& fileName, const QByteArray& bytes,
                           std::optional<QByteArray> contentType = std::nullopt);
  MultipartForm& filePath(const QString& field, const QString& fileName, const QString& path,
                          std::optional<QByteArray> contentType = std::nullopt);

  const QList<Part>& parts() const { return parts_; }

 private:
  QList<Part> parts_;
};

struct RequestLimit {
  std::chrono::milliseconds timeout{0};  // 0: wait without limit
  bool untilHeadersOnly = false;         // the limit ends when the answer's headers arrive
  QString timeoutMessage;                // the failure text on expiry
};

// A request with a raw body, for any verb.
struct HttpRequest {
  QByteArray verb = "GET";
  QUrl url;
  QByteArray body;
  HttpHeaders headers;
  RequestLimit limit;
  bool followRedirects = true;
};

// Every answer with a status is a value, whatever the status; only a missing
// answer (no connection, time-out, TLS failure) is an error.
class HttpClient {
 public:
  explicit HttpClient(QNetworkAccessManager* network) : network_(network) {}

  QCoro::Task<Result<HttpAnswer>> send(HttpRequest request);

  QCoro::Task<Result<HttpAnswer>> get(QUrl url, RequestLimit limit = {});
  QCoro::Task<Result<HttpAnswer>> postMultipart(QUrl url, MultipartForm form, RequestLimit limit = {},
                                                QList<QPair<QByteArray, QByteArray>> headers = {});
  QCoro::Task<Result<HttpAnswer>> postUrlEncoded(QUrl url, QList<QPair<QString, QString>> fields,
                                                 RequestLimit limit = {});
  QCoro::Task<Result<HttpAnswer>> postEmpty(QUrl url, QList<QPair<QByteArray, QByteArray>> headers = {});

 private:
  QNetworkAccessManager* network_;
};

}  // namespace tonvik
