// The session gate and its screens, offscreen: which screen shows for each
// authentication and terms state, the sign-in and reset forms, the terms
// screen, and the whole password-recovery road against the local backend.
#include <QAction>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QCoroSignal>
#include <QTest>
#include <gtest/gtest.h>

#include "backend/backend_test_support.h"
#include "main/app_gatekeeper.h"
#include "main/tonvik_daw.h"
#include "screens/auth_screen.h"
#include "screens/eula_gate_screen.h"
#include "screens/set_new_password_screen.h"

using namespace tonvik;
using namespace tonvik::test;

namespace {

// Terms lookups answered from a script; `hold` keeps the latest-terms lookup
// waiting until release().
class ScriptedEulaService : public EulaService {
 public:
  // The defaults describe a backend without terms, so a test that scripts nothing goes straight to
  // the workstation.
  BackendResult<std::optional<EulaModel>> latest = std::optional<EulaModel>{};
  BackendResult<bool> accepted = false;
  BackendResult<void> acceptAnswer = BackendResult<void>{};
  bool hold = false;
  int fetchCalls = 0;
  int lookupCalls = 0;
  // Every attempt is noted before it is answered, refused ones included, so a failure and its
  // retry make two entries.
  std::vector<std::pair<QString, int>> accepts;

  // The zero timer resumes the held lookup from the event loop, not inside this call. The lookup
  // must already be waiting, because a timeout that nobody awaits is lost.
  void release() { releaser_.start(0); }

  QCoro::Task<BackendResult<std::optional<EulaModel>>> fetchLatestEula() override {
    ++fetchCalls;
    if (hold) {
      // Set so that the timer fires once instead of on each turn of the event loop.
      releaser_.setSingleShot(true);
      co_await qCoro(&releaser_, &QTimer::timeout);
    }
    BackendResult<std::optional<EulaModel>> answer = latest;  // copies: co_return moves what it names
    co_return answer;
  }
  QCoro::Task<BackendResult<bool>> hasUserAcceptedVersion(QString, int) override {
    ++lookupCalls;
    BackendResult<bool> answer = accepted;
    co_return answer;
  }
  QCoro::Task<BackendResult<void>> acceptEula(QString userId, int version) override {
    accepts.emplace_back(userId, version);
    BackendResult<void> answer = acceptAnswer;
    co_return answer;
  }

 private:
  QTimer releaser_;
};

// The tags show whether the terms are displayed as plain text: rendered as HTML, they would be
// missing from toPlainText().
const EulaModel kTermsV3{3, QStringLiteral("Terms v3"), QStringLiteral("Third terms <b>text</b>")};

// An error as the REST side would report it. Screens and log lines put the kind before it, so
// "boom" is expected as "RestException: boom".
BackendError restError(const QString& message) { return BackendError{BackendError::Kind::rest, 500, {}, message}; }

class SessionGateTest : public BackendTestBase {
 protected:
  void SetUp() override {
    BackendTestBase::SetUp();
    eula_ = std::make_shared<ScriptedEulaService>();
  }
  void TearDown() override {
    // The gate works on a client owned by the base fixture, so it is destroyed before the base
    // clears the clients.
    gate_.reset();
    BackendTestBase::TearDown();
  }

  // Signs in before a gate exists, so the gate finds a session from the start instead of hearing
  // of one later.
  BackendClient* signedInClient(QString* email = nullptr) {
    const QString address = newUser(QStringLiteral("gate-pass"));
    BackendClient* client = makeClient();
    EXPECT_TRUE(awaitTask(client->signInWithPassword(address, QStringLiteral("gate-pass"))).ok());
    if (email) *email = address;
    return client;
  }

  AppGatekeeper* makeGate(BackendClient* client, std::shared_ptr<EulaService> eula = nullptr) {
    // Without a service of its own a test gets the scripted one. An earlier gate is destroyed by
    // the assignment.
    gate_ = std::make_unique<AppGatekeeper>(client, eula ? eula : eula_);
    gate_->resize(800, 600);
    gate_->show();
    return gate_.get();
  }

  // Null when the current screen is of another type, so the result also tells which screen is up.
  // Tests wait for the page before they use it.
  template <typename T>
  T* screen() const {
    return qobject_cast<T*>(gate_->currentScreen());
  }

