#pragma once
// Where the gate leads once a user is through: for now a page with the
// signed-in e-mail and a way to sign out.
#include <QWidget>
#include <QCoroTask>

class QPushButton;
class QLabel;

namespace tonvik {

class BackendClient;

class WorkstationPlaceholder : public QWidget {
  Q_OBJECT
 public:
  explicit WorkstationPlaceholder(BackendClient* client, QWidget* parent = nullptr);
  QPushButton* signOutButton() const { return signOutButton_; }
  QLabel* emailLabel() const { return emailLabel_; }
  QCoro::Task<void> signOut();

 private:
  BackendClient* client_;
  QLabel* emailLabel_;
  QPushButton* signOutButton_;
};

}  // namespace tonvik
