/*
 * Turns Qt network replies into awaitable results. The client's methods build a QNetworkRequest,
 * start it on the shared manager and pass the reply to finish(), which alone handles time-out,
 * release and the choice between answer and error. Multipart forms are collected as plain values
 * first and become Qt parts only when sent. Parameters are taken by value because a coroutine can
 * still be suspended when the caller's temporaries are gone.
 */
#include "core/http.h"

#include <QCoroNetworkReply>
#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

namespace tonvik {
namespace {

// Backslashes are escaped before quotes, otherwise the ones added for quotes would be doubled. CR
// and LF are dropped so that a file name cannot end the header line: a"b becomes "a\"b".
QByteArray quoted(const QString& s) {
  QByteArray out = s.toUtf8();
  out.replace('\\', "\\\\").replace('"', "\\\"").replace('\r', "").replace('\n', "");
  return '"' + out + '"';
}

// Awaits the reply, enforcing the caller's limit; the reply is always released.
QCoro::Task<Result<HttpAnswer>> finish(QNetworkReply* reply, RequestLimit limit) {
  // Released through deleteLater() on every co_return, since the coroutine may be resumed from
  // inside a signal of this very reply.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owner(reply, [](QNetworkReply* r) { r->deleteLater(); });
  bool timedOut = false;
  QTimer timer;
  if (limit.timeout.count() > 0) {
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, reply, [reply, &timedOut] {
      // Set before abort(), which makes the reply emit finished() and may resume the coroutine at
      // once; the check below must already see it.
      timedOut = true;
      reply->abort();
    });
    // Once the headers are in, the body may take as long as it needs.
    if (limit.untilHeadersOnly) QObject::connect(reply, &QNetworkReply::metaDataChanged, &timer, &QTimer::stop);
    timer.start(limit.timeout);
  }
  // -1 sets no limit here; the timer above is the only one.
  if (!reply->isFinished()) co_await qCoro(reply).waitForFinished(std::chrono::milliseconds(-1));
  timer.stop();
  // Tested before the status, because an aborted reply may already carry one.
  if (timedOut)
    co_return Error{limit.timeoutMessage.isEmpty() ? QStringLiteral("Request timed out") : limit.timeoutMessage};

  HttpAnswer resp;
  // Without an HTTP answer the attribute is unset and toInt() gives 0. So a 404 goes on as a value
  // with its body, while a refused connection becomes an error.
  resp.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (resp.status == 0) co_return Error{reply->errorString()};
  resp.body = reply->readAll();
  for (const auto& pair : reply->rawHeaderPairs()) resp.headers.append(pair);
  co_return resp;
}

}  // namespace

QByteArray HttpAnswer::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers)
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  return {};
}

// parse() throws on a malformed or empty body, which is turned into an error here. An array or a
// bare number parses but is refused as well.
Result<Json> HttpAnswer::json() const {
  try {
    Json j = Json::parse(body.toStdString());
    if (!j.is_object()) return Error{QStringLiteral("answer is not a JSON object")};
    return j;
  } catch (const std::exception& e) {
    return Error{QStringLiteral("undecodable answer: %1").arg(QString::fromUtf8(e.what()))};
  }
}

MultipartForm& MultipartForm::text(const QString& name, const QString& value) {
  parts_.append(QPair<QString, QString>(name, value));
  return *this;
}
MultipartForm& MultipartForm::number(const QString& name, double value) {
  return text(name, QString::fromStdString(json::formatNumber(value)));
}
MultipartForm& MultipartForm::flag(const QString& name, bool value) {
  return text(name, value ? QStringLiteral("true") : QStringLiteral("false"));
}
MultipartForm& MultipartForm::json(const QString& name, const Json& value) {
  return text(name, QString::fromStdString(value.dump()));
}
MultipartForm& MultipartForm::fileBytes(const QString& field, const QString& fileName, const QByteArray& bytes,
                                        std::optional<QByteArray> contentType) {
  parts_.append(FilePart{field, fileName, bytes, std::move(contentType)});
  return *this;
}
// Only the path is stored, as the QString alternative of `source`; that type is what makes
// postMultipart() read from disk. The file is opened at sending time, so a missing one fails there
// and not here.
MultipartForm& MultipartForm::filePath(const QString& field, const QString& fileName, const QString& path,
                                       std::optional<QByteArray> contentType) {
  parts_.append(FilePart{field, fileName, path, std::move(contentType)});
  return *this;
}