  bool waitForPage(AppGatekeeper::Page page, int timeoutMs = 5000) {
    return waitUntil([&] { return gate_->page() == page; }, timeoutMs);
  }

  std::shared_ptr<ScriptedEulaService> eula_;
  std::unique_ptr<AppGatekeeper> gate_;
};

// ---- Terms check after a session appears

struct TermsCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  BackendResult<std::optional<EulaModel>> latest;
  BackendResult<bool> accepted;
  AppGatekeeper::Page expected;
  // Must not be null, as the test reads its first character to see whether a warning is expected.
  const char* warning;  // console line expected, or empty
};

// GoogleTest finds this by the argument's type and prints the case name instead of the raw bytes
// of the struct.
void PrintTo(const TermsCase& c, std::ostream* os) { *os << c.name; }

class TermsCheckTest : public SessionGateTest, public ::testing::WithParamInterface<TermsCase> {};

TEST_P(TermsCheckTest, SessionLeadsToTheRightScreen) {
  const TermsCase& c = GetParam();
  // The script has to be complete before the gate is made, because the gate starts asking once it
  // sees the session.
  eula_->latest = c.latest;
  eula_->accepted = c.accepted;
  BackendClient* client = signedInClient();
  // Starts before the gate so that a warning from its very first check is caught.
  MessageCapture capture;
  AppGatekeeper* gate = makeGate(client);
  ASSERT_TRUE(waitForPage(c.expected));
  EXPECT_EQ(gate->isAuthenticated, std::optional<bool>(true));
  EXPECT_FALSE(gate->isLoading);
  // One session leads to one lookup, whether it succeeds or fails; a failed lookup is not
  // repeated.
  EXPECT_EQ(eula_->fetchCalls, 1);
  if (*c.warning)
    EXPECT_TRUE(capture.contains(QString::fromUtf8(c.warning))) << capture.lines().join('\n').toStdString();
  if (c.expected == AppGatekeeper::Page::terms) {
    auto* terms = screen<EulaGateScreen>();
    ASSERT_NE(terms, nullptr);
    EXPECT_EQ(terms->findChild<QLabel*>("eulaTitle")->text(), kTermsV3.title);
    EXPECT_EQ(terms->contentBox()->toPlainText(), kTermsV3.content);
  }
  if (c.expected == AppGatekeeper::Page::workstation) {
    ASSERT_NE(screen<TonvikDAW>(), nullptr);
  }
}

// Only terms that are known and known to be unaccepted stop the user. If either lookup fails, the
// workstation opens and a warning is logged: "boom" on the first lookup and "lookup down" on the
// second both end there.
INSTANTIATE_TEST_SUITE_P(
    Cases, TermsCheckTest,
    ::testing::Values(
        TermsCase{"noTermsAtAll", std::optional<EulaModel>{}, false, AppGatekeeper::Page::workstation, ""},
        TermsCase{"latestAccepted", std::optional<EulaModel>{kTermsV3}, true, AppGatekeeper::Page::workstation, ""},
        TermsCase{"latestNotAccepted", std::optional<EulaModel>{kTermsV3}, false, AppGatekeeper::Page::terms, ""},
        TermsCase{"termsLookupFails", restError("boom"), false, AppGatekeeper::Page::workstation,
                  "EULA Fetch Warning: RestException: boom"},
        TermsCase{"acceptanceLookupFails", std::optional<EulaModel>{kTermsV3}, restError("lookup down"),
                  AppGatekeeper::Page::workstation, "EULA Fetch Warning: RestException: lookup down"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionGateTest, WaitsWhileCheckingAndATokenRefreshDoesNotReturnToWaiting) {
  // Holding the lookup keeps the gate between the session and the answer, where the waiting page
  // can be observed.
  eula_->hold = true;
  BackendClient* client = signedInClient();
  AppGatekeeper* gate = makeGate(client);
  EXPECT_EQ(gate->page(), AppGatekeeper::Page::waiting);
  EXPECT_TRUE(gate->isLoading);
  eula_->release();
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::workstation));
  QWidget* workstation = gate->currentScreen();

  // With the hold off, an unwanted second check would run to its end and show in the page, the
  // screen pointer or the count.
  eula_->hold = false;
  ASSERT_TRUE(awaitTask(client->refreshSession()).ok());
  // Lets events still queued after the refresh reach the gate, so that the checks below see their
  // effect.
  QCoreApplication::processEvents();
  EXPECT_EQ(gate->page(), AppGatekeeper::Page::workstation);
  EXPECT_EQ(gate->currentScreen(), workstation);  // the same page, not rebuilt
  EXPECT_EQ(eula_->fetchCalls, 1);
}

