#pragma once
// Where the gate leads once a user is through: for now a page with the
// signed-in e-mail and a way to sign out. It owns the workstation state for as
// long as it is shown, so every sign-in starts a fresh project.
#include <QWidget>
#include <QCoroTask>
#include <memory>

class QPushButton;
class QLabel;

namespace tonvik {

class BackendClient;
class TonvikDAWState;

class WorkstationPlaceholder : public QWidget {
  Q_OBJECT
 public:
  explicit WorkstationPlaceholder(BackendClient* client, QWidget* parent = nullptr);
  ~WorkstationPlaceholder() override;
  TonvikDAWState& state() { return *state_; }
  QPushButton* signOutButton() const { return signOutButton_; }
  QLabel* emailLabel() const { return emailLabel_; }
  QCoro::Task<void> signOut();

 private:
  BackendClient* client_;
  std::unique_ptr<TonvikDAWState> state_;
  QLabel* emailLabel_;
  QPushButton* signOutButton_;
};

}  // namespace tonvik
