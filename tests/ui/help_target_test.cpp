// Inspection mode on the workstation: every documented control carries its
// topic, is outlined while the mode is on, opens its sheet on a right click
// or a long press, and otherwise acts as it always does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <set>

#include "main/tonvik_daw.h"
#include "main/tonvik_daw_state.h"
#include "support/coroutines.h"
#include "support/menus.h"
#include "support/screen_fixture.h"
#include "ui/help_target.h"
#include "ui/mixer/channel_strip.h"
#include "ui/mixer/mixer_panel.h"

namespace tonvik::test {
namespace {

// Fills the session with stems so the docked mixer has strips to inspect, then gives the tests
// helpers that switch the mode, read the open sheet and close it. The mode is changed through the
// real main menu and the clicks are synthetic mouse events, so state is reached by way of the
// widgets. A sheet counts as closed when no child of the screen carries its object name. Tests
// that open several sheets in turn close each one first, because the helpers look up a single
// sheet by that name.
class HelpTargetTest : public WorkstationScreenTest {
 protected:
  void SetUp() override {
    WorkstationScreenTest::SetUp();
    // Stems and the drum group, so the docked mixer shows every kind of strip.
    change([&] {
      state().targetStemsSelection = {"vocals", "bass", "drums", "kick", "snare"};
      for (const QString& s : state().targetStemsSelection) state().generatedStems.insert(s);
      state().isOriginalMixAvailable = true;
      state().selectedStem = "vocals";
    });
  }

  // Returns early when the mode is already right, because the entry is chosen by its text, which
  // names the direction of the switch. A failed ASSERT leaves only this helper; the calling test
  // runs on with the failure recorded.
  void setHelpMode(bool on) {
    if (state().isHelpMode == on) return;
    ASSERT_TRUE(chooseFromMenuButton(
        screen->control(QStringLiteral("Main Menu")),
        on ? QStringLiteral("Enable Inspection Mode (Help Overlay)") : QStringLiteral("Disable Inspection Mode")));
    QTest::qWait(1);
    ASSERT_EQ(state().isHelpMode, on);
  }

  QWidget* openSheet() const { return screen->findChild<QWidget*>(QStringLiteral("helpSheet")); }

  // The sheet's title and its three sections' texts, once it is open.
  QStringList shownSheet() {
    // An empty list means no sheet came within two seconds. Callers that read it with value(0)
    // then get an empty string instead of an index out of range.
    if (!waitUntil([&] { return openSheet() != nullptr; }, 2000)) return {};
    QWidget* sheet = openSheet();
    QStringList shown{sheet->findChild<QLabel*>(QStringLiteral("helpTitle"))->text()};
    for (const char* heading : {"WHAT IT SHOWS / DOES", "TAP ACTION", "RELATED UI & STATE"}) {
      QWidget* section = sheet->findChild<QWidget*>(QString::fromLatin1(heading));
      // A section that is absent gives "<missing>", which keeps it apart from a section that is
      // there with no text.
      shown << (section ? section->findChild<QLabel*>(QStringLiteral("text"))->text() : QStringLiteral("<missing>"));
    }
    return shown;
  }

  void closeSheet() {
    QWidget* sheet = openSheet();
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->findChild<QToolButton*>(QStringLiteral("helpClose")), Qt::LeftButton);
    // Waits until the lookup finds nothing, so that the next openSheet() cannot return the sheet
    // just closed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return openSheet() == nullptr; }, 2000));
  }

