/*
 * Performs a single HTTP exchange and reports its outcome as an HttpResponse, with transport
 * failures as values in it.
 */
#include "services/http_call.h"

#include <QNetworkAccessManager>
#include <QCoroNetworkReply>

namespace tonvik {

QByteArray HttpResponse::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers)
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  return {};
}

HttpCall::HttpCall(QNetworkAccessManager& network, QNetworkRequest request, QByteArray verb, QByteArray body)
    : network_(network), request_(std::move(request)), verb_(std::move(verb)), body_(std::move(body)) {}

HttpCall::~HttpCall() {
  if (reply_) {
    // Aborting emits the reply's signals at once, so the reply is released through the event loop
    // and not deleted under its own handlers.
    reply_->abort();
    reply_->deleteLater();
  }
}

QCoro::Task<HttpResponse> HttpCall::send(Millis timeout) {
  HttpResponse response;
  // A second call gets an error with status 0 and leaves the first exchange alone.
  if (sent_) {
    response.networkError = QNetworkReply::OperationCanceledError;
    response.errorString = QStringLiteral("request already sent");
    co_return response;
  }
  sent_ = true;
  if (timeout.count() > 0) request_.setTransferTimeout(static_cast<int>(timeout.count()));
  // Only a GET with a null body takes the plain path; an empty but non-null body goes out as a
  // custom request.
  reply_ = body_.isNull() && verb_ == "GET" ? network_.get(request_)
                                            : network_.sendCustomRequest(request_, verb_, body_);
  QNetworkReply* reply = co_await reply_.data();
  if (!reply) {
    response.networkError = QNetworkReply::OperationCanceledError;
    response.errorString = QStringLiteral("request cancelled");
    co_return response;
  }
  // Without an answer the attribute is invalid and converts to 0, which makes answered() false.
  response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  response.body = reply->readAll();
  response.headers = reply->rawHeaderPairs();
  response.networkError = reply->error();
  response.errorString = reply->errorString();
  co_return response;
}

}  // namespace tonvik
