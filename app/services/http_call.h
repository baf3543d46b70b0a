#pragma once
// One HTTP exchange with the backend: the call owns its reply from sending to
// the end and reports exactly once, answered or not.
#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QPointer>
#include <QCoroTask>

#include "core/timings.h"

class QNetworkAccessManager;

namespace tonvik {

struct HttpResponse {
  int status = 0;  // 0: no answer (see networkError)
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers;
  QNetworkReply::NetworkError networkError = QNetworkReply::NoError;
  QString errorString;

  bool answered() const { return status > 0; }
  bool isSuccess() const { return status >= 200 && status < 300; }
  QByteArray header(const QByteArray& name) const;
};

class HttpCall {
 public:
  HttpCall(QNetworkAccessManager& network, QNetworkRequest request, QByteArray verb, QByteArray body = {});
  ~HttpCall();
  HttpCall(const HttpCall&) = delete;
  HttpCall& operator=(const HttpCall&) = delete;

  // Sends once and waits for the end of the exchange. `timeout` ends a
  // request that stalls; zero keeps Qt's default.
  QCoro::Task<HttpResponse> send(Millis timeout);

 private:
  QNetworkAccessManager& network_;
  QNetworkRequest request_;
  QByteArray verb_;
  QByteArray body_;
  QPointer<QNetworkReply> reply_;
  bool sent_ = false;
};

}  // namespace tonvik
