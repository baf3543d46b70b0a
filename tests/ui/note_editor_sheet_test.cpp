// The note inspector driven through its widgets: what it shows for a note, and
// that only "Save Changes" and "Revert Pitch" write, each undoable.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include "core/timings.h"
#include "main/tonvik_daw_state.h"
#include "support/fake_platform.h"
#include "ui/timeline/note_editor_sheet.h"
#include "ui/timeline/palette.h"

using namespace tonvik;
using namespace tonvik::timeline;

namespace {

// Every test gets its own window, context and state. open() stores a list holding one note under
// "vocals" and shows the inspector for index 0; the tests then work child widgets found by object
// name and read the result back through stored(), so what the sheet displays and what it has
// written are checked separately.
class InspectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Timings t;
    // A 1 ms rise lets the 5 ms wait in open() outlast the animation, so tests act on a sheet that
    // has settled.
    t.sheetRise = std::chrono::milliseconds(1);
    setTimings(t);
    window.resize(900, 700);
    window.show();
    // isVisible() is true only when the ancestors are shown too, so shown() depends on this window
    // being up before a sheet opens. A failed ASSERT here also keeps the test body from running.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Must match the key that open() and stored() use, since the sheet is given the state and an
    // index but no stem name.
    state.selectedStem = QStringLiteral("vocals");
  }
  // Puts the default timings back so the shortened rise does not leak into tests that run later.
  void TearDown() override { setTimings(Timings{}); }

  NoteInspector* open(Json note) {
    // Replaces the whole list, so a test that opens several notes in a loop starts each one
    // without edits from the one before.
    state.allStemsNotes.insertOrAssign(QStringLiteral("vocals"), Json::array({std::move(note)}));
    NoteInspector* sheet = NoteInspector::show(&window, state, 0);
    // ASSERT_NE needs a function returning void, so the helpers that return a value use EXPECT_NE
    // and still return the pointer.
    EXPECT_NE(sheet, nullptr);
    QTest::qWait(5);
    return sheet;
  }
  // Needs a "vocals" list with at least one note. The test that empties the list reads it through
  // get() instead.
  const Json& stored() const { return (*state.allStemsNotes.get(QStringLiteral("vocals")))[0]; }

  // findChild searches the whole subtree by type and object name, so the widget names used in
  // these tests are part of the sheet's contract: renaming one there breaks the lookup here.
  template <typename W>
  static W* part(NoteInspector* sheet, const char* name) {
    auto* w = sheet->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  static QString text(NoteInspector* sheet, const char* name) { return part<QLabel>(sheet, name)->text(); }
  static bool shown(NoteInspector* sheet, const char* name) { return part<QWidget>(sheet, name)->isVisible(); }
  static QColor color(NoteInspector* sheet, const char* name) {
    QLabel* label = part<QLabel>(sheet, name);
    // Style is applied lazily; polishing first makes the palette read below reflect the colour the
    // label is painted with.
    label->ensurePolished();
    return label->palette().color(label->foregroundRole());
  }
  // Looking up QAbstractButton covers both the push buttons and the tool buttons (mute, delete).
  // The click is a mouse event, so a disabled button would ignore it.
  static void press(NoteInspector* sheet, const char* name) {
    QTest::mouseClick(part<QAbstractButton>(sheet, name), Qt::LeftButton);
  }

  // Declaration order matters: scope is built from platform, so platform must come first and, as
  // members are destroyed in reverse, goes last. window and state live within the scope's
  // lifetime.
  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
  QWidget window;
  TonvikDAWState state;
};