TEST_F(SessionGateTest, SignOutReturnsToSignInAndANewSignInChecksTermsAgain) {
  QString email;
  BackendClient* client = signedInClient(&email);
  AppGatekeeper* gate = makeGate(client);
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::workstation));
  screen<TonvikDAW>()->menuEntry(QStringLiteral("logout"))->trigger();
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::signIn));
  EXPECT_EQ(gate->isAuthenticated, std::optional<bool>(false));
  // The acceptance is forgotten with the session. If it were kept, the next user to sign in would
  // pass on the last user's answer.
  EXPECT_FALSE(gate->hasAcceptedEula.has_value());

  ASSERT_TRUE(awaitTask(client->signInWithPassword(email, QStringLiteral("gate-pass"))).ok());
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::workstation));
  // One lookup for each of the two sign-ins.
  EXPECT_EQ(eula_->fetchCalls, 2);
}

// Keyboard only, from the first page to the workstation and back: each page
// opens with the focus where its user starts.
TEST_F(SessionGateTest, KeyboardAloneSignsInAcceptsTheTermsAndSignsOut) {
  // Unaccepted terms put the terms page between sign-in and workstation, so the keyboard has to
  // pass all three.
  eula_->latest = std::optional<EulaModel>(kTermsV3);
  eula_->accepted = false;
  const QString email = newUser(QStringLiteral("keys-only"));
  AppGatekeeper* gate = makeGate(makeClient());
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::signIn));
  // Keys go to whatever has the focus, not to a named field, so a page that opens with the wrong
  // focus makes the test fail.
  auto typeInto = [&](const QString& text) { QTest::keyClicks(gate->focusWidget(), text); };
  auto press = [&](Qt::Key key) { QTest::keyClick(gate->focusWidget(), key); };

  ASSERT_EQ(gate->focusWidget()->objectName(), QStringLiteral("emailField"));
  typeInto(email);
  press(Qt::Key_Tab);
  ASSERT_EQ(gate->focusWidget()->objectName(), QStringLiteral("passwordField"));
  typeInto(QStringLiteral("keys-only"));
  press(Qt::Key_Return);
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::terms));

  ASSERT_EQ(gate->focusWidget()->objectName(), QStringLiteral("eulaCheckBox"));
  // The tick comes before Tab because a disabled button is skipped in the tab order, and Agree is
  // enabled only by the tick.
  press(Qt::Key_Space);
  press(Qt::Key_Tab);
  ASSERT_EQ(gate->focusWidget()->objectName(), QStringLiteral("agreeButton"));
  press(Qt::Key_Space);
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::workstation));

  // The workstation's keyboard starts at its main menu; its last entries are "Log Out" and "Delete Account".
  ASSERT_EQ(gate->focusWidget()->toolTip(), QStringLiteral("Main Menu"));
  QString chosen;
  // The key press that opens the menu does not return until the menu closes. This is queued
  // beforehand so that it runs from the menu's own event loop.
  QTimer::singleShot(0, [&chosen] {
    QWidget* menu = QApplication::activePopupWidget();
    // Without a menu the text stays empty, and the comparison with "Log Out" fails.
    if (!menu) return;
    // From the top the first Up wraps round to the last entry, "Delete Account", and the second
    // lands on "Log Out".
    QTest::keyClick(menu, Qt::Key_Up);
    QTest::keyClick(menu, Qt::Key_Up);
    // Read before Return, which chooses the entry and closes the menu.
    if (auto* m = qobject_cast<QMenu*>(menu); m && m->activeAction()) chosen = m->activeAction()->text();
    QTest::keyClick(menu, Qt::Key_Return);
  });
  press(Qt::Key_Return);  // Space is the transport's key on the workstation
  EXPECT_EQ(chosen, QStringLiteral("Log Out"));
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::signIn));
}

