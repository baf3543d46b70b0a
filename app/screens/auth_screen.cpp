/*
 * Signs a user in with e-mail and password, and requests password reset links from a dialog. Both
 * run as detached coroutines with the same shape: a busy flag turns away a second start, the
 * client is awaited, and a guarded pointer tells whether the widget outlived the wait. Outcomes
 * leave as notice signals; the dialog's notices are forwarded through the screen, so its owner
 * needs one connection for both. A successful sign-in also emits signedIn.
 */
#include "screens/auth_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "core/async.h"
#include "core/settings.h"
#include "core/timings.h"
#include "services/backend_client.h"

namespace tonvik {
namespace {

// Sent with a reset request as the place the mailed link leads to. Its scheme is the one DeepLinks
// takes for password recovery, so the two must stay in step.
const QString kResetLink = QStringLiteral("tonvik://reset-password");

// An empty range (0 to 0) makes Qt draw a moving busy bar instead of a percentage, as the length
// of a request is unknown.
QProgressBar* busyIndicator(QWidget* parent, const QString& name) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(name);
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setMaximumHeight(6);
  return bar;
}

void makePasswordField(QLineEdit* field) {
  field->setEchoMode(QLineEdit::Password);
  field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));  // "•"
  field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
}

// Narrows the duration to the int that the notice signals carry.
int ms(Millis d) { return static_cast<int>(d.count()); }

}  // namespace

// The initialiser list creates the fields and buttons in the order the user meets them, and Qt
// takes its default tab order from creation order. Moving a member in the header therefore also
// changes how Tab walks the form.
AuthScreen::AuthScreen(BackendClient* client, QWidget* parent)
    : QWidget(parent),
      client_(client),
      emailField_(new QLineEdit(this)),
      passwordField_(new QLineEdit(this)),
      signInButton_(new QPushButton(QStringLiteral("Sign In"), this)),
      forgotButton_(new QPushButton(QStringLiteral("Forgot Password?"), this)),
      registerLine_(new QLabel(this)),
      progress_(busyIndicator(this, QStringLiteral("signInProgress"))) {
  setObjectName(QStringLiteral("AuthScreen"));

  auto* titleBar = new QLabel(QStringLiteral("tonVIK"), this);
  titleBar->setObjectName(QStringLiteral("authLogo"));
  QFont logoFont = titleBar->font();
  logoFont.setPointSize(20);
  logoFont.setBold(true);
  titleBar->setFont(logoFont);
  titleBar->setAlignment(Qt::AlignCenter);

  auto* banner = new QLabel(QStringLiteral("Forensic vocal analysis workstation"), this);
  banner->setObjectName(QStringLiteral("authBanner"));
  banner->setAlignment(Qt::AlignCenter);

  emailField_->setObjectName(QStringLiteral("emailField"));
  setFocusProxy(emailField_);  // the page opens with the cursor in the e-mail field
  emailField_->setPlaceholderText(QStringLiteral("Email"));
  emailField_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
  emailField_->setAccessibleName(QStringLiteral("Email"));
  passwordField_->setObjectName(QStringLiteral("passwordField"));
  passwordField_->setPlaceholderText(QStringLiteral("Password"));
  passwordField_->setAccessibleName(QStringLiteral("Password"));
  makePasswordField(passwordField_);

  signInButton_->setObjectName(QStringLiteral("signInButton"));
  signInButton_->setDefault(true);
  forgotButton_->setObjectName(QStringLiteral("forgotPasswordButton"));
  forgotButton_->setFlat(true);
  const QString site = settings().registrationUrl;
  registerLine_->setObjectName(QStringLiteral("registerLine"));
  // The address is escaped because it lands inside markup, and one arg() call fills both places,
  // the link target and the visible text. Without a configured address the line names no link at
  // all.
  registerLine_->setText(
      site.isEmpty()
          ? QStringLiteral("New here? Register for the beta on our web site.")
          : QStringLiteral("New here? Register for the beta at <a href=\"%1\">%1</a>").arg(site.toHtmlEscaped()));
  registerLine_->setOpenExternalLinks(true);
  registerLine_->setAlignment(Qt::AlignCenter);
  progress_->hide();

  auto* form = new QVBoxLayout;
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(12);
  form->addWidget(titleBar);
  form->addWidget(banner);
  form->addSpacing(16);
  form->addWidget(emailField_);
  form->addWidget(passwordField_);
  form->addWidget(progress_);
  form->addWidget(signInButton_);
  form->addWidget(forgotButton_);
  form->addWidget(registerLine_);

  auto* panel = new QWidget(this);
  // The panel stays between 360 and 420 pixels wide, and the stretches above and below keep it
  // centred as the window grows.
  panel->setMinimumWidth(360);
  panel->setMaximumWidth(420);
  panel->setLayout(form);
  auto* outer = new QVBoxLayout(this);
  outer->addStretch();
  outer->addWidget(panel, 0, Qt::AlignHCenter);
  outer->addStretch();

  connect(signInButton_, &QPushButton::clicked, this, [this] { launchDetached(_signIn()); });
  // The password field stays enabled during a sign-in, so Return can arrive again while one is
  // running. The button is hidden then and needs no such test.
  connect(passwordField_, &QLineEdit::returnPressed, this, [this] {
    if (!isSigningIn_) launchDetached(_signIn());
  });
  connect(forgotButton_, &QPushButton::clicked, this, [this] { _showForgotPasswordDialog(); });
}

