#pragma once
// The sign-in screen: e-mail and password, "Sign In", "Forgot Password?".
// Accounts are created on the product's web site, never here.
#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <QCoroTask>

#include "screens/notice_bar.h"

class QLineEdit;
class QPushButton;
class QProgressBar;
class QLabel;

namespace tonvik {

class BackendClient;

class AuthScreen : public QWidget {
  Q_OBJECT
 public:
  explicit AuthScreen(BackendClient* client, QWidget* parent = nullptr);

  bool isSigningIn() const { return isSigningIn_; }
  QLineEdit* emailField() const { return emailField_; }
  QLineEdit* passwordField() const { return passwordField_; }
  QPushButton* signInButton() const { return signInButton_; }
  QPushButton* forgotPasswordButton() const { return forgotButton_; }

  QCoro::Task<void> _signIn();
  // Opens the reset dialog (non-blocking) and answers it.
  class ForgotPasswordDialog* _showForgotPasswordDialog();

 signals:
  void notice(const QString& text, tonvik::NoticeKind kind, int durationMs);
  // A sign-in succeeded. Inside the gate nothing else is needed: the gate
  // follows the new session by itself.
  void signedIn();

 private:
  void setSigningIn(bool on);

  BackendClient* client_;
  QLineEdit* emailField_;
  QLineEdit* passwordField_;
  QPushButton* signInButton_;
  QPushButton* forgotButton_;
  QLabel* registerLine_;
  QProgressBar* progress_;
  bool isSigningIn_ = false;
};

class ForgotPasswordDialog : public QDialog {
  Q_OBJECT
 public:
  ForgotPasswordDialog(BackendClient* client, const QString& email, QWidget* parent);

  QLineEdit* emailField() const { return emailField_; }
  QPushButton* sendButton() const { return sendButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }
  bool isSending() const { return isSending_; }

  QCoro::Task<void> sendLink();

 signals:
  void notice(const QString& text, tonvik::NoticeKind kind, int durationMs);

 private:
  void setSending(bool on);

  BackendClient* client_;
  QLineEdit* emailField_;
  QPushButton* sendButton_;
  QPushButton* cancelButton_;
  QProgressBar* sendingIndicator_;
  bool isSending_ = false;
};

}  // namespace tonvik
