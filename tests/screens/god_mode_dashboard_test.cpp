// The administrator dashboard: who may open it, its figures and cards from
// the status answers, its refresh, and its three actions with the caller's
// headers, against a scripted processing service.
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "core/timings.h"
#include "screens/account_test_support.h"
#include "screens/god_mode_dashboard.h"
#include "screens/notice_bar.h"

namespace tonvik::test {
namespace {

// Reaches the administrator dashboard by a long press on the workstation's logo and checks what it
// shows and sends against scripted status and action answers. openAsAdministrator() signs in,
// presses the logo and returns the page, whose figures and cards are then found by object name.
// Status answers are queued before the page opens, because opening it already asks for the status.
// Where the logo route does not fit, for a refused user or a dead service address, the page is
// built directly on the client.
class GodModeDashboardTest : public AccountScreenTest {
 protected:
  void SetUp() override {
    AccountScreenTest::SetUp();
    // No tick between the steps of a test unless it shrinks the period itself.
    Timings t = timings();
    t.adminRefreshPeriod = std::chrono::milliseconds(60000);
    setTimings(t);
  }

  // The logo held down as long as a long press lasts.
  void longPressLogo() {
    QWidget* logo = screen->findChild<QWidget*>(QStringLiteral("tonVIK Logo & Brand Bar"));
    ASSERT_NE(logo, nullptr);
    QTest::mousePress(logo, Qt::LeftButton);
    // Waits 40 ms beyond the long-press time, so the press has counted before the release. qWait
    // keeps the event loop running, which a timer needs in order to fire.
    QTest::qWait(static_cast<int>(timings().longPress.count()) + 40);
    QTest::mouseRelease(logo, Qt::LeftButton);
  }

  GodModeDashboard* openAsAdministrator() {
    signIn(QStringLiteral("Admin@Tonvik.test"), QStringLiteral("admin-token"));
    longPressLogo();
    return qobject_cast<GodModeDashboard*>(screen->openedPage());
  }

  static QString figure(GodModeDashboard* page, const QString& label) {
    auto* column = page->findChild<QWidget*>(label);
    return column ? column->findChild<QLabel*>(QStringLiteral("figureValue"))->text() : QStringLiteral("<none>");
  }

  static QStringList cardTitles(GodModeDashboard* page) {
    QStringList titles;
    for (auto* card : page->findChildren<QWidget*>(QStringLiteral("dashboardCard"))) titles << card->accessibleName();
    return titles;
  }
};

TEST_F(GodModeDashboardTest, TheLogoOpensItForTheAdministratorOnly) {
  signIn(QStringLiteral("singer@tonvik.test"));
  longPressLogo();
  EXPECT_EQ(screen->openedPage(), nullptr) << "a long press does nothing for other users";

  service.responses.push_back({200, R"({"ai_tracks":1})"});
  GodModeDashboard* page = openAsAdministrator();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->titleLabel()->text(), QStringLiteral("God Mode: AutoML Engine"));
  ASSERT_TRUE(waitUntil([&] { return !page->isLoading(); }));
}

TEST_F(GodModeDashboardTest, AnyoneButTheAdministratorSeesAccessDeniedAndNothingIsAsked) {
  signIn(QStringLiteral("singer@tonvik.test"));
  // Built directly, since the logo does not open it for this user: the page has to refuse by
  // itself as well.
  GodModeDashboard page(client.get(), service.baseUrl());
  page.show();
  QTest::qWait(50);
  auto* denied = page.findChild<QLabel*>(QStringLiteral("accessDenied"));
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->text(), QStringLiteral("ACCESS DENIED"));
  EXPECT_TRUE(denied->isVisible());
  EXPECT_TRUE(service.requests.empty());

  // No administrator address configured: nobody is one, not even a user without an address.
  DeploymentSettings s = settings();
  s.adminEmail.clear();
  setSettings(s);
  // Both addresses are empty here, so a bare comparison would call them equal; the answer must
  // still be no.
  EXPECT_FALSE(GodModeDashboard::isAdministrator(QString()));
  EXPECT_FALSE(GodModeDashboard::isAdministrator(QStringLiteral("singer@tonvik.test")));
}

