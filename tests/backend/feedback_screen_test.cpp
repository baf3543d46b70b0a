// The feedback board against the local backend: posting through its dialog,
// chips, up-votes with the backend's one-vote-per-user rule, and what one
// user cannot do to another's rows. Also the account page's sign-out through
// the application frame and the real session gate.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "backend/backend_test_support.h"
#include "main/app_frame.h"
#include "main/app_gatekeeper.h"
#include "main/tonvik_daw.h"
#include "screens/account_settings_screen.h"
#include "screens/feedback_screen.h"
#include "support/menus.h"

namespace tonvik::test {
namespace {

// Two accounts, each signed in on its own client, act as two users of one board. One backend
// serves the whole suite, so posts made by earlier tests are still there; most checks therefore go
// by post id or by a user created for the test.
class FeedbackScreenTest : public BackendTestBase {
 protected:
  void SetUp() override {
    // The base goes first because it installs the fake platform context before any client is made.
    BackendTestBase::SetUp();
    emailA_ = newUser(QStringLiteral("board-pass"), &idA_);
    emailB_ = newUser(QStringLiteral("board-pass"), &idB_);
    clientA_ = signedIn(emailA_);
    clientB_ = signedIn(emailB_);
  }
  void TearDown() override {
    // The board works on a client owned by the base fixture, so it has to go before the base
    // destroys the clients.
    board_.reset();
    BackendTestBase::TearDown();
  }

  BackendClient* signedIn(const QString& email) {
    BackendClient* client = makeClient();
    // ASSERT_TRUE needs a void function, so a failed sign-in is recorded here and the client is
    // answered all the same.
    EXPECT_TRUE(awaitTask(client->signInWithPassword(email, QStringLiteral("board-pass"))).ok());
    return client;
  }

  // A post written straight into the backend; answers its id.
  QString seedPost(const QString& userId, const QString& title, const QString& category = QStringLiteral("feature"),
                   const QString& status = QStringLiteral("open"),
                   const QString& createdAt = QStringLiteral("2026-01-01T00:00:00Z")) {
    // Static, so the number keeps rising across tests and ids stay unique in the shared backend.
    // It is padded to twelve decimal digits to complete the UUID: the first post ends in
    // 000000000001.
    static int counter = 0;
    const QString id = QStringLiteral("00000000-0000-4000-8000-%1").arg(++counter, 12, 10, QLatin1Char('0'));
    // Written past the REST rules, which lets a test choose the owner, status and creation time.
    // The description is left empty.
    backend_->exec(
        "INSERT INTO feedback_posts (id, user_id, title, description, category, status, created_at) "
        "VALUES (?, ?, ?, '', ?, ?, ?)",
        {id, userId, title, category, status, createdAt});
    return id;
  }

  // Counts the stored votes of all users, whatever number the board is showing at that moment.
  int votesInBackend(const QString& postId) {
    return static_cast<int>(backend_->query("SELECT id FROM feedback_votes WHERE post_id = ?", {postId}).size());
  }

  FeedbackScreen* openBoard(BackendClient* client) {
    // The assignment destroys the board of an earlier call, so a pointer answered before is no
    // longer valid after this.
    board_ = std::make_unique<FeedbackScreen>(client);
    board_->resize(700, 800);
    board_->show();
    // Cards can be looked up by post id only once the first load is done.
    EXPECT_TRUE(waitUntil([&] { return !board_->isLoading(); }));
    return board_.get();
  }

  // Looks the button up by object name on each call, so tests need not keep a pointer into a card
  // across votes and reloads. Null when the post has no card.
  static QToolButton* voteButton(FeedbackScreen* board, const QString& postId) {
    QWidget* card = board->card(postId);
    return card ? card->findChild<QToolButton*>(QStringLiteral("voteButton")) : nullptr;
  }
  // A missing card gives a text that can match no count, so the test fails with a readable message
  // instead of following a null pointer.
  static QString voteCount(FeedbackScreen* board, const QString& postId) {
    QWidget* card = board->card(postId);
    return card ? card->findChild<QLabel*>(QStringLiteral("voteCount"))->text() : QStringLiteral("<no card>");
  }

