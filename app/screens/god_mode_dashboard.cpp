/*
 * Runs an administrator's panel for a remote AutoML service: it polls the status, shows the
 * figures and sends commands. Access is decided once in the constructor, and for anyone else
 * neither the first request nor the timer starts. fetchStatus stores each good answer in
 * statusData_ and calls redraw, which replaces the whole page with a newly built one. Buttons pass
 * the end of a service path to triggerAction, which reports the outcome as a notice and fetches
 * the status again after a success.
 */
#include "screens/god_mode_dashboard.h"

#include <QHBoxLayout>
#include <cmath>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/app_context.h"
#include "core/async.h"
#include "core/settings.h"
#include "core/timings.h"
#include "screens/notice_bar.h"
#include "services/backend_client.h"

namespace tonvik {

namespace {

// The application's shared manager is preferred. A new one is made only when there is none, and
// the owner then deletes it as its child.
QNetworkAccessManager* networkFor(QObject* owner) {
  return appContext().network ? appContext().network : new QNetworkAccessManager(owner);
}

// Returns the frame and hands its layout back through column, so the caller can add rows under the
// heading. The caller's pointer is set only once this returns.
QWidget* card(const QString& title, const QString& background, QWidget* parent, QVBoxLayout** column) {
  auto* c = new QFrame(parent);
  c->setObjectName(QStringLiteral("dashboardCard"));
  c->setAccessibleName(title);
  c->setStyleSheet(QStringLiteral("QFrame#dashboardCard { background: %1; border-radius: 10px; }").arg(background));
  *column = new QVBoxLayout(c);
  (*column)->setContentsMargins(16, 16, 16, 16);
  auto* heading = new QLabel(title, c);
  heading->setObjectName(QStringLiteral("cardTitle"));
  heading->setStyleSheet(QStringLiteral("color: white; font-size: 16px; font-weight: bold;"));
  (*column)->addWidget(heading);
  return c;
}

// The caption doubles as the object name, so changing the text also changes the name the button is
// found by.
QPushButton* actionButton(const QString& text, const QString& colour, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(text);
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: black; border-radius: 6px; padding: 10px; "
                                  "font-weight: bold; }")
                       .arg(colour));
  return b;
}

}  // namespace

GodModeDashboard::GodModeDashboard(BackendClient* client, QString serviceBaseUrl, QWidget* parent)
    : PageScreen(QStringLiteral("God Mode: AutoML Engine"), parent),
      client_(client),
      serviceBaseUrl_(std::move(serviceBaseUrl)),
      http_(networkFor(this)),
      notices_(new NoticeBar(this)) {
  setObjectName(QStringLiteral("GodModeDashboard"));
  setStyleSheet(QStringLiteral("#GodModeDashboard { background: #101010; }"));
  setBarStyle(QStringLiteral("#7F0000"), QStringLiteral("white"));
  QToolButton* backup = addBarAction(QStringLiteral("☁"), QStringLiteral("Backup DB to HuggingFace"));
  connect(backup, &QToolButton::clicked, this, [this] { launchDetached(triggerAction(QStringLiteral("backup"))); });
  userEmail_ = client_ ? client_->currentUserEmail() : QString();
  // This must be settled before redraw, which picks the page from it. It is not worked out again
  // if the signed-in user changes later.
  denied_ = !isAdministrator(userEmail_);
  backup->setVisible(!denied_);
  body()->addWidget(notices_);
  redraw();
  // Nothing is asked of the service for anybody but the administrator.
  if (denied_) return;
  refreshTimer_.setInterval(timings().adminRefreshPeriod);
  connect(&refreshTimer_, &QTimer::timeout, this, [this] { launchDetached(fetchStatus()); });
  // The timer first fires after a full period, so the first status is fetched directly.
  launchDetached(fetchStatus());
  refreshTimer_.start();
}

// Case and surrounding spaces are ignored. An unset administrator address matches nobody; without
// that check, a signed-out user's empty address would equal it.
bool GodModeDashboard::isAdministrator(const QString& email) {
  const QString admin = settings().adminEmail.trimmed();
  return !admin.isEmpty() && email.trimmed().compare(admin, Qt::CaseInsensitive) == 0;
}

// The token is read anew for each request, so a renewed one is picked up, while the address is the
// one read at construction.
HttpHeaders GodModeDashboard::callerHeaders() const {
  const QString token = client_ ? client_->accessToken() : QString();
  return {{"x-user-email", userEmail_.toUtf8()}, {"Authorization", QByteArray("Bearer ") + token.toUtf8()}};
}