void AuthScreen::setSigningIn(bool on) {
  isSigningIn_ = on;
  // While signing in the buttons give way to the progress indicator, so a
  // second sign-in cannot start.
  progress_->setVisible(on);
  signInButton_->setVisible(!on);
  forgotButton_->setVisible(!on);
  registerLine_->setVisible(!on);
}

// Input errors, a missing client and a refusal by the backend all end up in one failure value, so
// a single place below reports them. The first two involve no wait: with an empty field the notice
// is out and the buttons are back before the call returns.
QCoro::Task<void> AuthScreen::_signIn() {
  if (isSigningIn_) co_return;
  QPointer<AuthScreen> self(this);
  setSigningIn(true);
  const QString email = emailField_->text().trimmed();
  const QString password = passwordField_->text().trimmed();
  std::optional<BackendError> failure;
  if (email.isEmpty() || password.isEmpty()) {
    failure = BackendError::clientError(QStringLiteral("Please fill in both fields."));
  } else if (!client_) {
    failure = BackendError::clientError(QStringLiteral("The backend client is not initialised"));
  } else {
    auto result = co_await client_->signInWithPassword(email, password);
    // The screen can be destroyed while the request runs; after that neither its members nor its
    // signals may be used.
    if (!self) co_return;
    if (!result) failure = result.error();
  }
  if (failure) {
    emit notice(failure->toString(), NoticeKind::error, ms(timings().noticeDuration));
  } else {
    emit notice(QStringLiteral("Authentication successful!"), NoticeKind::success, ms(timings().noticeDuration));
    emit signedIn();
  }
  // Tested again because directly connected receivers of signedIn run inside the emit and may
  // destroy the screen, for example by switching to another page.
  if (self) setSigningIn(false);
}

// open() returns at once and the dialog deletes itself when closed, so the returned pointer is
// good only until then. The address typed so far is copied into the dialog to save typing it
// twice.
ForgotPasswordDialog* AuthScreen::_showForgotPasswordDialog() {
  auto* dialog = new ForgotPasswordDialog(client_, emailField_->text(), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &ForgotPasswordDialog::notice, this, &AuthScreen::notice);
  dialog->open();
  return dialog;
}

ForgotPasswordDialog::ForgotPasswordDialog(BackendClient* client, const QString& email, QWidget* parent)
    : QDialog(parent),
      client_(client),
      emailField_(new QLineEdit(email, this)),
      sendButton_(new QPushButton(QStringLiteral("Send Link"), this)),
      cancelButton_(new QPushButton(QStringLiteral("Cancel"), this)),
      sendingIndicator_(busyIndicator(this, QStringLiteral("sendingIndicator"))) {
  setObjectName(QStringLiteral("ForgotPasswordDialog"));
  setWindowTitle(QStringLiteral("Reset Password"));
  setModal(true);
  auto* title = new QLabel(QStringLiteral("Reset Password"), this);
  QFont f = title->font();
  f.setBold(true);
  f.setPointSize(f.pointSize() + 3);
  title->setFont(f);
  auto* text = new QLabel(
      QStringLiteral("Enter your email address and we will send you a secure link to reset your password."), this);
  text->setWordWrap(true);
  emailField_->setObjectName(QStringLiteral("resetEmailField"));
  emailField_->setPlaceholderText(QStringLiteral("Email"));
  emailField_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
  sendButton_->setObjectName(QStringLiteral("sendLinkButton"));
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  // Keeps the bar narrow enough to sit in the button row between Cancel and Send Link.
  sendingIndicator_->setMaximumWidth(40);
  sendingIndicator_->hide();

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancelButton_);
  buttons->addWidget(sendingIndicator_);
  buttons->addWidget(sendButton_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title);
  layout->addWidget(text);
  layout->addWidget(emailField_);
  layout->addLayout(buttons);

  connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
  connect(sendButton_, &QPushButton::clicked, this, [this] { launchDetached(sendLink()); });
}

// Only sending is blocked. Cancel stays usable during a request, which is why sendLink() must
// expect the dialog to be gone after its wait.
void ForgotPasswordDialog::setSending(bool on) {
  isSending_ = on;
  sendButton_->setEnabled(!on);
  sendingIndicator_->setVisible(on);
}

QCoro::Task<void> ForgotPasswordDialog::sendLink() {
  if (isSending_) co_return;
  QPointer<ForgotPasswordDialog> self(this);
  setSending(true);
  // Starts out as a failure that the client's answer replaces, so a missing client takes the same
  // path as a refused request.
  BackendResult<void> result = BackendError::clientError(QStringLiteral("The backend client is not initialised"));
  const QString email = emailField_->text().trimmed();
  if (client_) result = co_await client_->resetPasswordForEmail(email, kResetLink);
  // Cancelling a dialog that deletes itself on close ends here, and the answer to the request is
  // then dropped without a notice.
  if (!self) co_return;
  if (result) {
    emit notice(QStringLiteral("Reset link sent! Check your email."), NoticeKind::success,
                ms(timings().resetLinkNoticeDuration));
    // Success closes the dialog with the busy flag still set, so no second link can be requested
    // on the way out.
    accept();
    co_return;
  }
  // Reached on failure alone: the dialog stays open with its button enabled again, so the address
  // can be corrected and sent once more.
  setSending(false);
  emit notice(QStringLiteral("Error: %1").arg(result.error().toString()), NoticeKind::error,
              ms(timings().noticeDuration));
}

}  // namespace tonvik
