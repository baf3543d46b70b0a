/*
 * Shows the signed-in address and carries out a sign-out. The constructor reads the address from
 * the client and connects the button to a detached coroutine, which awaits the client and then
 * emits signedOut from a later turn of the event loop. A failed request is written to the log and
 * signedOut follows all the same, as it does when there is no client.
 */
#include "screens/account_settings_screen.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "core/async.h"
#include "services/backend_client.h"

namespace tonvik {

AccountSettingsScreen::AccountSettingsScreen(BackendClient* client, QWidget* parent)
    : PageScreen(QStringLiteral("Account Profile"), parent), client_(client), signOut_(new QPushButton(this)) {
  setObjectName(QStringLiteral("AccountSettingsScreen"));
  const QString email = client_ ? client_->currentUserEmail() : QString();
  // Covers both a missing client and an empty address; userEmail() then answers "Unknown" too.
  userEmail_ = email.isEmpty() ? QStringLiteral("Unknown") : email;

  auto* content = new QWidget(this);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 24);
  auto* who = new QHBoxLayout;
  auto* icon = new QLabel(QStringLiteral("👤"), content);
  icon->setStyleSheet(QStringLiteral("font-size: 28px;"));
  auto* labels = new QVBoxLayout;
  auto* caption = new QLabel(QStringLiteral("Logged In As"), content);
  caption->setStyleSheet(QStringLiteral("color: #9E9E9E;"));
  auto* emailLabel = new QLabel(userEmail_, content);
  emailLabel->setObjectName(QStringLiteral("userEmail"));
  // Keeps an address with markup characters from being drawn as rich text.
  emailLabel->setTextFormat(Qt::PlainText);
  emailLabel->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold; color: white;"));
  labels->addWidget(caption);
  labels->addWidget(emailLabel);
  who->addWidget(icon);
  who->addLayout(labels, 1);
  column->addLayout(who);
  auto* divider = new QFrame(content);
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: #333;"));
  column->addWidget(divider);
  column->addStretch(1);
  signOut_->setObjectName(QStringLiteral("signOutButton"));
  signOut_->setText(QStringLiteral("Sign Out"));
  signOut_->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
  signOut_->setStyleSheet(
      QStringLiteral("QPushButton { color: #FF5252; border: 1px solid #FF5252; border-radius: 6px; "
                     "padding: 12px; background: transparent; }"));
  column->addWidget(signOut_);
  body()->addWidget(content, 1);
  connect(signOut_, &QPushButton::clicked, this, [this] { launchDetached(signOut()); });
}

QCoro::Task<> AccountSettingsScreen::signOut() {
  QPointer<AccountSettingsScreen> self(this);
  if (client_) {
    const auto result = co_await client_->signOut();
    if (!result) qWarning().noquote() << QStringLiteral("Sign-out failed: %1").arg(result.error().toString());
  }
  // The page may be destroyed while the request runs; the guarded pointer is then null and no
  // member may be touched.
  if (!self) co_return;
  // After the frame the sign-out produced, so the gate has switched first.
  QTimer::singleShot(0, this, [this] { emit signedOut(); });
}

}  // namespace tonvik
