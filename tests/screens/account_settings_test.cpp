// The account page and account deletion through the workstation's menu, with
// the auth service and the processing service scripted on 127.0.0.1.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include "core/app_context.h"
#include "core/event_log.h"
#include "screens/account_settings_screen.h"
#include "screens/feedback_screen.h"
#include "screens/account_test_support.h"
#include "screens/notice_bar.h"
#include "support/menus.h"

namespace tonvik::test {
namespace {

// Walks through the account entries of the main menu and compares what the user sees with the
// requests the scripted servers recorded and with the session the client still holds. The two
// helpers carry the menu steps, and the tests press the real buttons. signIn() replaces both the
// client and the screen, so it has to run before a page or menu entry is looked up, and pointers
// from before it must not be used afterwards.
class AccountSettingsTest : public AccountScreenTest {
 protected:
  AccountSettingsScreen* openAccountPage() {
    EXPECT_TRUE(chooseFromMenuButton(menuButton(), QStringLiteral("Manage Account")));
    return qobject_cast<AccountSettingsScreen*>(screen->openedPage());
  }

  // Chooses "Delete Account" and answers its dialog with the button `answer`.
  void deleteAccountAnswering(const QString& answer) {
    // Fatal assertions need a void function, and a failing one leaves only this helper, not the
    // test that called it.
    ASSERT_TRUE(chooseFromMenuButton(menuButton(), QStringLiteral("Delete Account")));
    auto* box = waitForDialog<QMessageBox>(QStringLiteral("deleteAccountDialog"));
    ASSERT_NE(box, nullptr) << "the confirmation opens";
    EXPECT_TRUE(box->text().contains(QStringLiteral("Delete Account")));
    // The start and the end of the text are fixed here, while the part between them may change
    // without breaking the test.
    EXPECT_TRUE(box->informativeText().startsWith(
        QStringLiteral("Are you sure you want to delete your tonVIK account? This action is permanent and "
                       "cannot be undone.\n\n")));
    EXPECT_TRUE(box->informativeText().endsWith(QStringLiteral("\n\nYou will immediately lose access to tonVIK.")));
    QAbstractButton* button = nullptr;
    // The button is found by its visible label, so renaming it fails the assertion below instead
    // of pressing something else.
    for (QAbstractButton* b : box->buttons())
      if (b->text() == answer) button = b;
    ASSERT_NE(button, nullptr) << answer.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
  }
};

TEST_F(AccountSettingsTest, AccountAndInformationEntriesStayEnabledWhileBusyAndOpenTheirPages) {
  signIn(QStringLiteral("singer@tonvik.test"));
  change([&] { state().isProcessing = true; });
  for (const char* value : {"about_info", "feedback", "build_info", "account_settings", "logout", "delete_account"}) {
    QAction* entry = screen->menuEntry(QString::fromLatin1(value));
    ASSERT_NE(entry, nullptr) << value;
    // Emits the signal by hand, so that slots which update the entries on opening have run before
    // the check, without the menu being shown.
    screen->mainMenu()->aboutToShow();
    EXPECT_TRUE(entry->isEnabled()) << value;
  }
  auth.fallback = {200, "[]", {}, 0};
  ASSERT_TRUE(chooseFromMenuButton(menuButton(), QStringLiteral("Submit Bugs / Features")));
  auto* board = qobject_cast<FeedbackScreen*>(screen->openedPage());
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->titleLabel()->text(), QStringLiteral("Community Feedback"));
  ASSERT_TRUE(waitUntil([&] { return !board->isLoading(); }));
  EXPECT_TRUE(auth.requests.back().path.startsWith("/rest/v1/feedback_posts?select="));
}

TEST_F(AccountSettingsTest, PageShowsWhoIsSignedInOrUnknown) {
  struct Case {
    QString sessionEmail;
    QString shown;
  };
  // An empty address makes signIn() answer with a user that has no email field at all, and the
  // page must then show "Unknown".
  for (const Case& c : {Case{QStringLiteral("singer@tonvik.test"), QStringLiteral("singer@tonvik.test")},
                        Case{QString(), QStringLiteral("Unknown")}}) {
    SCOPED_TRACE(c.shown.toStdString());
    signIn(c.sessionEmail);
    AccountSettingsScreen* page = openAccountPage();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->titleLabel()->text(), QStringLiteral("Account Profile"));
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("userEmail"))->text(), c.shown);
    EXPECT_EQ(page->signOutButton()->text(), QStringLiteral("Sign Out"));
    // The back arrow returns to the unchanged workstation.
    QTest::mouseClick(page->backButton(), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return screen->openedPage() == nullptr; }));
  }
}

TEST_F(AccountSettingsTest, SignOutEndsTheSessionAndClosesThePage) {
  signIn(QStringLiteral("singer@tonvik.test"));
  // Queued after signIn(), which empties the auth server's answers; queued before it, this one
  // would be lost.
  auth.responses.push_back({204, {}});
  AccountSettingsScreen* page = openAccountPage();
  ASSERT_NE(page, nullptr);
  QTest::mouseClick(page->signOutButton(), Qt::LeftButton);
  ASSERT_TRUE(settleUntil([&] { return screen->openedPage() == nullptr; }));
  EXPECT_FALSE(client->currentSession().has_value());
  // The sign-in request is not counted, because signIn() clears the record once it has succeeded.
  ASSERT_EQ(auth.requests.size(), 1u);
  EXPECT_TRUE(auth.requests[0].path.startsWith("/auth/v1/logout"));
}