TEST_F(SessionGateTest, EventsAfterTheGateIsGoneChangeNothing) {
  eula_->hold = true;
  BackendClient* client = signedInClient();
  makeGate(client);
  // The gate goes while its lookup is still suspended. The fixture holds the service too, so the
  // service and its timer are there to resume it.
  gate_.reset();
  eula_->release();  // the check resumes into a gate that no longer exists
  QCoreApplication::processEvents();
  // Signing out raises another authentication event, which would reach any connection the gate had
  // left behind.
  EXPECT_TRUE(awaitTask(client->signOut()).ok());
}

// ---- Terms screen

TEST_F(SessionGateTest, AgreeIsEnabledOnlyWhileTickedAndBackIsRefused) {
  eula_->latest = std::optional<EulaModel>{kTermsV3};
  makeGate(signedInClient());
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::terms));
  auto* terms = screen<EulaGateScreen>();
  // What the user reads ("&&" is how a widget shows a literal "&").
  EXPECT_EQ(terms->agreeButton()->text().replace("&&", "&"), QStringLiteral("Agree & Continue"));
  EXPECT_EQ(terms->checkBox()->text().replace("&&", "&"),
            QStringLiteral("I have read and agree to the tonVIK EULA & Terms of Service."));
  EXPECT_EQ(terms->findChild<QLabel*>("eulaIntro")->text(),
            QStringLiteral("Please review and accept the updated Terms of Service and EULA to continue using tonVIK."));
  EXPECT_FALSE(terms->agreeButton()->isEnabled());
  terms->checkBox()->click();
  EXPECT_TRUE(terms->agreeButton()->isEnabled());
  terms->checkBox()->click();
  EXPECT_FALSE(terms->agreeButton()->isEnabled());

  // Sent straight to the screen, so the result does not depend on which child has the focus.
  for (int key : {int(Qt::Key_Back), int(Qt::Key_Escape)}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(terms, &press);
  }
  // Alt+Left is the usual desktop shortcut for going back, so it is refused like the other two.
  QKeyEvent altLeft(QEvent::KeyPress, Qt::Key_Left, Qt::AltModifier);
  QCoreApplication::sendEvent(terms, &altLeft);
  QCoreApplication::processEvents();
  EXPECT_EQ(gate_->page(), AppGatekeeper::Page::terms);
  EXPECT_EQ(gate_->currentScreen(), terms);
  // An attempt to leave must not be stored as consent either.
  EXPECT_TRUE(eula_->accepts.empty());
}

TEST_F(SessionGateTest, FailedAcceptanceCanBeRetriedAndSuccessOpensTheWorkstation) {
  eula_->latest = std::optional<EulaModel>{kTermsV3};
  eula_->acceptAnswer = restError("insert refused");
  BackendClient* client = signedInClient();
  makeGate(client);
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::terms));
  auto* terms = screen<EulaGateScreen>();
  terms->checkBox()->click();
  terms->agreeButton()->click();
  ASSERT_TRUE(waitUntil([&] { return gate_->noticeBar()->isShowing(); }));
  EXPECT_EQ(gate_->noticeBar()->text(), QStringLiteral("Error saving agreement: RestException: insert refused"));
  EXPECT_EQ(gate_->page(), AppGatekeeper::Page::terms);
  EXPECT_FALSE(terms->isSubmitting());
  // The tick outlives the failure, so the retry below needs only the button.
  EXPECT_TRUE(terms->agreeButton()->isEnabled());

  // The script is read on each call, so changing it between the two clicks makes the second
  // attempt succeed.
  eula_->acceptAnswer = BackendResult<void>{};
  terms->agreeButton()->click();
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::workstation));
  ASSERT_EQ(eula_->accepts.size(), 2u);
  // Entry 0 is the refused attempt and entry 1 the retry; 3 is the version in kTermsV3.
  EXPECT_EQ(eula_->accepts[1], std::make_pair(client->currentUserId(), 3));
  EXPECT_EQ(gate_->hasAcceptedEula, std::optional<bool>(true));
}

