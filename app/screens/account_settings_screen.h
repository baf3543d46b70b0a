#pragma once
// "Account Profile": who is signed in, and "Sign Out". The e-mail is read once
// when the page is made. After signing out the page asks, on the next turn of
// the event loop and only if it still exists, for everything opened over the
// session gate to go, which leaves the gate's fresh sign-in page.
#include <QCoroTask>
#include <QPointer>

#include "screens/page_screen.h"

class QPushButton;

namespace tonvik {

class BackendClient;

class AccountSettingsScreen : public PageScreen {
  Q_OBJECT
 public:
  AccountSettingsScreen(BackendClient* client, QWidget* parent = nullptr);

  const QString& userEmail() const { return userEmail_; }
  QPushButton* signOutButton() const { return signOut_; }

 signals:
  void signedOut();

 private:
  QCoro::Task<> signOut();

  QPointer<BackendClient> client_;
  QString userEmail_;
  QPushButton* signOut_;
};

}  // namespace tonvik
