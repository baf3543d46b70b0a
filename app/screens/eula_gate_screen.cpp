/*
 * Holds the user at the terms until the service reports their acceptance as saved. The tick and
 * the running request each set a flag, and refreshButton derives the agree button and busy bar
 * from both, so it must follow every change to either. A click starts _handleAccept, which sends
 * the user id and terms version, then either calls onAccepted_ or reports the failure and allows
 * another try.
 */
#include "screens/eula_gate_screen.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/async.h"
#include "core/timings.h"

namespace tonvik {
namespace {

// Alt is tested as one bit, so Alt+Shift+Left counts too, while a plain Left does not.
bool isBackRequest(const QKeyEvent* key) {
  return key->key() == Qt::Key_Back || key->key() == Qt::Key_Escape ||
         (key->key() == Qt::Key_Left && (key->modifiers() & Qt::AltModifier)) || key->matches(QKeySequence::Back);
}

}  // namespace

EulaGateScreen::EulaGateScreen(EulaModel eula, QString userId, std::shared_ptr<EulaService> service,
                               std::function<void()> onAccepted, QWidget* parent)
    : QWidget(parent),
      eula_(std::move(eula)),
      userId_(std::move(userId)),
      service_(std::move(service)),
      onAccepted_(std::move(onAccepted)),
      // "&&": a single "&" would be taken as a keyboard mnemonic and vanish.
      checkBox_(new QCheckBox(QStringLiteral("I have read and agree to the tonVIK EULA && Terms of Service."), this)),
      agreeButton_(new QPushButton(QStringLiteral("Agree && Continue"), this)),
      progress_(new QProgressBar(this)),
      contentBox_(new QPlainTextEdit(this)) {
  setObjectName(QStringLiteral("EulaGateScreen"));
  // The title bar: the terms' title and no back arrow.
  auto* titleBar = new QLabel(eula_.title, this);
  titleBar->setObjectName(QStringLiteral("eulaTitle"));
  QFont f = titleBar->font();
  f.setPointSize(16);
  f.setBold(true);
  titleBar->setFont(f);
  auto* intro = new QLabel(
      QStringLiteral("Please review and accept the updated Terms of Service and EULA to continue using tonVIK."), this);
  intro->setObjectName(QStringLiteral("eulaIntro"));
  intro->setWordWrap(true);
  contentBox_->setObjectName(QStringLiteral("eulaContent"));
  contentBox_->setReadOnly(true);
  contentBox_->setPlainText(eula_.content);  // plain text: markup in the terms is shown, not run
  contentBox_->setFrameShape(QFrame::Box);
  checkBox_->setObjectName(QStringLiteral("eulaCheckBox"));
  setFocusProxy(checkBox_);  // Space ticks it, Tab reaches the agree button
  agreeButton_->setObjectName(QStringLiteral("agreeButton"));
  agreeButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  progress_->setObjectName(QStringLiteral("eulaProgress"));
  // A range of 0 to 0 turns the bar into a moving busy indicator, as the request reports no
  // progress.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setMaximumHeight(6);
  progress_->hide();

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(titleBar);
  layout->addWidget(intro);
  layout->addWidget(contentBox_, 1);
  layout->addWidget(checkBox_);
  layout->addWidget(progress_);
  layout->addWidget(agreeButton_);

  connect(checkBox_, &QCheckBox::toggled, this, [this](bool on) {
    isChecked_ = on;
    refreshButton();
  });
  connect(agreeButton_, &QPushButton::clicked, this, [this] { launchDetached(_handleAccept()); });
  refreshButton();
}

void EulaGateScreen::refreshButton() {
  agreeButton_->setEnabled(isChecked_ && !isSubmitting_);
  progress_->setVisible(isSubmitting_);
}

void EulaGateScreen::keyPressEvent(QKeyEvent* event) {
  if (isBackRequest(event)) {
    event->accept();  // refused: nothing leaves this screen but acceptance
    return;
  }
  QWidget::keyPressEvent(event);
}

// Qt sends ShortcutOverride before it tries shortcuts. Accepting it makes the key arrive as an
// ordinary press, which keyPressEvent then swallows; otherwise a shortcut on the same key could
// fire first.
bool EulaGateScreen::event(QEvent* e) {
  if (e->type() == QEvent::ShortcutOverride) {
    if (auto* key = static_cast<QKeyEvent*>(e); isBackRequest(key)) {
      e->accept();
      return true;
    }
  }
  return QWidget::event(e);
}

QCoro::Task<void> EulaGateScreen::_handleAccept() {
  // The method is public, so it checks the flags itself instead of relying on the disabled button.
  if (!isChecked_ || isSubmitting_) co_return;
  QPointer<EulaGateScreen> self(this);
  // The local copy keeps the service alive until the request ends, even if the screen is destroyed
  // meanwhile.
  auto service = service_;
  isSubmitting_ = true;
  refreshButton();
  const auto result = co_await service->acceptEula(userId_, eula_.versionNumber);
  if (!self) co_return;
  if (!result) {
    emit notice(QStringLiteral("Error saving agreement: %1").arg(result.error().toString()), NoticeKind::error,
                static_cast<int>(timings().noticeDuration.count()));
    // The tick is left alone, so the button is enabled again at once for a retry.
    isSubmitting_ = false;
    refreshButton();
    co_return;
  }
  // isSubmitting_ stays true after success, so another click cannot submit twice.
  if (onAccepted_) onAccepted_();
}

}  // namespace tonvik
