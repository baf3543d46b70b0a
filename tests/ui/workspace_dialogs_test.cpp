// The workspace's confirmations answered with real clicks: only the confirming
// button changes anything.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "core/async.h"
#include "main/tonvik_daw_state.h"
#include "support/coroutines.h"
#include "support/fake_platform.h"
#include "ui/workspace_dialogs.h"

using namespace tonvik;

namespace {

// Each test gets a fresh state holding one stem, and drives a confirmation flow through answer(),
// first cancelling and then confirming on that same state.
class WorkspaceDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives the tests one channel, one generated mark and one note entry, so hiding can be seen to
    // drop the first two and keep the third.
    state.addImportedStem("vocals");
    state.generatedStems.insert("vocals");
    state.allStemsNotes.insertOrAssign("vocals", Json::array({{{"actual_midi", 60.0}}}));
  }

  // Runs a flow, answers its question with the named button, and waits for the end.
  void answer(QCoro::Task<> flow, const char* dialogName, const char* button, QString* title = nullptr) {
    bool done = false;
    // The lambda captures nothing and takes its values as parameters, because parameters are kept
    // in the coroutine frame while the closure itself dies at the end of this statement.
    launchDetached([](QCoro::Task<> f, bool* d) -> QCoro::Task<> {
      co_await std::move(f);
      *d = true;
    }(std::move(flow), &done));
    // The box of an earlier question may linger, hidden, until its deletion.
    QPointer<QMessageBox> box;
    // A failed ASSERT returns from this helper only, not from the test that called it.
    ASSERT_TRUE(test::waitUntil([&] {
      // Searching by object name can find several boxes under the same parent, so visibility picks
      // out the one now asking.
      for (QMessageBox* b : parent.findChildren<QMessageBox*>(dialogName))
        if (b->isVisible()) box = b;
      return !box.isNull();
    }));
    // Title and text are copied before the click, since the box may be gone once the flow ends.
    if (title) *title = box->windowTitle();
    texts = box->text() + QStringLiteral("\n") + box->informativeText();
    QPushButton* b = box->findChild<QPushButton*>(button);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    QTest::mouseClick(b, Qt::LeftButton);
    // The flow resumes through the event loop, so the callers' checks must wait for its end.
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
  }

  test::OfflineWorkstationEnvironment env;
  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
  QWidget parent;
  TonvikDAWState state;
  // Declared after state because it connects to it; members are built in this order and destroyed
  // in reverse.
  QSignalSpy notices{&state, &TonvikDAWStateBase::noticeRequested};
  QString texts;
};

TEST_F(WorkspaceDialogs, HidingAsksFirstAndReportsTheHiddenTrack) {
  QString title;
  answer(hideChannelWithConfirmation(&parent, state, "vocals"), "hideChannelDialog", "cancelButton", &title);
  EXPECT_EQ(title, QStringLiteral("Hide \"VOCALS\"?"));
  EXPECT_TRUE(texts.contains(TonvikDAWState::hideChannelText()));
  EXPECT_EQ(state.channels.size(), 1u);
  EXPECT_EQ(notices.count(), 0);

  answer(hideChannelWithConfirmation(&parent, state, "vocals"), "hideChannelDialog", "confirmButton");
  EXPECT_TRUE(state.channels.empty());
  ASSERT_EQ(state.hiddenChannels.size(), 1u);
  EXPECT_FALSE(state.generatedStems.contains("vocals"));
  EXPECT_EQ(state.allStemsNotes.get("vocals")->size(), 1u) << "the notes are kept";
  // The spy counts across both answers, so exactly one notice means that the cancelled round sent
  // none.
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(notices.at(0).at(0).toString(), QStringLiteral("Hidden VOCALS. Moved to Trash Bin."));
}

TEST_F(WorkspaceDialogs, NewProjectClearsTheWorkspaceAndOnlyItsOwnCacheFiles) {
  const QDir docs(env.documents());
  const QStringList ours = {"tonvik_autosave.json", "cached_original_mix.dat", "t1_vocals_rendered.ogg",
                            "imported_bass.wav"};
  // Near misses: the first lacks "_rendered", the second "imported_", and the third has
  // "_rendered.ogg" but does not end with it.
  const QStringList others = {"t1_vocals.ogg", "song.wav", "notes_rendered.ogg.bak"};
  for (const QString& name : ours + others) {
    // Leaving the loop body closes the file, so it is on disk before the flow runs.
    QFile f(docs.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
  }

  QString title;
  answer(newProjectWithConfirmation(&parent, state), "newProjectDialog", "cancelButton", &title);
  EXPECT_EQ(title, QStringLiteral("Create New Project?"));
  EXPECT_TRUE(
      texts.contains(QStringLiteral("Any unsaved edits across your instrument tracks will be permanently lost.")));
  EXPECT_EQ(state.channels.size(), 1u);
  EXPECT_TRUE(docs.exists("tonvik_autosave.json"));

  answer(newProjectWithConfirmation(&parent, state), "newProjectDialog", "confirmButton");
  EXPECT_TRUE(state.channels.empty());
  // Unlike hiding a channel, which keeps its notes, a new project drops them too.
  EXPECT_TRUE(state.allStemsNotes.empty());
  for (const QString& name : ours) EXPECT_FALSE(docs.exists(name)) << name.toStdString();
  for (const QString& name : others) EXPECT_TRUE(docs.exists(name)) << name.toStdString();
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(notices.at(0).at(0).toString(), QStringLiteral("New empty project loaded. Workspace storage cleared."));
}

}  // namespace