  QWidget* named(const QString& objectName) const { return screen->findChild<QWidget*>(objectName); }
};

TEST_F(HelpTargetTest, EveryTopicIsOnAControlOfTheScreen) {
  std::set<QString> carried;
  // A topic counts only at the widget its target names as its control. The set folds together a
  // topic carried by several widgets.
  for (QWidget* w : screen->findChildren<QWidget*>())
    if (auto* target = TonvikHelpTarget::of(w); target && target->control() == w) carried.insert(target->topic().title);
  for (const HelpTopic& topic : helpTopics()) EXPECT_TRUE(carried.count(topic.title)) << topic.title.toStdString();
  // Without the count an empty topic list would pass the loop above. Adding or removing a topic
  // means changing this number.
  EXPECT_EQ(helpTopics().size(), 21u);
}

TEST_F(HelpTargetTest, RightClickInInspectionModeOpensTheTopicOfTheControlUnderThePointer) {
  struct Case {
    const char* name;
    // A function rather than a pointer: the table is built before the mode is switched on, and
    // each widget is looked up only when its case runs.
    std::function<QWidget*()> control;
    QString title;
  };
  const Case cases[] = {
      {"logo", [&] { return named("tonVIK Logo & Brand Bar"); }, "tonVIK Logo & Brand Bar"},
      {"fit", [&] { return named("Fit Timeline to Screen"); }, "Fit Timeline to Screen"},
      {"play", [&]() -> QWidget* { return screen->control("Master Transport (Play / Pause)"); },
       "Master Transport (Play / Pause)"},
      {"a side bar button", [&]() -> QWidget* { return screen->control("Add Marker"); }, "Sidebar Marker & Loop Tools"},
      {"x-ray", [&]() -> QWidget* { return screen->control("Toggle X-Ray"); }, "X-Ray Micro-Contour Toggle"},
      {"a strip's mute", [&]() -> QWidget* { return screen->dockedMixer()->strip("vocals")->muteButton(); },
       "Mute & Solo Controls"},
      {"a strip's fader", [&]() -> QWidget* { return screen->dockedMixer()->strip("bass")->fader(); },
       "Volume & Pan Faders"},
      {"the drum bus", [&]() -> QWidget* { return screen->dockedMixer()->strip("drums"); }, "Drum Bus (VCA Master)"},
  };
  setHelpMode(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* control = c.control();
    ASSERT_NE(control, nullptr);
    ASSERT_TRUE(control->isVisible());
    QTest::mouseClick(control, Qt::RightButton, {}, QPoint(control->width() / 2, control->height() / 2));
    const HelpTopic topic = helpTopic(c.title);
    // The sheet shows the title in capitals, so "X-Ray Micro-Contour Toggle" is expected as "X-RAY
    // MICRO-CONTOUR TOGGLE". The other three texts must come in the order in which shownSheet()
    // reads the sections.
    EXPECT_EQ(shownSheet(), (QStringList{c.title.toUpper(), topic.description, topic.tapAction, topic.relatedState}));
    closeSheet();
  }
}

TEST_F(HelpTargetTest, TheBrandBarsSheetHasTwoEmptySections) {
  setHelpMode(true);
  QTest::mouseClick(named("tonVIK Logo & Brand Bar"), Qt::RightButton);
  EXPECT_EQ(shownSheet(),
            (QStringList{QStringLiteral("TONVIK LOGO & BRAND BAR"),
                         QStringLiteral("Displays app branding and build profile."), QString(), QString()}));
}

TEST_F(HelpTargetTest, InInspectionModeALeftClickOpensTheHelpAndTheControlDoesNothing) {
  QToolButton* addMarker = screen->control(QStringLiteral("Add Marker"));
  for (bool helpMode : {false, true}) {
    SCOPED_TRACE(helpMode ? "inspection mode" : "normal");
    setHelpMode(helpMode);
    // Each round has its own playhead position, so an unchanged count in the second round cannot
    // be put down to a marker already sitting at that spot.
    change([&] { state().playheadPosition = helpMode ? 7.0 : 3.0; });
    const std::size_t before = state().markers.size();
    QTest::mouseClick(addMarker, Qt::LeftButton);
    // Gives a late marker or sheet time to appear before the checks that expect none.
    QTest::qWait(30);
    EXPECT_EQ(state().markers.size(), helpMode ? before : before + 1);
    if (helpMode) {
      EXPECT_EQ(shownSheet().value(0), QStringLiteral("SIDEBAR MARKER & LOOP TOOLS"));
      closeSheet();
    } else {
      EXPECT_EQ(openSheet(), nullptr);
    }
  }
  // A toggle is not toggled either.
  QToolButton* cut = screen->control(QStringLiteral("Cut / Mute Region (Tap to delete cut)"));
  // The loop's last round left inspection mode on, which this click relies on.
  QTest::mouseClick(cut, Qt::LeftButton);
  QTest::qWait(30);
  EXPECT_FALSE(state().isCutMode);
  EXPECT_EQ(shownSheet().value(0), QStringLiteral("REGION CUT / MUTE TOOL"));
  closeSheet();
  // The main menu still opens on a click (it holds the switch that ends the mode); outside
  // inspection mode a right click opens no help and a click acts.
  setHelpMode(false);
  QTest::mouseClick(screen->control(QStringLiteral("Toggle X-Ray")), Qt::RightButton);
  QTest::qWait(30);
  EXPECT_EQ(openSheet(), nullptr);
  // The same button now does switch cut mode on, which shows that the mode, not a dead button,
  // held it back above.
  QTest::mouseClick(cut, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return state().isCutMode; }, 2000));
}