TEST_F(GodModeDashboardTest, FiguresAndCardsFollowTheStatusAnswer) {
  struct Case {
    const char* body;
    QString ai, human, total, trials, f1;
    bool weightsCard;
  };
  // The total is not part of the answer but the sum of both track counts: 12 and 30 give 42.
  // Missing counts show as 0 and a missing score as 0.0, and the weights card appears only when
  // best_params is present.
  const Case cases[] = {
      {R"({"ai_tracks":3})", "3", "0", "3", "0", "0.0", false},
      {R"({"ai_tracks":12,"human_tracks":30,"trials":50,"best_f1":0.875,"best_params":{"w_jitter":0.4}})", "12", "30",
       "42", "50", "0.875", true},
      {R"({})", "0", "0", "0", "0", "0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Drops the requests of the previous round, so that the first one recorded is the status
    // request of the page opened here.
    service.requests.clear();
    service.responses.push_back({200, c.body});
    GodModeDashboard* page = openAsAdministrator();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !page->isLoading(); }));
    EXPECT_EQ(figure(page, "AI Tracks"), c.ai);
    EXPECT_EQ(figure(page, "Human Tracks"), c.human);
    EXPECT_EQ(figure(page, "Total Cached"), c.total);
    EXPECT_EQ(figure(page, "Trials Complete"), c.trials);
    EXPECT_EQ(figure(page, "Best F1 Score"), c.f1);
    QStringList expected{QStringLiteral("Step 1: Dataset Ingestion"), QStringLiteral("Step 2: Bayesian Optimization")};
    if (c.weightsCard) expected << QStringLiteral("Best Algorithm Weights");
    EXPECT_EQ(cardTitles(page), expected);
    // The parameters are shown as JSON indented by two spaces, one entry to a line.
    if (c.weightsCard)
      EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("bestParams"))->text(),
                QStringLiteral("{\n  \"w_jitter\": 0.4\n}"));
    // Every request names the caller and carries the session's token.
    ASSERT_FALSE(service.requests.empty());
    EXPECT_EQ(service.requests[0].method, "GET");
    EXPECT_EQ(service.requests[0].path, "/automl/status");
    EXPECT_EQ(service.requests[0].headers.value("x-user-email"), "Admin@Tonvik.test");
    EXPECT_EQ(service.requests[0].headers.value("authorization"), "Bearer admin-token");
  }
}

TEST_F(GodModeDashboardTest, TheStatusRefreshesOnEveryTickAndAFailingServiceKeepsTheProgress) {
  Timings t = timings();
  // Shortened before the page is opened, so that its refresh runs on the 40 ms period from the
  // start.
  t.adminRefreshPeriod = std::chrono::milliseconds(40);
  setTimings(t);
  service.fallback = {503, "warming up"};
  GodModeDashboard* page = openAsAdministrator();
  ASSERT_NE(page, nullptr);
  // Four requests show that failed answers do not stop the refresh, while the page still counts as
  // loading.
  ASSERT_TRUE(waitUntil([&] { return service.requests.size() >= 4; }));
  EXPECT_TRUE(page->isLoading());
  auto* progress = page->findChild<QProgressBar*>(QStringLiteral("dashboardProgress"));
  ASSERT_NE(progress, nullptr);
  EXPECT_TRUE(progress->isVisible());

  // The service comes up: the next tick shows it, and the one after that its change.
  service.fallback = {200, R"({"ai_tracks":2})"};
  ASSERT_TRUE(waitUntil([&] { return !page->isLoading(); }));
  EXPECT_EQ(figure(page, "AI Tracks"), QStringLiteral("2"));
  service.fallback = {200, R"({"ai_tracks":5,"human_tracks":1})"};
  // Only a further status answer can bring the total from 2 to 6, that is 5 and 1, so the refresh
  // goes on after the first success.
  ASSERT_TRUE(waitUntil([&] { return figure(page, "Total Cached") == QStringLiteral("6"); }));

  // Closing the page ends the ticks.
  QTest::mouseClick(page->backButton(), Qt::LeftButton);
  ASSERT_TRUE(settleUntil([&] { return screen->openedPage() == nullptr; }));
  // Counted once the page is gone. The 200 ms that follow are five periods of 40 ms, so a timer
  // still running would go past the one request allowed.
  const std::size_t sent = service.requests.size();
  QTest::qWait(200);
  EXPECT_LE(service.requests.size(), sent + 1) << "at most the request already on its way";
}