// Failures are silent: a network error, a status other than 200 or unreadable JSON leaves the last
// figures on screen. If none have arrived yet, the busy indicator stays until a later poll
// succeeds.
QCoro::Task<> GodModeDashboard::fetchStatus() {
  QPointer<GodModeDashboard> self(this);
  HttpRequest request;
  request.url = QUrl(serviceBaseUrl_ + QStringLiteral("/automl/status"), QUrl::TolerantMode);
  request.headers = callerHeaders();
  request.limit.timeout = timings().backendRequestTimeout;
  const auto answer = co_await http_.send(std::move(request));
  if (!self || !answer || answer->status != 200) co_return;
  auto data = answer->json();
  if (!data) co_return;
  statusData_ = std::move(data).value();
  isLoading_ = false;
  redraw();
}

// action is appended to the path as it stands and may carry a query: "optimize?n_trials=50"
// requests /automl/optimize with n_trials set to 50. The same text appears in the first notice.
QCoro::Task<> GodModeDashboard::triggerAction(QString action) {
  QPointer<GodModeDashboard> self(this);
  notices_->showNotice(QStringLiteral("Triggering %1...").arg(action), NoticeKind::plain, timings().screenNotice);
  const QUrl url(serviceBaseUrl_ + QStringLiteral("/automl/") + action, QUrl::TolerantMode);
  const auto answer = co_await http_.postEmpty(url, callerHeaders());
  if (!self) co_return;
  if (!answer) {
    notices_->showNotice(QStringLiteral("Network Error: %1").arg(answer.error()), NoticeKind::plain,
                         timings().screenNotice);
  } else if (answer->status == 200) {
    const auto decoded = json::parseBounded(answer->body.toStdString());
    // A 200 whose body cannot be parsed is reported as an error, and the status is not fetched
    // again.
    if (!decoded) {
      notices_->showNotice(QStringLiteral("Network Error: %1").arg(decoded.error()), NoticeKind::plain,
                           timings().screenNotice);
    } else {
      const Json& value = decoded.value();
      // A JSON string is shown without its quotes; any other value is shown as compact JSON.
      const QString text = value.is_string() ? toQ(value.get<std::string>()) : toQ(value.dump());
      notices_->showNotice(QStringLiteral("Success! %1").arg(text), NoticeKind::teal, timings().screenNotice);
      // Shows the effect of the command at once instead of at the next timer tick.
      co_await fetchStatus();
      co_return;
    }
  } else {
    notices_->showNotice(QStringLiteral("Error: %1").arg(QString::fromUtf8(answer->body)), NoticeKind::error,
                         timings().screenNotice);
  }
}

// An absent key and an explicit null both give the missing text. Strings come out unquoted, and
// other values as JSON writes them, so 0.87 reads "0.87".
QString GodModeDashboard::figureText(const Json& data, const char* key, const QString& missing) {
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return missing;
  if (it->is_string()) return toQ(it->get<std::string>());
  return toQ(it->dump());
}

QWidget* GodModeDashboard::buildStatColumn(const QString& label, const QString& value, const QColor& colour,
                                           QWidget* parent) {
  auto* figure = new QWidget(parent);
  figure->setObjectName(label);
  auto* column = new QVBoxLayout(figure);
  auto* number = new QLabel(value, figure);
  number->setObjectName(QStringLiteral("figureValue"));
  number->setAlignment(Qt::AlignCenter);
  // name() gives the colour as #rrggbb, the form a style sheet accepts.
  number->setStyleSheet(QStringLiteral("color: %1; font-size: 28px; font-weight: bold;").arg(colour.name()));
  auto* caption = new QLabel(label, figure);
  caption->setObjectName(QStringLiteral("figureLabel"));
  caption->setAlignment(Qt::AlignCenter);
  caption->setStyleSheet(QStringLiteral("color: #9E9E9E;"));
  column->addWidget(number);
  column->addWidget(caption);
  return figure;
}