TEST_F(HelpTargetTest, EscClosesTheSheetOnTopFromWhereverTheKeyboardIs) {
  setHelpMode(true);
  // The menu that turned the mode on has gone; the window is the user's again.
  QApplication::setActiveWindow(screen.get());
  // QApplication::focusWidget() is null while no window of the application is active, so the focus
  // checks below depend on this.
  ASSERT_TRUE(QTest::qWaitForWindowActive(screen.get()));
  // Puts the keyboard on a side bar button first, so the sheet has to take it over when it opens.
  screen->control(QStringLiteral("Add Marker"))->setFocus();
  QTest::mouseClick(screen->control(QStringLiteral("Toggle X-Ray")), Qt::RightButton);
  ASSERT_FALSE(shownSheet().isEmpty());
  QWidget* focused = QApplication::focusWidget();
  ASSERT_NE(focused, nullptr);
  EXPECT_TRUE(openSheet()->isAncestorOf(focused) || focused == openSheet()) << "the sheet has the keyboard";
  // The key goes to whichever widget has the focus, as a real key press would, not straight to the
  // sheet.
  QTest::keyClick(focused, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return openSheet() == nullptr; }, 2000));
}

TEST_F(HelpTargetTest, ControlsAreOutlinedInAmberOnlyWhileTheModeIsOn) {
  QWidget* play = screen->control(QStringLiteral("Master Transport (Play / Pause)"));
  // How far red leads blue along the control's left edge: amber pulls it up.
  auto amberAtEdge = [play] {
    const QImage image = play->grab().toImage();
    // The lowest value red minus blue can take, so the first pixel read replaces it.
    int lead = -255;
    for (int x = 0; x < 3; ++x) {
      const QColor c = image.pixelColor(x, image.height() / 2);
      lead = std::max(lead, c.red() - c.blue());
    }
    return lead;
  };
  const QImage before = play->grab().toImage();
  const int plain = amberAtEdge();
  setHelpMode(true);
  QTest::qWait(5);
  EXPECT_TRUE(TonvikHelpTarget::of(play)->isOutlined());
  // Measured against the same button without its outline. If the plain edge is grey, with a lead
  // of 0, the outlined one must lead by more than 30.
  EXPECT_GT(amberAtEdge(), plain + 30);
  setHelpMode(false);
  QTest::qWait(5);
  EXPECT_FALSE(TonvikHelpTarget::of(play)->isOutlined());
  // Compares every pixel, so the button must look the same in both grabs, not just at its edge.
  EXPECT_EQ(play->grab().toImage(), before);
}

}  // namespace
}  // namespace tonvik::test