// The pitch is actual_midi plus semitone_shift plus the contour's mean in cents, named after the
// nearest semitone. 61.12 shifted by -1 gives 60.12, so C4 and +12 cents. Contour {-20, 10} on
// 60.0 has mean -5, while the X-Ray drift averages absolute values: (20 + 10) / 2 = 15.
TEST_F(InspectorTest, HeaderShowsNameDeviationAndXrayDrift) {
  struct Case {
    Json note;
    bool xrayMode;
    const char* name;
    const char* deviation;
    QColor deviationColor;
    const char* xray;  // null: no X-Ray line
    QColor xrayColor;
  };
  // A default QColor is invalid, which the loop uses to skip the X-Ray colour check for status
  // texts.
  const QColor none;
  // The two contour cases pin the drift colour limit: 15.0 is still teal, 16.0 is red. An empty
  // contour hides the X-Ray line, whereas a null one counts as no contour and shows the status
  // text for the current mode.
  const std::vector<Case> cases = {
      {{{"actual_midi", 64.27}}, false, "E4", "+27.0¢", palette::kRedAccent, "X-Ray not enabled", none},
      {{{"actual_midi", 64.27}}, true, "E4", "+27.0¢", palette::kRedAccent, "X-Ray: processing...", none},
      {{{"actual_midi", 61.12}, {"semitone_shift", -1}},
       false,
       "C4",
       "+12.0¢",
       palette::kAmberAccent,
       "X-Ray not enabled",
       none},
      {{{"actual_midi", 60.0}, {"contour", {-20, 10}}},
       false,
       "C4",
       "-5.0¢",
       palette::kTealAccent,
       "X-Ray avg drift: 15.0¢",
       palette::kTealAccent},
      {{{"actual_midi", 60.0}, {"contour", {-20, 12}}},
       false,
       "C4",
       "-4.0¢",
       palette::kTealAccent,
       "X-Ray avg drift: 16.0¢",
       palette::kRedAccent},
      {{{"actual_midi", 57.4}, {"contour", Json::array()}}, false, "A3", "+40.0¢", palette::kRedAccent, nullptr, none},
      {{{"actual_midi", 57.4}, {"contour", nullptr}},
       true,
       "A3",
       "+40.0¢",
       palette::kRedAccent,
       "X-Ray: processing...",
       none},
  };
  for (const Case& c : cases) {
    // Set before opening and for each case, so the mode of one case does not carry over to the
    // next.
    state.isXrayMode = c.xrayMode;
    NoteInspector* sheet = open(c.note);
    EXPECT_EQ(text(sheet, "inspectorNoteName"), QString::fromUtf8(c.name)) << c.note.dump();
    EXPECT_EQ(text(sheet, "inspectorDeviation"), QString::fromUtf8(c.deviation)) << c.note.dump();
    EXPECT_EQ(color(sheet, "inspectorDeviation"), c.deviationColor) << c.note.dump();
    EXPECT_EQ(shown(sheet, "inspectorXray"), c.xray != nullptr) << c.note.dump();
    if (c.xray) EXPECT_EQ(text(sheet, "inspectorXray"), QString::fromUtf8(c.xray)) << c.note.dump();
    if (c.xray && c.xrayColor.isValid()) EXPECT_EQ(color(sheet, "inspectorXray"), c.xrayColor);
    sheet->dismiss();
    // Runs the event loop so the dismissed sheet can go before the next one opens on the same
    // window.
    QTest::qWait(1);
  }
}

// 0.9 and 0.1 give opposite hints and 0.5 gives none; an unanalysed note shows none even at 0.9.
// The exact limits between these values are not pinned here.
TEST_F(InspectorTest, ForensicHintsNeedAnAnalysedNoteAndAClearProbability) {
  struct Case {
    Json forensics;
    const char* hint;
  };
  for (const Case& c : {Case{{{"is_analyzed", true}, {"tuning_probability", 0.9}}, "Mechanical Tuning Detected"},
                        Case{{{"is_analyzed", true}, {"tuning_probability", 0.1}}, "Natural Human Wobble"},
                        Case{{{"is_analyzed", true}, {"tuning_probability", 0.5}}, nullptr},
                        Case{{{"is_analyzed", false}, {"tuning_probability", 0.9}}, nullptr}}) {
    NoteInspector* sheet = open({{"actual_midi", 60.0}, {"contour", {5, -5}}, {"forensics", c.forensics}});
    EXPECT_EQ(shown(sheet, "inspectorForensics"), c.hint != nullptr) << c.forensics.dump();
    if (c.hint) EXPECT_EQ(text(sheet, "inspectorForensics"), QString::fromUtf8(c.hint));
    sheet->dismiss();
    QTest::qWait(1);
  }
}