TEST_F(GodModeDashboardTest, ActionsPostWithTheCallersHeadersAndSayHowTheyWent) {
  struct Case {
    QString button;  // a button's text, or the bar's tooltip
    QByteArray path;
    CannedResponse answer;
    QString notice;
    NoticeKind kind;
  };
  // A JSON string is shown without its quotes, so "started" becomes "Success! started", while an
  // object is shown as it came. A refusal puts the answer's body after "Error: ".
  const Case cases[] = {
      {"Scan Directory & Extract Features",
       "/automl/ingest",
       {200, R"({"ingested":4})"},
       R"(Success! {"ingested":4})",
       NoticeKind::teal},
      {"Run 50 Optimization Trials",
       "/automl/optimize?n_trials=50",
       {200, R"("started")"},
       "Success! started",
       NoticeKind::teal},
      {"Backup DB to HuggingFace", "/automl/backup", {403, "admin only"}, "Error: admin only", NoticeKind::error},
  };
  // Serves the status request made on opening; the actions in the loop queue their own answers.
  service.responses.push_back({200, R"({"ai_tracks":1})"});
  GodModeDashboard* page = openAsAdministrator();
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(waitUntil([&] { return !page->isLoading(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button.toStdString());
    service.requests.clear();
    CannedResponse answer = c.answer;
    // The 80 ms delay keeps the "Triggering" notice up long enough to be read before the result
    // replaces it.
    answer.delayMs = 80;
    service.responses.push_back(answer);
    // Queued behind the action's answer, because the status request follows only after a
    // successful action.
    service.responses.push_back({200, R"({"ai_tracks":1})"});
    QAbstractButton* button = nullptr;
    // The tooltip is compared as well, since the backup button in the bar is found by that and not
    // by a text.
    for (QAbstractButton* b : page->findChildren<QAbstractButton*>())
      if (b->text() == c.button || b->toolTip() == c.button) button = b;
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->notices()->isShowing(); }));
    // mid(8) cuts off "/automl/", which is eight characters, so "/automl/optimize?n_trials=50" is
    // announced as "Triggering optimize?n_trials=50...".
    EXPECT_EQ(page->notices()->text(), QStringLiteral("Triggering %1...").arg(QString::fromUtf8(c.path.mid(8))));
    ASSERT_TRUE(waitUntil([&] { return page->notices()->text() == c.notice; }))
        << page->notices()->text().toStdString();
    EXPECT_EQ(page->notices()->kind(), c.kind);
    ASSERT_FALSE(service.requests.empty());
    const RecordedRequest& sent = service.requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, c.path);
    // The trial count travels in the query, so even that action posts an empty body.
    EXPECT_TRUE(sent.body.isEmpty());
    EXPECT_EQ(sent.headers.value("x-user-email"), "Admin@Tonvik.test");
    EXPECT_EQ(sent.headers.value("authorization"), "Bearer admin-token");
    if (c.kind == NoticeKind::teal) {
      // A successful action asks for the status again.
      ASSERT_TRUE(waitUntil([&] { return service.requests.size() >= 2; }));
      EXPECT_EQ(service.requests[1].path, "/automl/status");
    }
  }
}

TEST_F(GodModeDashboardTest, AnActionThatCannotBeSentSaysNetworkError) {
  // The page is built directly but still needs an administrator's session, or it would show the
  // refusal instead.
  signIn(QStringLiteral("admin@tonvik.test"));
  // Nothing listens on that port.
  GodModeDashboard offline(client.get(), QStringLiteral("http://127.0.0.1:1"));
  offline.show();
  // The action runs detached, so its outcome is read from the notice. Only the prefix is compared,
  // as the rest depends on the error reported.
  launchDetached(offline.triggerAction(QStringLiteral("backup")));
  ASSERT_TRUE(waitUntil([&] { return offline.notices()->text().startsWith(QStringLiteral("Network Error: ")); }));
}

}  // namespace
}  // namespace tonvik::test