  QString emailA_, emailB_, idA_, idB_;
  BackendClient* clientA_ = nullptr;
  BackendClient* clientB_ = nullptr;
  std::unique_ptr<FeedbackScreen> board_;
};

TEST_F(FeedbackScreenTest, PostingThroughTheDialogShowsTheNewPostFirst) {
  seedPost(idB_, QStringLiteral("Older idea"));
  FeedbackScreen* board = openBoard(clientA_);
  QTest::mouseClick(board->newPostButton(), Qt::LeftButton);
  auto* dialog = board->findChild<AddPostDialog*>();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Submit Feedback"));
  EXPECT_EQ(dialog->category(), QStringLiteral("feature"));

  // A title of spaces: nothing happens and the dialog stays.
  QTest::keyClicks(dialog->titleField(), QStringLiteral("   "));
  // The refusal gives no sign to wait for. The pause leaves time for an unwanted post to be stored
  // before the table is checked.
  QTest::mouseClick(dialog->submitButton(), Qt::LeftButton);
  QTest::qWait(100);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(backend_->query("SELECT id FROM feedback_posts WHERE user_id = ?", {idA_}).empty());

  // Chosen by the label the user reads; the stored value is the short "bug", as the row shows
  // further down.
  dialog->categoryBox()->setCurrentIndex(dialog->categoryBox()->findText(QStringLiteral("Bug Report")));
  dialog->titleField()->clear();
  QTest::keyClicks(dialog->titleField(), QStringLiteral("  Meter freezes  "));
  QTest::keyClicks(dialog->descriptionField(), QStringLiteral(" after undo "));
  QTest::mouseClick(dialog->submitButton(), Qt::LeftButton);
  // Two is the seeded post plus the new one. The count covers the whole board, so it holds only if
  // no earlier test has left posts in the suite's backend.
  ASSERT_TRUE(waitUntil([&] { return board->posts().size() == 2 && !board->isLoading(); }));
  const auto rows =
      backend_->query("SELECT title, description, category, status FROM feedback_posts WHERE user_id = ?", {idA_});
  // The user was created for this test, so a single row also shows that the refused title of
  // spaces left nothing behind.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["title"].toString(), QStringLiteral("Meter freezes"));
  EXPECT_EQ(rows[0]["description"].toString(), QStringLiteral("after undo"));
  EXPECT_EQ(rows[0]["category"].toString(), QStringLiteral("bug"));
  EXPECT_EQ(json::text(board->posts()[0], "title"), QStringLiteral("Meter freezes")) << "newest first";
  QWidget* card = board->card(json::text(board->posts()[0], "id"));
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("categoryChip"))->text(), QStringLiteral("BUG"));
}

TEST_F(FeedbackScreenTest, ChipsFollowCategoryAndStatus) {
  struct Case {
    QString category, status;
    QString categoryChip, statusChip;  // empty status chip: none shown
  };
  // The chip is the stored value in capitals with underscores turned into spaces, so "won_t_fix"
  // reads "WON T FIX". "open" gets no status chip, and the category "question" is shown as
  // FEATURE.
  const Case cases[] = {{"bug", "open", "BUG", ""},
                        {"feature", "in_progress", "FEATURE", "IN PROGRESS"},
                        {"question", "won_t_fix", "FEATURE", "WON T FIX"},
                        {"feature", "planned", "FEATURE", "PLANNED"}};
  std::vector<QString> ids;
  for (const Case& c : cases) ids.push_back(seedPost(idB_, c.category + c.status, c.category, c.status));
  FeedbackScreen* board = openBoard(clientA_);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].status.toStdString());
    QWidget* card = board->card(ids[i]);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("categoryChip"))->text(), cases[i].categoryChip);
    auto* status = card->findChild<QLabel*>(QStringLiteral("statusChip"));
    // No chip is read as an empty string, which equals the "" in the table; an unexpected chip
    // would show up with its text.
    EXPECT_EQ(status ? status->text() : QString(), cases[i].statusChip);
  }
}

TEST_F(FeedbackScreenTest, AVoteShowsAtOnceAndASecondTapTakesItBack) {
  const QString post = seedPost(idB_, QStringLiteral("Loop markers"));
  FeedbackScreen* board = openBoard(clientA_);
  EXPECT_EQ(voteCount(board, post), QStringLiteral("0"));
  // The count is read with no wait after the click, so the 1 comes from the board itself and not
  // from a stored vote.
  QTest::mouseClick(voteButton(board, post), Qt::LeftButton);
  EXPECT_EQ(voteCount(board, post), QStringLiteral("1")) << "shown before the backend answers";
  EXPECT_TRUE(voteButton(board, post)->styleSheet().contains(QStringLiteral("#448AFF")));
  // The first vote must be stored before the next two taps, or their requests would start from a
  // backend without it.
  ASSERT_TRUE(waitUntil([&] { return votesInBackend(post) == 1; }));

  // Twice quickly: both requests go, and the post ends as it was.
  QTest::mouseClick(voteButton(board, post), Qt::LeftButton);
  QTest::mouseClick(voteButton(board, post), Qt::LeftButton);
  EXPECT_EQ(voteCount(board, post), QStringLiteral("1"));
  // One vote is stored already, so the wait below could pass before either request has arrived.
  // The pause gives both time to land first.
  QTest::qWait(300);
  ASSERT_TRUE(waitUntil([&] { return votesInBackend(post) == 1; }));
  QTest::mouseClick(voteButton(board, post), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return votesInBackend(post) == 0; }));
  EXPECT_EQ(voteCount(board, post), QStringLiteral("0"));
}

