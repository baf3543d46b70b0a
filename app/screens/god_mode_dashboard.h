#pragma once
// "God Mode": the administrator's view of the processing service's training
// pipeline for its synthetic-vocal detector (cached tracks, optimisation
// trials, best weights) and its three actions (ingest, optimise, back up).
// Open to the one administrator account of the deployment settings only;
// every request names the caller and carries the session's access token, and
// the service checks both again.
#include <QCoroTask>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "core/http.h"
#include "core/json.h"
#include "screens/page_screen.h"

class QLabel;
class QNetworkAccessManager;
class QProgressBar;
class QScrollArea;

namespace tonvik {

class BackendClient;
class NoticeBar;

class GodModeDashboard : public PageScreen {
  Q_OBJECT
 public:
  GodModeDashboard(BackendClient* client, QString serviceBaseUrl, QWidget* parent = nullptr);

  // The session's e-mail is the administrator's (compared without case); an
  // unset administrator address lets nobody in.
  static bool isAdministrator(const QString& email);

  const QString& userEmail() const { return userEmail_; }
  const Json& statusData() const { return statusData_; }
  bool isLoading() const { return isLoading_; }
  bool isDenied() const { return denied_; }
  NoticeBar* notices() const { return notices_; }
  const QTimer& refreshTimer() const { return refreshTimer_; }

  QCoro::Task<> fetchStatus();
  QCoro::Task<> triggerAction(QString action);

  // One figure: the value in large bold type above its grey label.
  static QWidget* buildStatColumn(const QString& label, const QString& value, const QColor& colour, QWidget* parent);
  // A status value as a figure shows it: numbers as they came, a missing one as `missing`.
  static QString figureText(const Json& data, const char* key, const QString& missing = QStringLiteral("0"));

 private:
  HttpHeaders callerHeaders() const;
  void redraw();
  QWidget* buildCards(QWidget* parent);

  QPointer<BackendClient> client_;
  QString serviceBaseUrl_;
  QString userEmail_;
  bool denied_ = false;
  Json statusData_ = Json::object();
  bool isLoading_ = true;
  QTimer refreshTimer_;
  HttpClient http_;
  QWidget* content_ = nullptr;
  NoticeBar* notices_;
};

}  // namespace tonvik