QCoro::Task<Result<HttpAnswer>> HttpClient::send(HttpRequest request) {
  QNetworkRequest req(request.url);
  for (const auto& h : request.headers) req.setRawHeader(h.first, h.second);
  // With the manual policy a 302 comes back to the caller as an ordinary answer with that status.
  if (!request.followRedirects)
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  // A GET that has a body takes the custom route too, as get() is called without one.
  QNetworkReply* reply = request.verb == "GET" && request.body.isEmpty()
                             ? network_->get(req)
                             : network_->sendCustomRequest(req, request.verb, request.body);
  co_return co_await finish(reply, request.limit);
}

QCoro::Task<Result<HttpAnswer>> HttpClient::get(QUrl url, RequestLimit limit) {
  QNetworkRequest req(url);
  co_return co_await finish(network_->get(req), limit);
}

QCoro::Task<Result<HttpAnswer>> HttpClient::postMultipart(QUrl url, MultipartForm form, RequestLimit limit,
                                                          QList<QPair<QByteArray, QByteArray>> headers) {
  // Has no parent until the reply exists, so an early return has to delete it by hand.
  auto* multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
  for (const auto& part : form.parts()) {
    QHttpPart p;
    if (const auto* field = std::get_if<QPair<QString, QString>>(&part)) {
      p.setRawHeader("Content-Disposition", "form-data; name=" + quoted(field->first));
      p.setBody(field->second.toUtf8());
    } else {
      const auto& file = std::get<MultipartForm::FilePart>(part);
      p.setRawHeader("Content-Disposition",
                     "form-data; name=" + quoted(file.field) + "; filename=" + quoted(file.fileName));
      if (file.contentType) p.setRawHeader("Content-Type", *file.contentType);
      if (const auto* bytes = std::get_if<QByteArray>(&file.source)) {
        p.setBody(*bytes);
      } else {
        // setBodyDevice() does not take ownership; as a child of `multi` the file stays open and
        // alive as long as the form does.
        auto* f = new QFile(std::get<QString>(file.source), multi);
        if (!f->open(QIODevice::ReadOnly)) {
          // The text is built before the delete, which destroys `f` along with the files opened
          // for earlier parts.
          const QString message = QStringLiteral("Cannot read %1: %2").arg(f->fileName(), f->errorString());
          delete multi;
          co_return Error{message};
        }
        p.setBodyDevice(f);
      }
    }
    multi->append(p);
  }
  QNetworkRequest req(url);
  for (const auto& h : headers) req.setRawHeader(h.first, h.second);
  QNetworkReply* reply = network_->post(req, multi);
  // The form must outlive the upload, so from here on the reply owns it and frees both together.
  multi->setParent(reply);
  co_return co_await finish(reply, limit);
}

QCoro::Task<Result<HttpAnswer>> HttpClient::postUrlEncoded(QUrl url, QList<QPair<QString, QString>> fields,
                                                           RequestLimit limit) {
  // QUrlQuery expects encoded items and would leave a "+" as it is, which form decoding reads as a
  // space. Encoding each name and value first turns a+b&c into a%2Bb%26c, and FullyEncoded keeps
  // those sequences.
  QUrlQuery body;
  for (const auto& f : fields)
    body.addQueryItem(QString::fromUtf8(QUrl::toPercentEncoding(f.first)),
                      QString::fromUtf8(QUrl::toPercentEncoding(f.second)));
  QNetworkRequest req(url);
  req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
  co_return co_await finish(network_->post(req, body.query(QUrl::FullyEncoded).toUtf8()), limit);
}

QCoro::Task<Result<HttpAnswer>> HttpClient::postEmpty(QUrl url, QList<QPair<QByteArray, QByteArray>> headers) {
  QNetworkRequest req(url);
  for (const auto& h : headers) req.setRawHeader(h.first, h.second);
  // The default limit has a time-out of 0, so this request waits without one.
  co_return co_await finish(network_->post(req, QByteArray()), {});
}

}  // namespace tonvik