TEST_F(SessionGateTest, LatestTermsAgainstAnOlderAcceptanceInTheBackend) {
  QString email;
  BackendClient* client = signedInClient(&email);
  const QString userId = client->currentUserId();
  // The table is emptied so that versions 2 and 3 are the only terms and 3 is surely the latest.
  backend_->exec("DELETE FROM license_agreements");
  backend_->exec(
      "INSERT INTO license_agreements (version_number, title, content, created_at) VALUES (2, 'Terms 2', 'old', "
      "'now')");
  backend_->exec(
      "INSERT INTO license_agreements (version_number, title, content, created_at) VALUES (3, 'Terms 3', 'new text', "
      "'now')");
  // The user has accepted version 2 only. The latest is 3, for which no row exists, so the gate
  // has to ask again.
  backend_->exec(
      "INSERT INTO user_eula_acceptances (id, user_id, agreement_version, accepted_at) VALUES (?, ?, 2, 'now')",
      {QStringLiteral("aaaaaaaa-0000-4000-8000-000000000002"), userId});

  // The EulaService itself replaces the script, so the gate's lookups and the acceptance go
  // through the client to the rows above.
  makeGate(client, std::make_shared<EulaService>(client));
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::terms));
  auto* terms = screen<EulaGateScreen>();
  EXPECT_EQ(terms->eula().versionNumber, 3);
  EXPECT_EQ(terms->findChild<QLabel*>("eulaTitle")->text(), QStringLiteral("Terms 3"));
  EXPECT_EQ(terms->contentBox()->toPlainText(), QStringLiteral("new text"));
  terms->checkBox()->click();
  terms->agreeButton()->click();
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::workstation));
  EXPECT_EQ(
      backend_->query("SELECT id FROM user_eula_acceptances WHERE user_id = ? AND agreement_version = 3", {userId})
          .size(),
      1u);
  // The backend is shared by the suite, so the terms are taken out again for the tests that
  // follow.
  backend_->exec("DELETE FROM license_agreements");
}

// ---- Sign-in screen

TEST_F(SessionGateTest, EmptyFieldIsRefusedWithoutAskingTheBackend) {
  // Takes the backend's place and records what it is sent, so an empty list proves that no request
  // went out.
  LocalHttpServer server;
  makeGate(makeClient(server.baseUrl()));
  // No wait is needed: without a session there is nothing to look up, and the sign-in page is
  // there at once.
  ASSERT_EQ(gate_->page(), AppGatekeeper::Page::signIn);
  auto* auth = screen<AuthScreen>();
  auth->passwordField()->setText(QStringLiteral("only-a-password"));
  // Spaces alone count as empty, since the field is trimmed before it is checked.
  auth->emailField()->setText(QStringLiteral("   "));
  auth->signInButton()->click();
  ASSERT_TRUE(waitUntil([&] { return gate_->noticeBar()->isShowing(); }));
  EXPECT_EQ(gate_->noticeBar()->text(), QStringLiteral("Exception: Please fill in both fields."));
  EXPECT_EQ(gate_->noticeBar()->kind(), NoticeKind::error);
  EXPECT_TRUE(server.requests.empty());
  EXPECT_FALSE(auth->isSigningIn());
  EXPECT_FALSE(auth->signInButton()->isHidden());
}

TEST_F(SessionGateTest, SignInTrimsBothFieldsAndShowsTheBackendsRefusal) {
  LocalHttpServer server;
  server.responses.push_back({400, R"({"code":"invalid_credentials","message":"Invalid login credentials"})"});
  makeGate(makeClient(server.baseUrl()));
  auto* auth = screen<AuthScreen>();
  auth->emailField()->setText(QStringLiteral("  someone@example.com "));
  auth->passwordField()->setText(QStringLiteral(" pass word "));
  auth->signInButton()->click();
  // While the request is out the buttons give way to the progress indicator.
  EXPECT_TRUE(auth->isSigningIn());
  EXPECT_TRUE(auth->signInButton()->isHidden());
  ASSERT_TRUE(waitUntil([&] { return gate_->noticeBar()->isShowing(); }));
  EXPECT_EQ(gate_->noticeBar()->text(), QStringLiteral("Invalid login credentials"));
  EXPECT_EQ(gate_->noticeBar()->kind(), NoticeKind::error);
  ASSERT_EQ(server.requests.size(), 1u);
  const Json body = Json::parse(server.requests[0].body.toStdString());
  EXPECT_EQ(body["email"], "someone@example.com");
  // Only the outer spaces go; the one inside the password is kept.
  EXPECT_EQ(body["password"], "pass word");
  EXPECT_EQ(auth->emailField()->text(), QStringLiteral("  someone@example.com "));  // fields keep their contents
  EXPECT_FALSE(auth->isSigningIn());
}