TEST_F(FeedbackScreenTest, TheBackendRefusesASecondVoteAndTheBoardShowsItsCount) {
  const QString post = seedPost(idB_, QStringLiteral("Dark theme"));
  FeedbackScreen* board = openBoard(clientA_);
  // Made before the votes, since it holds just the lines logged during its life.
  MessageCapture capture;
  // A board that has not seen its own vote yet votes again: the backend keeps one.
  ASSERT_TRUE(runToCompletion(board->toggleVote(post, false)));
  ASSERT_EQ(votesInBackend(post), 1);
  // False again says that no vote is there yet, so the board asks for a second insert instead of a
  // removal. The backend refuses it, the error is logged, and the count falls back to the stored
  // 1.
  ASSERT_TRUE(runToCompletion(board->toggleVote(post, false)));
  EXPECT_EQ(votesInBackend(post), 1);
  EXPECT_TRUE(capture.contains(QStringLiteral("Error toggling vote: "))) << capture.lines().join('\n').toStdString();
  EXPECT_EQ(voteCount(board, post), QStringLiteral("1")) << "the reload undid the shown second vote";
}

TEST_F(FeedbackScreenTest, OneUserCannotTakeAnothersVoteOrPost) {
  const QString post = seedPost(idA_, QStringLiteral("A's post"));
  // The vote runs to its end before the next openBoard() destroys this board.
  ASSERT_TRUE(runToCompletion(openBoard(clientA_)->toggleVote(post, false)));
  ASSERT_EQ(votesInBackend(post), 1);

  // B's board "un-votes" A's vote: only B's rows match, so A's stays.
  FeedbackScreen* boardB = openBoard(clientB_);
  ASSERT_TRUE(runToCompletion(boardB->toggleVote(post, true)));
  EXPECT_EQ(votesInBackend(post), 1);

  // Nor can B delete A's post through the REST table.
  RestQuery remove = clientB_->from(QStringLiteral("feedback_posts"));
  // The filter names the post and not its owner, so keeping the row is up to the backend.
  remove.eq(QStringLiteral("id"), post);
  const auto removed = awaitTask(remove.remove());
  EXPECT_FALSE(removed.ok());
  // The error alone would not prove that the row survived, so the table is read as well.
  EXPECT_EQ(backend_->query("SELECT id FROM feedback_posts WHERE id = ?", {post}).size(), 1u);
}

TEST_F(FeedbackScreenTest, WithoutASignedInUserTheArrowChangesNothing) {
  const QString post = seedPost(idB_, QStringLiteral("Offline"));
  FeedbackScreen* board = openBoard(clientA_);
  // Signing out after the load leaves a board with cards to click but no user to vote for.
  ASSERT_TRUE(awaitTask(clientA_->signOut()).ok());
  QTest::mouseClick(voteButton(board, post), Qt::LeftButton);
  QTest::qWait(100);
  EXPECT_EQ(voteCount(board, post), QStringLiteral("0"));
  EXPECT_EQ(votesInBackend(post), 0);
}

TEST_F(FeedbackScreenTest, AnEmptyBoardInvitesTheFirstPost) {
  // Clears what earlier tests of the suite have posted.
  backend_->exec("DELETE FROM feedback_posts");
  FeedbackScreen* board = openBoard(clientA_);
  auto* empty = board->findChild<QLabel*>(QStringLiteral("feedbackEmpty"));
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(empty->text(), QStringLiteral("No feedback yet. Be the first!"));
}

// Signing out on the account page leaves only the gate's sign-in page in the frame.
TEST_F(FeedbackScreenTest, AccountPageSignOutLeavesTheSignInPage) {
  AppFrame frame;
  auto* gate = new AppGatekeeper(clientA_);
  frame.setRootScreen(gate);
  frame.resize(1280, 800);
  frame.show();
  // No terms are seeded in this suite's backend, so the signed-in client is expected to pass the
  // terms check without a stop.
  ASSERT_TRUE(waitUntil([&] { return gate->page() == AppGatekeeper::Page::workstation; }));
  auto* workstation = qobject_cast<TonvikDAW*>(gate->currentScreen());
  ASSERT_NE(workstation, nullptr);
  ASSERT_TRUE(
      chooseFromMenuButton(workstation->control(QStringLiteral("Main Menu")), QStringLiteral("Manage Account")));
  // The account page lies on top of the root screen; with that page gone topPage() is null, which
  // the wait below relies on.
  auto* page = qobject_cast<AccountSettingsScreen*>(frame.topPage());
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->isVisible());
  EXPECT_FALSE(gate->isVisible()) << "the page covers the workstation";
  QTest::mouseClick(page->signOutButton(), Qt::LeftButton);
  // The gate's change of page and the closing of the account page are separate effects, so the
  // wait asks for both at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate->page() == AppGatekeeper::Page::signIn && !frame.topPage(); }, 5000));
  EXPECT_TRUE(gate->isVisible());
  EXPECT_FALSE(clientA_->currentSession().has_value());
}

}  // namespace
}  // namespace tonvik::test