TEST_F(InspectorTest, SnapToScaleCancelsTheMeasuredDeviationInTheWorkingCopyOnly) {
  NoteInspector* sheet = open({{"actual_midi", 64.27}});
  press(sheet, "inspectorSnap");
  // 64.27 lies 27 cents above E4, so the correction is -27. It goes into the sheet's working copy,
  // and the label and slider must follow it.
  EXPECT_EQ(sheet->working().newCents, -27);
  EXPECT_EQ(text(sheet, "inspectorCentsLine"), QStringLiteral("Original: 0¢  |  New: -27¢"));
  EXPECT_EQ(text(sheet, "inspectorCentsValue"), QStringLiteral("-27¢"));
  EXPECT_EQ(part<QSlider>(sheet, "inspectorCentsSlider")->value(), -27);
  EXPECT_FALSE(stored().contains("cents_shift"));
  // Revert depends on the stored note, not the working copy, so a pending snap must not bring it
  // up.
  EXPECT_FALSE(shown(sheet, "inspectorRevert")) << "no pitch edit is stored yet";
  press(sheet, "inspectorCancel");
  QTest::qWait(1);
  EXPECT_FALSE(stored().contains("cents_shift"));
  EXPECT_TRUE(state.undoStack.empty());
}

TEST_F(InspectorTest, SlidersShowTheirValuesAndSaveWritesEverythingButTheSemitones) {
  NoteInspector* sheet = open({{"actual_midi", 60.0}, {"semitone_shift", 2}, {"cents_shift", 5}});
  EXPECT_EQ(text(sheet, "inspectorCentsLine"), QStringLiteral("Original: +5¢  |  New: +5¢"));
  // The sliders hold whole numbers: cents directly, the other three as percentages. Saving divides
  // those by 100, so 150 is stored as 1.5, 0 as 0.0 and 50 as 0.5.
  part<QSlider>(sheet, "inspectorCentsSlider")->setValue(-12);
  part<QSlider>(sheet, "inspectorVibratoSlider")->setValue(150);
  part<QSlider>(sheet, "inspectorDriftSlider")->setValue(0);
  part<QSlider>(sheet, "inspectorStretchSlider")->setValue(50);
  EXPECT_EQ(text(sheet, "inspectorCentsLine"), QStringLiteral("Original: +5¢  |  New: -12¢"));
  EXPECT_EQ(text(sheet, "inspectorVibratoValue"), QStringLiteral("150%"));
  EXPECT_EQ(text(sheet, "inspectorDriftValue"), QStringLiteral("Flattened"));
  EXPECT_EQ(text(sheet, "inspectorStretchValue"), QStringLiteral("50%"));
  auto* mute = part<QToolButton>(sheet, "inspectorMute");
  // The tooltip names what the next click will do, so it reads "Mute" while the note is audible.
  EXPECT_EQ(mute->toolTip(), QStringLiteral("Mute"));
  press(sheet, "inspectorMute");
  EXPECT_EQ(mute->toolTip(), QStringLiteral("Unmute"));
  auto* del = part<QToolButton>(sheet, "inspectorDelete");
  press(sheet, "inspectorDelete");
  EXPECT_EQ(del->toolTip(), QStringLiteral("Restore"));
  EXPECT_EQ(stored()["cents_shift"], 5) << "nothing is written before saving";

  // A text snapshot, so the comparison after undo also catches keys that saving added and undo
  // failed to remove.
  const std::string before = stored().dump();
  press(sheet, "inspectorSave");
  QTest::qWait(1);
  const Json& n = stored();
  EXPECT_EQ(n["cents_shift"], -12);
  // The sheet has no semitone slider in this test; saving must carry the stored 2 through
  // unchanged.
  EXPECT_EQ(n["semitone_shift"], 2);
  EXPECT_DOUBLE_EQ(n["vibrato_scale"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(n["drift_scale"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(n["time_ratio"].get<double>(), 0.5);
  EXPECT_EQ(n["isMuted"], true);
  EXPECT_EQ(n["isDeleted"], true);
  EXPECT_EQ(window.findChild<NoteInspector*>(), nullptr) << "the sheet closes";
  // Six fields changed but a save is a single undo step, so one undo() below restores the whole
  // note.
  ASSERT_EQ(state.undoStack.size(), 1u);
  state.undo();
  EXPECT_EQ(stored().dump(), before);
}

TEST_F(InspectorTest, RevertPitchShowsOnlyForAStoredEditAndUndoesIt) {
  struct Case {
    Json note;
    bool shows;
  };
  // Either shift being non-zero is enough to offer the revert; keys that are present but 0 do not
  // count as an edit.
  for (const Case& c : {Case{{{"semitone_shift", -1}, {"cents_shift", 0}}, true}, Case{{{"cents_shift", 30}}, true},
                        Case{{{"semitone_shift", 0}, {"cents_shift", 0}}, false}}) {
    NoteInspector* sheet = open(c.note);
    // Moves the working copy away from the stored value in every case, so the third one shows that
    // an unsaved 40 does not make the button appear.
    part<QSlider>(sheet, "inspectorCentsSlider")->setValue(40);
    EXPECT_EQ(shown(sheet, "inspectorRevert"), c.shows) << c.note.dump();
    sheet->dismiss();
    QTest::qWait(1);
  }

  NoteInspector* sheet = open({{"actual_midi", 60.0}, {"semitone_shift", -1}, {"cents_shift", 20}});
  part<QSlider>(sheet, "inspectorVibratoSlider")->setValue(0);  // discarded by the revert
  press(sheet, "inspectorRevert");
  QTest::qWait(1);
  EXPECT_EQ(stored()["semitone_shift"], 0);
  EXPECT_EQ(stored()["cents_shift"], 0);
  // Revert writes the two pitch shifts and drops the other pending edits, so the vibrato change
  // must leave no key behind.
  EXPECT_FALSE(stored().contains("vibrato_scale"));
  // One undo brings back both shifts, so the revert has to record them as a single step.
  state.undo();
  EXPECT_EQ(stored()["semitone_shift"], -1);
  EXPECT_EQ(stored()["cents_shift"], 20);
}

TEST_F(InspectorTest, DismissingWritesNothingAndAReplacedListIsNeverWritten) {
  NoteInspector* sheet = open({{"actual_midi", 60.0}});
  part<QSlider>(sheet, "inspectorCentsSlider")->setValue(33);
  QTest::keyClick(sheet, Qt::Key_Escape);
  QTest::qWait(1);
  EXPECT_FALSE(stored().contains("cents_shift"));

  sheet = open({{"actual_midi", 60.0}});
  // A click on the dimmed window around the sheet dismisses it too.
  QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::qWait(1);
  EXPECT_EQ(window.findChild<NoteInspector*>(), nullptr);

  sheet = open({{"actual_midi", 60.0}});
  part<QSlider>(sheet, "inspectorCentsSlider")->setValue(33);
  // The sheet still refers to index 0 of a list that no longer has it. Saving must neither put the
  // note back nor record an undo step.
  state.allStemsNotes.insertOrAssign(QStringLiteral("vocals"), Json::array());  // e.g. a new analysis arrived
  press(sheet, "inspectorSave");
  QTest::qWait(1);
  EXPECT_TRUE(state.allStemsNotes.get(QStringLiteral("vocals"))->empty());
  // Covers the whole test: the Escape and the outside click above must not have left an undo step
  // either.
  EXPECT_TRUE(state.undoStack.empty());
}

}  // namespace