TEST_F(SessionGateTest, SuccessfulSignInShowsTheGreenNoticeAndTheGateMovesOn) {
  const QString email = newUser(QStringLiteral("good-pass"));
  makeGate(makeClient());
  auto* auth = screen<AuthScreen>();
  auth->emailField()->setText(email);
  auth->passwordField()->setText(QStringLiteral("good-pass"));
  auth->signInButton()->click();
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::workstation));
  // The notice bar belongs to the gate and not to the sign-in screen, so its text can still be
  // read after the screen has been replaced.
  EXPECT_EQ(gate_->noticeBar()->text(), QStringLiteral("Authentication successful!"));
  EXPECT_EQ(gate_->noticeBar()->kind(), NoticeKind::success);
  ASSERT_NE(screen<TonvikDAW>(), nullptr);
}

TEST_F(SessionGateTest, NoticeHidesItselfAfterItsDuration) {
  Timings t;
  t.noticeDuration = Millis(30);
  // Shortens the notice before it is shown; TearDown() puts the default timings back for the next
  // test.
  setTimings(t);
  LocalHttpServer server;
  makeGate(makeClient(server.baseUrl()));
  // Both fields are empty, so the click raises the error notice without any answer from the
  // server.
  screen<AuthScreen>()->signInButton()->click();
  ASSERT_TRUE(waitUntil([&] { return gate_->noticeBar()->isShowing(); }));
  EXPECT_TRUE(waitUntil([&] { return !gate_->noticeBar()->isShowing(); }, 2000));
}

// ---- Forgot-password dialog

TEST_F(SessionGateTest, ResetDialogSendsTheLinkAndCloses) {
  // No response is scripted; the test relies on the server's default answer being taken as
  // success.
  LocalHttpServer server;
  makeGate(makeClient(server.baseUrl()));
  auto* auth = screen<AuthScreen>();
  auth->emailField()->setText(QStringLiteral("me@example.com"));
  // A QPointer turns null when the dialog is deleted, which is how the tests notice that it has
  // closed. A plain pointer would be left dangling.
  QPointer<ForgotPasswordDialog> dialog = auth->_showForgotPasswordDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Reset Password"));
  EXPECT_EQ(dialog->emailField()->text(), QStringLiteral("me@example.com"));
  dialog->emailField()->setText(QStringLiteral(" me@example.com  "));
  dialog->sendButton()->click();
  // Disabled while the request is out, so a second click cannot send a second mail.
  EXPECT_FALSE(dialog->sendButton()->isEnabled());
  ASSERT_TRUE(waitUntil([&] { return !dialog; }));
  EXPECT_EQ(gate_->noticeBar()->text(), QStringLiteral("Reset link sent! Check your email."));
  EXPECT_EQ(gate_->noticeBar()->kind(), NoticeKind::success);
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(Json::parse(server.requests[0].body.toStdString())["email"], "me@example.com");
}

TEST_F(SessionGateTest, ResetDialogStaysOpenOnFailure) {
  LocalHttpServer server;
  server.responses.push_back({429, R"({"code":"over_email_send_rate_limit","message":"Email rate limit exceeded"})"});
  makeGate(makeClient(server.baseUrl()));
  QPointer<ForgotPasswordDialog> dialog = screen<AuthScreen>()->_showForgotPasswordDialog();
  dialog->sendButton()->click();
  ASSERT_TRUE(waitUntil([&] { return gate_->noticeBar()->isShowing(); }));
  EXPECT_EQ(gate_->noticeBar()->text(), QStringLiteral("Error: Email rate limit exceeded"));
  EXPECT_EQ(gate_->noticeBar()->kind(), NoticeKind::error);
  // Still there and usable after the failure, so the user can try again without opening it anew.
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(dialog->isSending());
  EXPECT_TRUE(dialog->sendButton()->isEnabled());
  dialog->cancelButton()->click();
  EXPECT_TRUE(waitUntil([&] { return !dialog; }));
  // The single request is the refused one; cancelling sends nothing.
  EXPECT_EQ(server.requests.size(), 1u);
}

