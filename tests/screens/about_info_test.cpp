// "About / FAQ" from the backend's "app_content" row and "Build Info" from the
// package information, opened through the workstation's main menu.
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>

#include "screens/about_info_screen.h"
#include "screens/account_test_support.h"
#include "support/menus.h"

namespace tonvik::test {
namespace {

// Opens the about page and the build information from the main menu of a signed-in workstation.
// Signing in clears the recorded requests, so the request checks cover only what opening the page
// sends. The page tests wait for loading to end, then leave by the back button and wait until the
// page is gone before the menu is used again.
class AboutInfoTest : public AccountScreenTest {
 protected:
  void SetUp() override {
    AccountScreenTest::SetUp();
    signIn(QStringLiteral("singer@tonvik.test"));
  }

  // Gives null when the opened page is missing or of another type, so callers assert the pointer
  // before using it.
  AboutInfoScreen* openAbout() {
    EXPECT_TRUE(chooseFromMenuButton(menuButton(), QStringLiteral("About / FAQ")));
    return qobject_cast<AboutInfoScreen*>(screen->openedPage());
  }
};

TEST_F(AboutInfoTest, ShowsTheBackendsTextAfterAProgressIndicator) {
  struct Case {
    const char* name;
    CannedResponse answer;
    QString shown;
  };
  const Case cases[] = {
      {"a text",
       {200, R"({"content":"Tonvik separates a song into stems.\nSee every sung note."})"},
       QStringLiteral("Tonvik separates a song into stems.\nSee every sung note.")},
      {"no text in the row", {200, R"({"content":null})"}, QStringLiteral("No information available.")},
      {"unreadable", {500, R"({"message":"down"})"}, QStringLiteral("Failed to load content.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auth.requests.clear();
    CannedResponse answer = c.answer;
    // Holding the answer back for 150 ms leaves time to see the loading state before the text
    // replaces it.
    answer.delayMs = 150;
    auth.responses.push_back(answer);
    AboutInfoScreen* page = openAbout();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->titleLabel()->text(), QStringLiteral("About tonVIK"));
    EXPECT_TRUE(page->isLoading());
    EXPECT_TRUE(page->progress()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !page->isLoading(); }));
    // Read through Qt's property system, so the test does not depend on the class of the text
    // widget.
    EXPECT_EQ(page->text()->property("plainText").toString(), c.shown);
    EXPECT_TRUE(page->text()->isVisible());
    ASSERT_EQ(auth.requests.size(), 1u);
    EXPECT_EQ(auth.requests[0].path, "/rest/v1/app_content?select=content&key=eq.about_me");
    QTest::mouseClick(page->backButton(), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return screen->openedPage() == nullptr; }));
  }
}

TEST_F(AboutInfoTest, OpeningItTwiceFetchesTwice) {
  auth.fallback = {200, R"({"content":"About"})"};
  for (int i = 0; i < 2; ++i) {
    AboutInfoScreen* page = openAbout();
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(waitUntil([&] { return !page->isLoading(); }));
    QTest::mouseClick(page->backButton(), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return screen->openedPage() == nullptr; }));
  }
  // Two openings must give two requests: the text of the first page is not kept for the second.
  EXPECT_EQ(auth.requests.size(), 2u);
}

TEST_F(AboutInfoTest, BuildInfoShowsThePackagesVersionAndBuild) {
  // Both values are set before the dialog opens and must come back in its text: 2.4.1 and 318 give
  // "Version 2.4.1 (Build 318)".
  platform.packageInfo->value.version = QStringLiteral("2.4.1");
  platform.packageInfo->value.buildNumber = QStringLiteral("318");
  ASSERT_TRUE(chooseFromMenuButton(menuButton(), QStringLiteral("Build Info")));
  auto* box = waitForDialog<QMessageBox>(QStringLiteral("buildInfoDialog"));
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->text().contains(QStringLiteral("Version 2.4.1 (Build 318)"))) << box->text().toStdString();
  EXPECT_EQ(box->informativeText(),
            QStringLiteral("Enterprise DSP, forensic pitch analysis, and polyphonic mixed pitch editor."));
  box->close();
}

}  // namespace
}  // namespace tonvik::test
