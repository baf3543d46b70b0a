/*
 * Works out from a few state flags which page the user sees, and swaps it in. Authentication
 * events from the client change the flags, and a session also starts an asynchronous terms check
 * that sets the rest. Each change ends in redraw(), which asks decidePage() for the page and
 * leaves the current one alone if it already fits. Pages report back through a signal or callback
 * that changes a flag and calls redraw() again.
 */
#include "main/app_gatekeeper.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QtDebug>

#include "core/async.h"
#include "main/tonvik_daw.h"
#include "screens/auth_screen.h"
#include "screens/eula_gate_screen.h"
#include "screens/set_new_password_screen.h"
#include "services/backend_client.h"

namespace tonvik {

AppGatekeeper::AppGatekeeper(BackendClient* client, std::shared_ptr<EulaService> eula, QWidget* parent)
    : QWidget(parent),
      client_(client ? client : BackendClient::instance()),
      eula_(eula ? std::move(eula) : std::make_shared<EulaService>(client_.data())),
      workstationFactory_([](BackendClient* c, QWidget* p) { return new TonvikDAW(c, p); }),
      contentLayout_(new QVBoxLayout),
      noticeBar_(new NoticeBar(this)) {
  setObjectName(QStringLiteral("AppGatekeeper"));
  setAutoFillBackground(true);
  contentLayout_->setContentsMargins(0, 0, 0, 0);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(contentLayout_, 1);
  layout->addWidget(noticeBar_);
  // No event has arrived yet, so isAuthenticated is unset and this shows the waiting page.
  redraw();
  if (client_) {
    // The connection ends with the gate, so a change arriving after it has
    // gone changes nothing.
    client_->subscribe(this, [this](const AuthState& state) { onAuthState(state); });
  } else {
    // Without a client no event will ever come; leaving the flag unset would keep the waiting page
    // up for good.
    isAuthenticated = false;
    isLoading = false;
    redraw();
  }
}

void AppGatekeeper::setWorkstationFactory(WorkstationFactory factory) {
  workstationFactory_ = std::move(factory);
  if (hasPage_ && shownPage_ == Page::workstation) {
    // Makes redraw() build the page anew; it would otherwise see the same page kind and keep the
    // old factory's widget.
    hasPage_ = false;
    redraw();
  }
}

void AppGatekeeper::onAuthState(const AuthState& state) {
  // Only the recovery flag and the loading flag change here; the flag outranks the session state
  // until the new password is set.
  if (state.event == AuthChangeEvent::passwordRecovery) {
    isPasswordRecovery = true;
    isLoading = false;
    redraw();
    return;
  }
  // A refreshed token of a session already through the gate changes nothing
  // the user sees; the terms check is not repeated for it.
  if (state.event == AuthChangeEvent::tokenRefreshed && isAuthenticated.value_or(false)) return;
  if (!state.session) {
    ++checkGeneration_;  // a check still running belongs to a session that is gone
    isAuthenticated = false;
    hasAcceptedEula.reset();
    isLoading = false;
    redraw();
    return;
  }
  isAuthenticated = true;
  isLoading = true;
  redraw();
  // The raised generation makes this the one check whose answer counts.
  launchDetached(checkTerms(state.session->userId(), ++checkGeneration_));
}

QCoro::Task<void> AppGatekeeper::checkTerms(QString userId, int generation) {
  // The gate may be deleted while a query is awaited, so this pointer is tested after each await
  // before a member is touched. The local copy of the service keeps it alive for the same time.
  QPointer<AppGatekeeper> self(this);
  auto eula = eula_;
  // Stays true when there are no terms or either query fails, so a backend failure is logged but
  // does not hold the user at the gate.
  bool accepted = true;
  std::optional<EulaModel> latest;
  auto fetched = co_await eula->fetchLatestEula();
  if (!self) co_return;
  if (!fetched) {
    qWarning().noquote() << QStringLiteral("EULA Fetch Warning: %1").arg(fetched.error().toString());
  } else {
    latest = fetched.value();
    if (latest) {
      auto hasAccepted = co_await eula->hasUserAcceptedVersion(userId, latest->versionNumber);
      if (!self) co_return;
      if (!hasAccepted)
        qWarning().noquote() << QStringLiteral("EULA Fetch Warning: %1").arg(hasAccepted.error().toString());
      else
        accepted = hasAccepted.value();
    }
  }
  // Drops an outdated answer: if check 1 is running when the user signs out (2) and in again (3),
  // its result no longer matches and must not overwrite the new session's flags.
  if (generation != checkGeneration_) co_return;
  latestEula = latest;
  hasAcceptedEula = accepted;
  isLoading = false;
  redraw();
}

AppGatekeeper::Page AppGatekeeper::decidePage() const {
  // The order matters: recovery wins over everything, and the session must be known and its check
  // finished before the terms are considered.
  if (isPasswordRecovery) return Page::recovery;
  if (!isAuthenticated.has_value() || (*isAuthenticated && isLoading)) return Page::waiting;
  if (!*isAuthenticated) return Page::signIn;
  // Terms are shown only when there is a text to show, because buildPage() dereferences
  // latestEula.
  if (hasAcceptedEula == false && latestEula) return Page::terms;
  return Page::workstation;
}

void AppGatekeeper::redraw() {
  const Page next = decidePage();
  // Keeps a fitting page, and with it the user's input and the workstation's state. The terms page
  // is also rebuilt when the terms themselves have changed.
  if (hasPage_ && next == shownPage_ && (next != Page::terms || shownEula_ == latestEula)) return;
  if (current_) {
    contentLayout_->removeWidget(current_);
    current_->hide();
    // Later, not now: the screen may be inside one of its own handlers.
    current_->deleteLater();
  }
  shownPage_ = next;
  hasPage_ = true;
  shownEula_ = next == Page::terms ? latestEula : std::nullopt;
  current_ = buildPage(next);
  contentLayout_->addWidget(current_);
  current_->show();
  // Each page opens with the keyboard where its user starts (its focus proxy).
  current_->setFocus(Qt::OtherFocusReason);
  // One console line per page: support reads where a user got stuck from it.
  static const char* const kPageNames[] = {"waiting", "sign-in", "new password", "terms", "workstation"};
  // The names are indexed by the enum value, so their order must follow that of Page.
  qInfo().noquote() << "Session gate:" << kPageNames[static_cast<int>(next)];
}

void AppGatekeeper::showNotice(const QString& text, NoticeKind kind, int durationMs) {
  noticeBar_->showNotice(text, kind, Millis(durationMs));
}

QWidget* AppGatekeeper::buildPage(Page page) {
  switch (page) {
    case Page::waiting: {
      auto* waiting = new QWidget(this);
      waiting->setObjectName(QStringLiteral("GateWaiting"));
      auto* bar = new QProgressBar(waiting);
      bar->setObjectName(QStringLiteral("gateProgress"));
      // An empty range turns the bar into a busy indicator without a percentage.
      bar->setRange(0, 0);
      bar->setTextVisible(false);
      bar->setMaximumWidth(160);
      auto* layout = new QVBoxLayout(waiting);
      layout->addStretch();
      // Tested once, while the page is built; the label does not follow later changes of the
      // client.
      if (client_ && client_->isInitializing()) {
        auto* label = new QLabel(QStringLiteral("Restoring session…"), waiting);
        label->setObjectName(QStringLiteral("gateRestoring"));
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
      }
      layout->addWidget(bar, 0, Qt::AlignCenter);
      layout->addStretch();
      return waiting;
    }
    case Page::signIn: {
      auto* screen = new AuthScreen(client_, this);
      connect(screen, &AuthScreen::notice, this, &AppGatekeeper::showNotice);
      return screen;
    }
    case Page::recovery: {
      auto* screen = new SetNewPasswordScreen(client_, this);
      connect(screen, &SetNewPasswordScreen::notice, this, &AppGatekeeper::showNotice);
      connect(screen, &SetNewPasswordScreen::passwordUpdated, this, [this] {
        // Clearing the flag lets the session state decide the next page.
        isPasswordRecovery = false;
        redraw();
      });
      return screen;
    }
    case Page::terms: {
      auto* screen = new EulaGateScreen(
          *latestEula, client_ ? client_->currentUserId() : QString(), eula_,
          [self = QPointer<AppGatekeeper>(this)] {
            if (!self) return;
            self->hasAcceptedEula = true;
            self->redraw();
          },
          this);
      connect(screen, &EulaGateScreen::notice, this, &AppGatekeeper::showNotice);
      return screen;
    }
    case Page::workstation: return workstationFactory_(client_, this);
  }
  return new QWidget(this);
}

}  // namespace tonvik