TEST_F(AccountSettingsTest, CancellingTheDeletionSendsNothing) {
  signIn(QStringLiteral("singer@tonvik.test"));
  deleteAccountAnswering(QStringLiteral("Cancel"));
  // There is no event to wait for when nothing should happen, so a stray request gets 50 ms to
  // show up.
  QTest::qWait(50);
  EXPECT_TRUE(service.requests.empty());
  EXPECT_FALSE(state().isProcessing);
  EXPECT_TRUE(client->currentSession().has_value());
}

TEST_F(AccountSettingsTest, DeletionAnswersAndWhatTheUserSees) {
  struct Case {
    const char* name;
    bool signedIn;
    CannedResponse answer;
    QString notice;  // empty: none
    bool signedOutAfter;
    QString logged;  // the event log's line; empty: none
  };
  // A refusal with a JSON detail shows that detail and logs nothing. A body that is not JSON gives
  // the general notice and a log line with the HTTP status. Only the successful deletion expects
  // the session to end and no notice.
  const Case cases[] = {
      {"no session",
       false,
       {},
       QStringLiteral("Network Error: Could not delete account."),
       false,
       QStringLiteral("Account deletion failed: No active session found.")},
      {"refused with a detail",
       true,
       {400, R"({"detail":"Subscription still active"})"},
       QStringLiteral("Deletion failed: Subscription still active"),
       false,
       QString()},
      {"server error without JSON",
       true,
       {500, "upstream crashed"},
       QStringLiteral("Network Error: Could not delete account."),
       false,
       QStringLiteral("Account deletion failed: unreadable answer (HTTP 500)")},
      {"deleted", true, {200, R"({"status":"deleted"})"}, QString(), true, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signedIn) {
      // The token is built from the length of the case name, so "deleted" gives "token-7". The
      // lengths differ between the signed-in cases, so a token left from an earlier case cannot
      // satisfy the body check.
      signIn(QStringLiteral("singer@tonvik.test"), QStringLiteral("token-%1").arg(QLatin1String(c.name).size()));
    } else {
      // With client null the screen is rebuilt on a null backend client, and the app context has
      // no token source either.
      client.reset();
      BackendClient::setInstance(nullptr);
      appContext().accessToken = nullptr;
      rebuildScreen();
    }
    // The case without a session sends nothing, so its queued answer is still waiting here and
    // would otherwise be served to the next case.
    service.requests.clear();
    service.responses.clear();
    CannedResponse answer = c.answer;
    answer.delayMs = 100;  // long enough to see the busy display
    service.responses.push_back(answer);
    auth.responses.push_back({204, {}});
    // Taken before the deletion, because a successful one ends the session and the body check
    // below still needs the token.
    const QString token = client ? client->accessToken() : QString();
    QStringList logged;
    appContext().eventLog = makeEventLog([&logged](const QString& message, const QString& severity) {
      // Other parts may log during the flow; the prefix keeps their lines out of the comparison.
      if (message.startsWith(QStringLiteral("Account deletion"))) logged << severity + ": " + message;
    });

    deleteAccountAnswering(QStringLiteral("Delete My Account"));
    // The busy state is looked for only when signed in, where the answer delayed by 100 ms keeps
    // it up long enough to be seen.
    if (c.signedIn) {
      ASSERT_TRUE(waitUntil([&] { return state().isProcessing; }, 2000));
      EXPECT_EQ(state().statusMessage, QStringLiteral("Deleting account and wiping data..."));
    }
    ASSERT_TRUE(waitUntil([&] { return !state().isProcessing; }, 5000));
    EXPECT_EQ(state().statusMessage, QString());
    if (c.notice.isEmpty()) {
      EXPECT_FALSE(screen->notices()->isShowing());
    } else {
      ASSERT_TRUE(waitUntil([&] { return screen->notices()->isShowing(); }, 2000));
      EXPECT_EQ(screen->notices()->text(), c.notice);
    }
    EXPECT_EQ(logged, c.logged.isEmpty() ? QStringList() : QStringList{QStringLiteral("ERROR: ") + c.logged});
    // The log callback holds a reference to this round's list, so it is removed before the list
    // goes out of scope. This has to stay ahead of the continue below.
    appContext().eventLog = nullptr;
    if (!c.signedIn) {
      EXPECT_TRUE(service.requests.empty()) << "nothing is sent without a session";
      continue;
    }
    ASSERT_EQ(service.requests.size(), 1u);
    EXPECT_EQ(service.requests[0].method, "POST");
    EXPECT_EQ(service.requests[0].path, "/api/account/delete");
    EXPECT_EQ(service.requests[0].headers.value("content-type"), "application/x-www-form-urlencoded");
    // The token goes in the form body under access_token; for "token-7" that is
    // "access_token=token-7", with no character that needs escaping.
    EXPECT_EQ(service.requests[0].body, "access_token=" + token.toUtf8());
    EXPECT_EQ(client->currentSession().has_value(), !c.signedOutAfter);
  }
}

}  // namespace
}  // namespace tonvik::test
