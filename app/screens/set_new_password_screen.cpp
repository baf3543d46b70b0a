/*
 * A form with one password field and one button that hands the typed text to the backend client.
 * The click starts updatePassword() as a detached coroutine, and the outcome leaves through
 * signals: notice on failure, passwordUpdated on success. isUpdating_ and the disabled button keep
 * a second request from starting while one is out.
 */
#include "screens/set_new_password_screen.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "core/async.h"
#include "core/timings.h"
#include "services/backend_client.h"

namespace tonvik {

SetNewPasswordScreen::SetNewPasswordScreen(BackendClient* client, QWidget* parent)
    : QWidget(parent),
      client_(client),
      passwordField_(new QLineEdit(this)),
      updateButton_(new QPushButton(QStringLiteral("Update Password"), this)) {
  setObjectName(QStringLiteral("SetNewPasswordScreen"));
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_BrowserReload).pixmap(48, 48));
  icon->setAlignment(Qt::AlignCenter);
  auto* title = new QLabel(QStringLiteral("Set New Password"), this);
  title->setObjectName(QStringLiteral("recoveryTitle"));
  QFont f = title->font();
  f.setPointSize(20);
  f.setBold(true);
  title->setFont(f);
  title->setAlignment(Qt::AlignCenter);
  passwordField_->setObjectName(QStringLiteral("newPasswordField"));
  // Giving focus to the screen puts the cursor straight into the field.
  setFocusProxy(passwordField_);
  passwordField_->setPlaceholderText(QStringLiteral("New Password"));
  passwordField_->setEchoMode(QLineEdit::Password);
  passwordField_->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
  passwordField_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  updateButton_->setObjectName(QStringLiteral("updatePasswordButton"));

  auto* layout = new QVBoxLayout(this);
  layout->addStretch();
  layout->addWidget(icon);
  layout->addWidget(title);
  layout->addSpacing(16);
  layout->addWidget(passwordField_);
  layout->addWidget(updateButton_);
  layout->addStretch();
  layout->setContentsMargins(80, 24, 80, 24);

  connect(updateButton_, &QPushButton::clicked, this, [this] { launchDetached(updatePassword()); });
}

QCoro::Task<void> SetNewPasswordScreen::updatePassword() {
  // The method is public and can be called without the button, so disabling the button alone would
  // not stop a second run.
  if (isUpdating_) co_return;
  // The screen may be destroyed while the request is out; no member may be touched after the
  // co_await until this pointer has been checked.
  QPointer<SetNewPasswordScreen> self(this);
  isUpdating_ = true;
  updateButton_->setEnabled(false);
  // Taken as typed: a password may begin or end with a space on purpose.
  const QString password = passwordField_->text();
  // This error stands when client_ is null, so that case reaches the user by the same path as a
  // refused update.
  BackendResult<void> result = BackendError::clientError(QStringLiteral("The backend client is not initialised"));
  if (client_) result = co_await client_->updatePassword(password);
  if (!self) co_return;
  isUpdating_ = false;
  // Enabled again before the result is looked at, so a failed attempt can be repeated.
  updateButton_->setEnabled(true);
  if (!result) {
    emit notice(QStringLiteral("Error: %1").arg(result.error().toString()), NoticeKind::error,
                static_cast<int>(timings().noticeDuration.count()));
    co_return;
  }
  emit passwordUpdated();
}

}  // namespace tonvik