// Builds the page from statusData_ alone, so it needs a stored answer first; redraw calls it only
// once isLoading_ is false.
QWidget* GodModeDashboard::buildCards(QWidget* parent) {
  auto* page = new QWidget(parent);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(16);
  const Json& d = statusData_;

  QVBoxLayout* ingest = nullptr;
  column->addWidget(card(QStringLiteral("Step 1: Dataset Ingestion"), QStringLiteral("#1E1E1E"), page, &ingest));
  auto* tracks = new QHBoxLayout;
  // An absent count adds 0, so the total can still be shown when one figure is missing.
  const double total = json::number(d, "ai_tracks", 0) + json::number(d, "human_tracks", 0);
  tracks->addWidget(buildStatColumn(QStringLiteral("AI Tracks"), figureText(d, "ai_tracks"), QColor(0xFF5252), page));
  tracks->addWidget(
      buildStatColumn(QStringLiteral("Human Tracks"), figureText(d, "human_tracks"), QColor(0x69F0AE), page));
  const QString totalText =
      std::floor(total) == total ? QString::number(static_cast<qint64>(total)) : QString::number(total);
  tracks->addWidget(buildStatColumn(QStringLiteral("Total Cached"), totalText, Qt::white, page));
  ingest->addLayout(tracks);
  QPushButton* scan =
      actionButton(QStringLiteral("Scan Directory & Extract Features"), QStringLiteral("#1DE9B6"), page);
  connect(scan, &QPushButton::clicked, this, [this] { launchDetached(triggerAction(QStringLiteral("ingest"))); });
  ingest->addWidget(scan);
  auto* hint = new QLabel(settings().adminDataHint, page);
  hint->setObjectName(QStringLiteral("ingestHint"));
  hint->setWordWrap(true);
  hint->setTextFormat(Qt::PlainText);
  hint->setStyleSheet(QStringLiteral("color: #757575; font-size: 11px;"));
  ingest->addWidget(hint);

  QVBoxLayout* optimise = nullptr;
  column->addWidget(card(QStringLiteral("Step 2: Bayesian Optimization"), QStringLiteral("#1E1E1E"), page, &optimise));
  auto* trials = new QHBoxLayout;
  trials->addWidget(
      buildStatColumn(QStringLiteral("Trials Complete"), figureText(d, "trials"), QColor(0x448AFF), page));
  trials->addWidget(buildStatColumn(QStringLiteral("Best F1 Score"), figureText(d, "best_f1", QStringLiteral("0.0")),
                                    QColor(0xFFD740), page));
  optimise->addLayout(trials);
  QPushButton* run = actionButton(QStringLiteral("Run 50 Optimization Trials"), QStringLiteral("#FF9800"), page);
  connect(run, &QPushButton::clicked, this,
          [this] { launchDetached(triggerAction(QStringLiteral("optimize?n_trials=50"))); });
  optimise->addWidget(run);

  // The card appears only when the service sends parameters; an absent or null value leaves it
  // out.
  if (const auto it = d.find("best_params"); it != d.end() && !it->is_null()) {
    QVBoxLayout* weights = nullptr;
    column->addWidget(card(QStringLiteral("Best Algorithm Weights"), QStringLiteral("black"), page, &weights));
    // dump(2) indents nested values by two spaces, and the monospace font keeps them aligned.
    auto* text = new QLabel(toQ(it->dump(2)), page);
    text->setObjectName(QStringLiteral("bestParams"));
    text->setTextFormat(Qt::PlainText);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setStyleSheet(QStringLiteral("color: #69F0AE; font-family: monospace;"));
    weights->addWidget(text);
  }
  column->addStretch();
  return page;
}

// Denial is tested first, so no status data can bring up the cards for a denied user. Each call
// builds a complete new page and then swaps it in.
void GodModeDashboard::redraw() {
  QWidget* next = nullptr;
  if (denied_) {
    auto* denied = new QLabel(QStringLiteral("ACCESS DENIED"), this);
    denied->setObjectName(QStringLiteral("accessDenied"));
    denied->setAlignment(Qt::AlignCenter);
    denied->setStyleSheet(QStringLiteral("color: #FF1744; font-size: 40px; font-weight: bold;"));
    next = denied;
  } else if (isLoading_) {
    auto* waiting = new QWidget(this);
    auto* centre = new QVBoxLayout(waiting);
    centre->addWidget(busyIndicator(QStringLiteral("dashboardProgress")), 0, Qt::AlignCenter);
    next = waiting;
  } else {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("dashboardScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(buildCards(scroll));
    next = scroll;
  }
  if (content_) {
    body()->removeWidget(content_);
    // Deletion waits for the event loop, so a widget of the old page that is still handling an
    // event is not destroyed under it.
    content_->deleteLater();
  }
  content_ = next;
  // Index 0 keeps the page above the notice bar, which the constructor added first, and the
  // stretch gives it the spare height.
  body()->insertWidget(0, content_, 1);
}

}  // namespace tonvik
