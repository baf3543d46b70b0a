// The Qt dialogs of the upload and import flows: their texts, choices and
// defaults, answered by clicking their buttons offscreen.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <QTest>

#include "core/async.h"
#include "ui/upload_dialogs_qt.h"
#include "main/tonvik_daw_state_base.h"
#include "support/fake_platform.h"

using namespace tonvik;

namespace {

// Starts the dialog's task, waits until a dialog is visible, lets interact operate it, and then
// waits for the task's result. interact has to close the dialog, or the task does not finish. The
// result is nullopt when the task yields nothing, as after a cancel, and also when no dialog
// appeared.
template <typename T>
std::optional<T> answer(QCoro::Task<std::optional<T>> task, const std::function<void(QDialog*)>& interact) {
  bool done = false;
  std::optional<T> out;
  // The task and the two pointers come in as parameters because a coroutine keeps those in its own
  // frame, while captures would stay in the lambda object.
  auto wrap = [](QCoro::Task<std::optional<T>> t, std::optional<T>* o, bool* d) -> QCoro::Task<> {
    *o = co_await std::move(t);
    *d = true;
  };
  launchDetached(wrap(std::move(task), &out, &done));
  QDialog* dialog = nullptr;
  test::waitUntil([&] {
    // If several dialogs are visible the last one found is used, so a test should have one open at
    // a time.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) dialog = d;
    return dialog != nullptr;
  });
  if (!dialog) return std::nullopt;
  interact(dialog);
  test::waitUntil([&] { return done; });
  return out;
}

// Radio buttons, check boxes and push buttons all derive from QAbstractButton, so one search
// collects their texts too.
QStringList texts(QDialog* d) {
  QStringList out;
  for (auto* l : d->findChildren<QLabel*>()) out << l->text();
  for (auto* b : d->findChildren<QAbstractButton*>()) out << b->text();
  return out;
}

// Buttons are found by object name because their texts differ between dialogs: the accept button
// reads "Proceed" in one and "Import" in another. The named button has to exist, as the result of
// the search is used directly.
void click(QDialog* d, const char* name) { d->findChild<QPushButton*>(QString::fromLatin1(name))->click(); }

TEST(UploadDialogs, UploadTypeDefaultsToFullMixAndOffersEveryStemForASingleStem) {
  auto dialogs = makeQtUploadDialogs();
  const QStringList catalogue =
      TonvikDAWStateBase::popRockStems + TonvikDAWStateBase::orchestralStems + TonvikDAWStateBase::forensicStems;
  QStringList seen;
  // Accepting without touching anything shows the default choice, which has to be "mix".
  auto mix = answer(dialogs->showUploadTypeDialog(nullptr, catalogue), [&](QDialog* d) {
    seen = texts(d);
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Audio Upload Type"));
    click(d, "acceptButton");
  });
  ASSERT_TRUE(mix);
  EXPECT_EQ(mix->type, QStringLiteral("mix"));
  for (const char* t : {"Full Mix", "Contains multiple instruments.", "Single Stem", "Already isolated instrument.",
                        "Identify this stem:", "Cancel", "Proceed"})
    EXPECT_TRUE(seen.contains(QString::fromUtf8(t))) << t;

  auto stem = answer(dialogs->showUploadTypeDialog(nullptr, catalogue), [&](QDialog* d) {
    auto radios = d->findChildren<QRadioButton*>();
    radios[1]->setChecked(true);
    auto* combo = d->findChild<QComboBox*>();
    EXPECT_EQ(combo->currentText(), QStringLiteral("VOCALS"));
    EXPECT_EQ(combo->count(), catalogue.size());
    // The list shows the stem keys in capitals, but the answer has to be the original lower-case
    // key: choosing FORENSIC_ID gives "forensic_id".
    combo->setCurrentIndex(combo->findText(QStringLiteral("FORENSIC_ID")));
    click(d, "acceptButton");
  });
  ASSERT_TRUE(stem);
  EXPECT_EQ(stem->type, QStringLiteral("stem"));
  EXPECT_EQ(stem->stem, QStringLiteral("forensic_id"));

  EXPECT_FALSE(answer(dialogs->showUploadTypeDialog(nullptr, catalogue), [](QDialog* d) { click(d, "cancelButton"); }));
}

// The same check runs on both dialogs that ask with two radio buttons. It goes to the second
// choice by mouse and back to the first with the Up key, and after each step exactly one may be
// checked. It ends with a cancel, so both answers have to be empty.
TEST(UploadDialogs, EachQuestionsChoicesExcludeEachOtherUnderClicksAndArrowKeys) {
  auto dialogs = makeQtUploadDialogs();
  auto check = [](QDialog* d) {
    // Keyboard focus takes effect in an active window, so the dialog is activated and waited for
    // before the arrow key is tried.
    d->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(d));
    auto radios = d->findChildren<QRadioButton*>();
    ASSERT_EQ(radios.size(), 2);
    QTest::mouseClick(radios[1], Qt::LeftButton, {}, QPoint(8, radios[1]->height() / 2));  // on the indicator
    EXPECT_TRUE(radios[1]->isChecked());
    EXPECT_FALSE(radios[0]->isChecked()) << "one choice at a time";
    radios[1]->setFocus();
    QTest::keyClick(radios[1], Qt::Key_Up);
    EXPECT_TRUE(radios[0]->isChecked()) << "the arrow keys move between the choices";
    EXPECT_FALSE(radios[1]->isChecked());
    click(d, "cancelButton");
  };
  EXPECT_FALSE(answer(dialogs->showUploadTypeDialog(nullptr, {"vocals"}), check));
  EXPECT_FALSE(answer(dialogs->showAcousticProfileDialog(nullptr), check));
}