// ---- The whole recovery road

TEST_F(SessionGateTest, RecoveryRoadFromTheMailToANewPassword) {
  const QString email = newUser(QStringLiteral("old-password"));
  BackendClient* client = makeClient();
  awaitVoid(client->initialize());
  makeGate(client);
  ASSERT_EQ(gate_->page(), AppGatekeeper::Page::signIn);

  // Ask for the mail from the sign-in screen.
  auto* auth = screen<AuthScreen>();
  auth->emailField()->setText(email);
  QPointer<ForgotPasswordDialog> dialog = auth->_showForgotPasswordDialog();
  dialog->sendButton()->click();
  // The dialog closes on success only, so once it is gone the mail can be looked for in the
  // outbox.
  ASSERT_TRUE(waitUntil([&] { return !dialog; }));

  // The user follows the mail's link; the backend sends the browser on to the app.
  const QString link = backend_->latestVerifyLink(email);
  ASSERT_FALSE(link.isEmpty());
  const QString location = redirectLocation(link);
  ASSERT_TRUE(location.startsWith(QStringLiteral("tonvik://reset-password?code="))) << location.toStdString();
  // The code is of use only with the verifier stored when the mail was asked for, so the link goes
  // to the same client.
  platform_.deepLinks->deliver(QUrl(location));
  // The code brings a session with it, yet recovery takes precedence over the workstation until a
  // new password is set.
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::recovery));
  auto* recovery = screen<SetNewPasswordScreen>();
  ASSERT_NE(recovery, nullptr);
  EXPECT_EQ(recovery->findChild<QLabel*>("recoveryTitle")->text(), QStringLiteral("Set New Password"));

  // Too short: refused, the screen stays.
  recovery->passwordField()->setText(QStringLiteral("abc"));
  recovery->updateButton()->click();
  // Waits for the text and not for isShowing(), because the notice about the sent link may still
  // be up.
  ASSERT_TRUE(waitUntil([&] { return gate_->noticeBar()->text().startsWith(QStringLiteral("Error: ")); }))
      << gate_->noticeBar()->text().toStdString();
  EXPECT_TRUE(gate_->noticeBar()->text().startsWith(QStringLiteral("Error: Password should be at least 6 characters")))
      << gate_->noticeBar()->text().toStdString();
  EXPECT_EQ(gate_->page(), AppGatekeeper::Page::recovery);

  // Spaces around the new password are part of it.
  recovery->passwordField()->setText(QStringLiteral(" new pass 9 "));
  recovery->updateButton()->click();
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::workstation)) << gate_->noticeBar()->text().toStdString();
  // A flag left set would keep the user on the recovery screen at the next session.
  EXPECT_FALSE(gate_->isPasswordRecovery);

  ASSERT_TRUE(awaitTask(client->signOut()).ok());
  ASSERT_TRUE(waitForPage(AppGatekeeper::Page::signIn));
  // The old password and the trimmed new one must both fail before the exact one succeeds. The
  // success comes last because it brings the session that opens the workstation again.
  EXPECT_FALSE(awaitTask(client->signInWithPassword(email, QStringLiteral("old-password"))).ok());
  EXPECT_FALSE(awaitTask(client->signInWithPassword(email, QStringLiteral("new pass 9"))).ok());
  EXPECT_TRUE(awaitTask(client->signInWithPassword(email, QStringLiteral(" new pass 9 "))).ok());
  EXPECT_TRUE(waitForPage(AppGatekeeper::Page::workstation));
}

TEST_F(SessionGateTest, ResetLinkTakenBeforeTheGateExistsStillOpensTheRecoveryScreen) {
  const QString email = newUser(QStringLiteral("early-link"));
  BackendClient* client = relaunchWithResetLink(email);
  awaitVoid(client->initialize());
  // The launch link is used up here, before any gate listens, so the recovery event has already
  // passed when the gate is made.
  ASSERT_TRUE(waitUntil([&] { return client->currentSession().has_value(); }));
  makeGate(client);
  // Checked without a wait: the gate has to learn of the recovery from what the client remembers,
  // as no further event will tell it.
  EXPECT_EQ(gate_->page(), AppGatekeeper::Page::recovery);
  EXPECT_TRUE(gate_->isPasswordRecovery);
}

}  // namespace
