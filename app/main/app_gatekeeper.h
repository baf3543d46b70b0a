#pragma once
// The session gate, root screen of the application frame. It follows the
// backend's authentication state and shows exactly one of: a waiting
// indicator, the sign-in screen, the "Set New Password" screen after a reset
// link, the terms screen while the latest terms are not accepted, or the
// workstation.
#include <QPointer>
#include <QWidget>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

#include "eula_service/eula_service.h"
#include "screens/notice_bar.h"

class QVBoxLayout;

namespace tonvik {

class BackendClient;
struct AuthState;

class AppGatekeeper : public QWidget {
  Q_OBJECT
 public:
  enum class Page { waiting, signIn, recovery, terms, workstation };

  // Without arguments: the process-wide client and a terms service on it.
  explicit AppGatekeeper(BackendClient* client = nullptr, std::shared_ptr<EulaService> eula = nullptr,
                         QWidget* parent = nullptr);

  // What the gate opens once the user is through; the placeholder page until
  // the workstation screen takes over.
  using WorkstationFactory = std::function<QWidget*(BackendClient* client, QWidget* parent)>;
  void setWorkstationFactory(WorkstationFactory factory);

  Page page() const { return shownPage_; }
  QWidget* currentScreen() const { return current_; }
  NoticeBar* noticeBar() const { return noticeBar_; }

  // _AppGatekeeperState
  std::optional<bool> isAuthenticated;
  bool isLoading = true;
  bool isPasswordRecovery = false;
  std::optional<bool> hasAcceptedEula;
  std::optional<EulaModel> latestEula;

 private:
  void onAuthState(const AuthState& state);
  QCoro::Task<void> checkTerms(QString userId, int generation);
  Page decidePage() const;
  void redraw();
  QWidget* buildPage(Page page);
  void showNotice(const QString& text, NoticeKind kind, int durationMs);

  QPointer<BackendClient> client_;
  std::shared_ptr<EulaService> eula_;
  WorkstationFactory workstationFactory_;
  QVBoxLayout* contentLayout_;
  NoticeBar* noticeBar_;
  QPointer<QWidget> current_;
  Page shownPage_ = Page::waiting;
  bool hasPage_ = false;
  std::optional<EulaModel> shownEula_;
  int checkGeneration_ = 0;
};

}  // namespace tonvik
