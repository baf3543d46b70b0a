#include "main/workstation_placeholder.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/async.h"
#include "main/tonvik_daw_state.h"
#include "ui/upload_dialogs_qt.h"
#include "services/backend_client.h"

namespace tonvik {

WorkstationPlaceholder::WorkstationPlaceholder(BackendClient* client, QWidget* parent)
    : QWidget(parent),
      client_(client),
      state_(std::make_unique<TonvikDAWState>()),
      emailLabel_(new QLabel(client ? client->currentUserEmail() : QString(), this)),
      signOutButton_(new QPushButton(QStringLiteral("Sign Out"), this)) {
  setObjectName(QStringLiteral("WorkstationPlaceholder"));
  auto* title = new QLabel(QStringLiteral("Workstation"), this);
  title->setObjectName(QStringLiteral("workstationTitle"));
  QFont f = title->font();
  f.setPointSize(24);
  f.setBold(true);
  title->setFont(f);
  title->setAlignment(Qt::AlignCenter);
  emailLabel_->setObjectName(QStringLiteral("workstationEmail"));
  emailLabel_->setAlignment(Qt::AlignCenter);
  signOutButton_->setObjectName(QStringLiteral("signOutButton"));
  setFocusProxy(signOutButton_);
  auto* layout = new QVBoxLayout(this);
  layout->addStretch();
  layout->addWidget(title);
  layout->addWidget(emailLabel_);
  layout->addWidget(signOutButton_, 0, Qt::AlignCenter);
  layout->addStretch();
  connect(signOutButton_, &QPushButton::clicked, this, [this] { launchDetached(signOut()); });
  state_->api().setDialogs(makeQtUploadDialogs());
}

WorkstationPlaceholder::~WorkstationPlaceholder() { state_->dispose(); }

QCoro::Task<void> WorkstationPlaceholder::signOut() {
  if (!client_) co_return;
  QPointer<WorkstationPlaceholder> self(this);
  signOutButton_->setEnabled(false);
  const auto result = co_await client_->signOut();
  // On success the gate replaces this page; on failure it stays usable.
  if (!result) {
    qWarning().noquote() << QStringLiteral("Sign-out failed: %1").arg(result.error().toString());
    if (self) signOutButton_->setEnabled(true);
  }
}

}  // namespace tonvik