TEST(UploadDialogs, ProfileAndInstrumentQuestions) {
  auto dialogs = makeQtUploadDialogs();
  QStringList seen;
  auto profile = answer(dialogs->showAcousticProfileDialog(nullptr), [&](QDialog* d) {
    seen = texts(d);
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Select Acoustic Profile"));
    d->findChildren<QRadioButton*>()[1]->setChecked(true);
    click(d, "acceptButton");
  });
  // An empty optional is not equal to any string, so this comparison also fails if the dialog gave
  // no answer.
  EXPECT_EQ(profile, QStringLiteral("classical"));
  for (const char* t :
       {"Standard / Pop / Modern", "Optimized for Vocals, Drums, Guitars, Bass, Keys...", "Classical / Orchestral",
        "Optimized for Piano WITH Strings, Woodwinds, Brass", "Process Audio"})
    EXPECT_TRUE(seen.contains(QString::fromUtf8(t))) << t;

  auto present = answer(dialogs->showOptimizeMixDialog(nullptr), [&](QDialog* d) {
    seen = texts(d);
    auto boxes = d->findChildren<QCheckBox*>();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_TRUE(boxes[0]->isChecked());
    EXPECT_TRUE(boxes[1]->isChecked());
    // Both boxes start checked, so clearing the first and leaving the second shows which box feeds
    // which field: vocals becomes false and guitar stays true.
    boxes[0]->setChecked(false);
    click(d, "acceptButton");
  });
  ASSERT_TRUE(present);
  EXPECT_FALSE(present->vocals);
  EXPECT_TRUE(present->guitar);
  for (const char* t :
       {"Save GPU time by unchecking instruments you know are missing from this track.", "Contains Vocals",
        "Singing, speech, or choir.", "Contains Guitar", "Acoustic or electric guitars.", "CANCEL", "START PROCESSING"})
    EXPECT_TRUE(seen.contains(QString::fromUtf8(t))) << t;
}

// Accepts without choosing, so the first of the offered stems has to be preselected; it is shown
// as "VOCALS" and returned as "vocals".
TEST(UploadDialogs, IdentifyImportedTrack) {
  auto dialogs = makeQtUploadDialogs();
  auto picked = answer(dialogs->showIdentifyImportedTrackDialog(nullptr, {"vocals", "bass"}), [](QDialog* d) {
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Identify Imported Track"));
    EXPECT_EQ(d->findChild<QComboBox*>()->currentText(), QStringLiteral("VOCALS"));
    EXPECT_EQ(d->findChild<QPushButton*>(QStringLiteral("acceptButton"))->text(), QStringLiteral("Import"));
    click(d, "acceptButton");
  });
  EXPECT_EQ(picked, QStringLiteral("vocals"));
}

}  // namespace
