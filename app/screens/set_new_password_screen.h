/*
 * Declares the new-password form, which reports by signal and leaves showing the notice and moving
 * on to its owner. The client is a plain pointer that the screen does not delete, and it may be
 * null.
 */
#pragma once
// Shown after a password-reset link: sets the signed-in user's new password.
#include <QWidget>
#include <QCoroTask>

#include "screens/notice_bar.h"

class QLineEdit;
class QPushButton;

namespace tonvik {

class BackendClient;

class SetNewPasswordScreen : public QWidget {
  Q_OBJECT
 public:
  explicit SetNewPasswordScreen(BackendClient* client, QWidget* parent = nullptr);

  QLineEdit* passwordField() const { return passwordField_; }
  QPushButton* updateButton() const { return updateButton_; }

  QCoro::Task<void> updatePassword();

 signals:
  void notice(const QString& text, tonvik::NoticeKind kind, int durationMs);
  void passwordUpdated();

 private:
  BackendClient* client_;
  QLineEdit* passwordField_;
  QPushButton* updateButton_;
  // True from the start of a request until its answer; updatePassword() returns at once meanwhile.
  bool isUpdating_ = false;
};

}  // namespace tonvik
