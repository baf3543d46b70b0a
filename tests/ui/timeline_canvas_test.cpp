// The timeline canvas: its arithmetic, and every gesture driven with real
// mouse and wheel events on the real widgets (offscreen).
#include <gtest/gtest.h>

#include <QApplication>
#include <QPaintEvent>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "core/timings.h"
#include "main/tonvik_daw_state.h"
#include "support/coroutines.h"
#include "support/fake_platform.h"
#include "ui/timeline/canvas_geometry.h"
#include "ui/timeline/palette.h"
#include "ui/timeline/timeline_canvas.h"

using namespace tonvik;
using namespace tonvik::timeline;

namespace {

Json note(double start, double end, double midi, Json extra = Json::object()) {
  Json n = {{"start_time", start}, {"end_time", end}, {"actual_midi", midi}};
  for (auto& [k, v] : extra.items()) n[k] = v;
  return n;
}

// ---- Arithmetic

TEST(CanvasGeometry, PitchRangeFollowsTheStemName) {
  struct Case {
    const char* stem;
    int minMidi, maxMidi;
  };
  for (const Case& c : {Case{"drums", 35, 59}, Case{"bass", 21, 72}, Case{"contrabass", 21, 72}, Case{"tuba", 21, 72},
                        Case{"violin", 55, 108}, Case{"flute", 55, 108}, Case{"piano", 21, 108},
                        Case{"original", 21, 108}, Case{"vocals", 36, 84}, Case{"vocals2", 36, 84}, Case{"", 36, 84}}) {
    const PitchRange r = canvasPitchRange(QString::fromLatin1(c.stem));
    EXPECT_EQ(r.minMidi, c.minMidi) << c.stem;
    EXPECT_EQ(r.maxMidi, c.maxMidi) << c.stem;
  }
}

TEST(CanvasGeometry, ContentSizeReplacesValuesThatAreNotPositive) {
  struct Case {
    double window, duration, zoomX, zoomY, width, height;
  };
  const PitchRange vocals{36, 84};
  for (const Case& c :
       {Case{800, 60, 50, 10, 3000, 490}, Case{800, 0, 50, 10, 1500, 490}, Case{800, -5, 0, -1, 1500, 392},
        Case{4000, 10, 50, 8, 4000, 392}, Case{800, std::nan(""), 50, 8, 1500, 392}}) {
    const QSizeF s = canvasContentSize(c.window, c.duration, c.zoomX, c.zoomY, vocals);
    EXPECT_DOUBLE_EQ(s.width(), c.width) << c.duration << " " << c.zoomX;
    EXPECT_DOUBLE_EQ(s.height(), c.height) << c.zoomY;
  }
}

TEST(CanvasGeometry, HitTestTakesTheFirstHittableNoteWithinTheSlack) {
  // zoom 50 px/s and 10 px a row, top row 84: the row top of 60 is at 240.
  Json notes = Json::array({
      note(1.0, 2.0, 60, {{"isDeleted", true}}),                         // 0: deleted
      note(1.0, 2.0, 60, {{"type", "xray_line"}}),                       // 1: contour line
      note(1.0, 2.0, 0.4),                                               // 2: pitch rounds to 0
      note(1.0, 2.0, 60),                                                // 3: first hittable
      note(1.5, 3.0, 60),                                                // 4: overlaps 3
      note(4.0, 5.0, 60, {{"time_ratio", 2.0}}),                         // 5: drawn until 6 s
      note(8.0, 9.0, 60, {{"semitone_shift", 2}, {"cents_shift", 50}}),  // 6: drawn at 62.5
  });
  const DisplayNotesPtr display = buildDisplayNotes(notes);
  struct Case {
    double x, y;
    std::optional<int> hit;
  };
  for (const Case& c : {
           Case{75, 240, 3},  // inside both 3 and 4's times: the earlier
           Case{90, 240, 3},
           Case{120, 240, 4},          // only 4 sounds at 2.4 s
           Case{75, 240 - 5 - 24, 3},  // the top edge of the slack is included
           Case{75, 240 - 5 - 24.01, std::nullopt},
           Case{75, 240 + 5 + 23.99, 3},
           Case{75, 240 + 5 + 24, std::nullopt},  // the bottom edge is not
           Case{49.99, 240, std::nullopt},
           Case{50, 240, 3},
           Case{290, 240, 5},  // stretched: 5.8 s is still the note
           Case{300, 240, std::nullopt},
           Case{425, (84 - 62.5) * 10, 6},  // shifts move the target
           Case{425, 240 + 40, std::nullopt},
       }) {
    EXPECT_EQ(hitTestNote(*display, {c.x, c.y}, 50, 10, 84), c.hit) << c.x << "," << c.y;
  }
}

TEST(CanvasGeometry, ScrubTimeRunsFromTheLeftEdgeToTheEndOfTheContent) {
  // 60 s at 50 px/s in an 800-px view: 3000 px of content, 2200 of scrolling.
  const double v = 800, m = 2200, zx = 50, duration = 60;
  struct Case {
    double offset, timeSec;
  };
  for (const Case& c : {Case{0, 0}, Case{-50, 0}, Case{100, 4}, Case{200, 8}, Case{1000, 24}, Case{1600, 36},
                        Case{2200, 60}, Case{5000, 60}}) {
    EXPECT_NEAR(scrubTimeSec(c.offset, v, m, zx, duration), c.timeSec, 1e-9) << c.offset;
  }
}

TEST(CanvasGeometry, AudioLevelMapsTheLast48DecibelsOntoTheMeter) {
  const std::vector<double> envelope = {1.0, 0.5, 0.001, 0.0039, 0.004, 2.0};
  struct Case {
    double t, level;
  };
  for (const Case& c :
       {Case{0.0, 1.0}, Case{0.15, (20 * std::log10(0.5) + 48) / 48}, Case{0.2, 0.0}, Case{0.3, 0.0},
        Case{0.45, (20 * std::log10(0.004) + 48) / 48}, Case{0.5, 1.0}, Case{0.6, 0.0}, Case{-0.1, 0.0}}) {
    EXPECT_NEAR(calculateAudioLevel(envelope, c.t), c.level, 1e-9) << c.t;
  }
  EXPECT_EQ(calculateAudioLevel({}, 0.0), 0.0);
}

TEST(CanvasGeometry, SynthLevelIsTheFirstAudibleSoundingNotesAmplitude) {
  const Json notes =
      Json::array({note(0, 1, 60, {{"isMuted", true}, {"amplitude", 0.9}}),
                   note(0, 1, 60, {{"isDeleted", true}, {"amplitude", 0.7}}), note(0.5, 1, 60, {{"amplitude", 0.3}}),
                   note(0, 2, 62), note(3, 4, 60, {{"time_ratio", 1.5}, {"amplitude", 0.4}})});
  EXPECT_DOUBLE_EQ(calculateSynthLevel(notes, 0.25), 0.8);  // the default amplitude
  EXPECT_DOUBLE_EQ(calculateSynthLevel(notes, 0.75), 0.3);
  EXPECT_DOUBLE_EQ(calculateSynthLevel(notes, 4.4), 0.4);
  EXPECT_DOUBLE_EQ(calculateSynthLevel(notes, 4.6), 0.0);
}

TEST(CanvasGeometry, VerticalFollowCentresTheMedianSoundingPitch) {
  const Json notes =
      Json::array({note(0, 2, 60), note(0, 2, 64), note(0, 2, 67), note(0, 2, 72, {{"isDeleted", true}})});
  const DisplayNotesPtr display = buildDisplayNotes(notes);
  // Median of 60, 64, 67 is 64: its row centre (84 − 64) × 10 + 5 = 205 at mid-view.
  EXPECT_DOUBLE_EQ(*verticalFollowTargetPx(*display, 1.0, 10, 84, 200, 1000), 105.0);
  EXPECT_DOUBLE_EQ(*verticalFollowTargetPx(*display, 1.0, 10, 84, 200, 50), 50.0);
  EXPECT_FALSE(verticalFollowTargetPx(*display, 3.0, 10, 84, 200, 1000).has_value());
}

// ---- The widget

// What the toolkit asks a widget to repaint.
struct PaintRegions : QObject {
  std::vector<QRegion> seen;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) seen.push_back(static_cast<QPaintEvent*>(e)->region());
    return false;
  }
};

class CanvasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Timings t;
    t.scrollEndSettle = std::chrono::milliseconds(20);
    setTimings(t);
    state = std::make_unique<TonvikDAWState>();
    state->selectedStem = QStringLiteral("vocals");
    state->songDuration = 60.0;
    state->zoomX = 50.0;
    state->zoomY = 10.0;
    state->allStemsNotes.insertOrAssign(
        QStringLiteral("vocals"),
        Json::array({note(1.0, 2.0, 60), note(1.5, 3.0, 60), note(4.0, 5.0, 62, {{"cents_shift", 50}}),
                     note(6.0, 7.0, 64, {{"cents_shift", -80}})}));
    canvas = std::make_unique<TimelineCanvasWidget>(*state);
    canvas->ticker().stop();  // frames are stepped by the tests
    canvas->openInspector = [this](int index) { opened.push_back(index); };
    canvas->resize(800, 400);
    canvas->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(canvas.get()));
  }
  void TearDown() override {
    canvas.reset();
    state->dispose();
    state.reset();
    setTimings(Timings{});
  }

  const Json& notes() const { return *state->allStemsNotes.get(QStringLiteral("vocals")); }
  Json& editNotes() { return *state->allStemsNotes.edit(QStringLiteral("vocals")); }
  // The roll point showing a content point.
  QPoint at(double contentX, double contentY) const {
    const QPointF p = QPointF(contentX, contentY) - canvas->scrollOffset();
    return p.toPoint();
  }
  // The middle of a note's row at a time.
  QPoint onNote(double timeSec, double pitch) const { return at(timeSec * 50.0, (84.0 - pitch) * 10.0 + 5.0); }
  void settle() { QTest::qWait(1); }
  // Pixels of `w` on the screen (built from the toolkit's partial repaints)
  // that differ from a full paint of it; -1 when there is no screen picture.
  int differingFromAFullPaint(QWidget* w) const {
    const QImage screen = canvas->screen()->grabWindow(canvas->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage shown = screen.copy(QRect(w->mapTo(canvas.get(), QPoint(0, 0)), w->size()));
    const QImage full = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (screen.isNull() || shown.size() != full.size()) return -1;
    int differing = 0;
    for (int y = 0; y < full.height(); ++y) {
      for (int x = 0; x < full.width(); ++x) differing += shown.pixel(x, y) != full.pixel(x, y) ? 1 : 0;
    }
    return differing;
  }

  void drag(QPoint from, std::vector<QPoint> path) {
    QWidget* roll = canvas->roll();
    QTest::mousePress(roll, Qt::LeftButton, {}, from);
    for (const QPoint& p : path) QTest::mouseMove(roll, p);
    QTest::mouseRelease(roll, Qt::LeftButton, {}, path.back());
    settle();
  }
  void click(QPoint p) {
    QTest::mouseClick(canvas->roll(), Qt::LeftButton, {}, p);
    settle();
  }

  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
  std::unique_ptr<TonvikDAWState> state;
  std::unique_ptr<TimelineCanvasWidget> canvas;
  std::vector<int> opened;
};

TEST_F(CanvasTest, ClickOpensTheEarlierOfOverlappingNotesOnlyInNormalMode) {
  click(onNote(1.7, 60));
  EXPECT_EQ(opened, std::vector<int>{0});
  click(onNote(2.5, 60));
  EXPECT_EQ(opened, (std::vector<int>{0, 1}));
  click(at(1.7 * 50, 20));  // far above the row
  EXPECT_EQ(opened.size(), 2u);

  for (DragMode mode : {DragMode::semitone, DragMode::microTuning}) {
    state->dragMode = mode;
    canvas->rebuild();
    click(onNote(1.7, 60));
  }
  EXPECT_EQ(opened.size(), 2u) << "a tap in a drag mode never opens the inspector";
  EXPECT_TRUE(state->undoStack.empty());
}

TEST_F(CanvasTest, SemitoneDragRoundsRowsAndTakesOneUndoSnapshot) {
  state->dragMode = DragMode::semitone;
  canvas->rebuild();
  const QPoint start = onNote(4.5, 62.5);
  // Up 2.6 rows, passing through 1 and 2 rows on the way.
  drag(start, {start + QPoint(0, -10), start + QPoint(0, -20), start + QPoint(0, -26)});
  const Json& n = notes()[2];
  EXPECT_EQ(n["semitone_shift"], 3);
  EXPECT_EQ(n["cents_shift"], 50) << "a semitone drag keeps the cents";
  EXPECT_DOUBLE_EQ(n["start_time"].get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(n["actual_midi"].get<double>(), 62.0);
  EXPECT_EQ(state->undoStack.size(), 1u);
  EXPECT_FALSE(canvas->activeNoteIndex().has_value());
  EXPECT_FALSE(state->isUserScrolling);
  EXPECT_TRUE(state->dirtyStems.contains(QStringLiteral("vocals")));

  // A drag that starts on no note changes nothing and takes no snapshot.
  drag(at(30 * 50, 20), {at(30 * 50, 60)});
  EXPECT_EQ(state->undoStack.size(), 1u);

  state->undo();
  EXPECT_FALSE(notes()[2].contains("semitone_shift"));
}

TEST_F(CanvasTest, MicroTuningDragMovesAHundredCentsARowWithinLimits) {
  state->dragMode = DragMode::microTuning;
  canvas->rebuild();
  struct Case {
    int index;
    double timeSec, pitch;
    int dyPx;
    int cents;
  };
  for (const Case& c : {Case{2, 4.5, 62.5, 10, -50}, Case{3, 6.5, 63.2, 10, -100}, Case{3, 6.5, 63.0, -3, -70}}) {
    const QPoint start = onNote(c.timeSec, c.pitch);
    drag(start, {start + QPoint(0, c.dyPx / 2), start + QPoint(0, c.dyPx)});
    EXPECT_EQ(notes()[c.index]["cents_shift"], c.cents) << c.index << " " << c.dyPx;
    EXPECT_FALSE(notes()[c.index].contains("semitone_shift")) << "a micro-tuning drag keeps the semitones";
  }
}

TEST_F(CanvasTest, CutDragAddsRegionsAndATapDeletesEveryRegionUnderIt) {
  state->isCutMode = true;
  canvas->rebuild();
  const int y = 100;
  drag(at(500, y), {at(510, y), at(502, y)});  // 0.04 s: dropped
  EXPECT_EQ(state->cutRegions.get(QStringLiteral("vocals")), nullptr);

  drag(at(500, y), {at(550, y), at(600, y)});     // 10..12 s, left to right
  drag(at(650, y), {at(600, y), at(575, y)});     // 11.5..13 s, right to left
  drag(at(1000, y), {at(1025, y), at(1050, y)});  // 20..21 s
  const auto* regions = state->cutRegions.get(QStringLiteral("vocals"));
  ASSERT_NE(regions, nullptr);
  ASSERT_EQ(regions->size(), 3u);
  EXPECT_EQ((*regions)[0], (CutRegion{10.0, 12.0}));
  EXPECT_EQ((*regions)[1], (CutRegion{11.5, 13.0}));
  EXPECT_FALSE(canvas->cutDragStartX().has_value());

  click(at(11.75 * 50, y));  // inside both overlapping regions
  ASSERT_EQ(state->cutRegions.get(QStringLiteral("vocals"))->size(), 1u);
  EXPECT_EQ(state->cutRegions.get(QStringLiteral("vocals"))->front(), (CutRegion{20.0, 21.0}));
  EXPECT_TRUE(opened.empty());
}

TEST_F(CanvasTest, EscapeCancelsACutSelectionAndANoteDrag) {
  state->isCutMode = true;
  canvas->rebuild();
  QWidget* roll = canvas->roll();
  QTest::mousePress(roll, Qt::LeftButton, {}, at(500, 100));
  QTest::mouseMove(roll, at(600, 100));
  EXPECT_TRUE(canvas->cutDragStartX().has_value());
  QTest::keyClick(roll, Qt::Key_Escape);
  QTest::mouseRelease(roll, Qt::LeftButton, {}, at(600, 100));
  EXPECT_EQ(state->cutRegions.get(QStringLiteral("vocals")), nullptr);
  EXPECT_FALSE(canvas->cutDragStartX().has_value());
  EXPECT_FALSE(state->isUserScrolling);
}

TEST_F(CanvasTest, ScrollingIsLockedWhileAToolOwnsTheDrag) {
  auto wheel = [&](QPoint delta) {
    QWheelEvent e(QPointF(100, 100), canvas->roll()->mapToGlobal(QPointF(100, 100)), QPoint(), delta, Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas->roll(), &e);
  };
  wheel(QPoint(-120, -120));
  const QPointF moved = canvas->scrollOffset();
  EXPECT_GT(moved.x(), 0);
  EXPECT_GT(moved.y(), 0);

  for (auto setup : std::vector<std::function<void()>>{[&] { state->dragMode = DragMode::semitone; },
                                                       [&] { state->isCutMode = true; }}) {
    state->dragMode = DragMode::off;
    state->isCutMode = false;
    setup();
    canvas->rebuild();
    wheel(QPoint(-120, -120));
    EXPECT_EQ(canvas->scrollOffset(), moved);
    EXPECT_FALSE(canvas->horizontalBar()->isEnabled());
    EXPECT_FALSE(canvas->verticalBar()->isEnabled());
  }
}

TEST_F(CanvasTest, DraggingTheViewScrubsThePlayheadOnlyWithScrubbingOn) {
  // A hand drag to the left of 500 px moves the view right by as much.
  for (bool scrub : {false, true}) {
    state->timelineScroll->jumpTo(0);
    state->playheadPosition = 0.0;
    canvas->playheadNotifier().setValue(0.0);
    state->isScrubEnabled = scrub;
    drag(at(600, 300), {at(500, 300), at(100, 300)});
    EXPECT_NEAR(canvas->scrollOffset().x(), 500, 1.0);
    const double expected =
        scrub ? scrubTimeSec(500, canvas->roll()->width(), state->timelineScroll->maxOffsetPx(), 50, 60) : 0.0;
    EXPECT_NEAR(state->playheadPosition, expected, 0.03) << scrub;
    EXPECT_NEAR(canvas->playheadNotifier().value(), expected, 0.03) << scrub;
    EXPECT_TRUE(opened.empty()) << "a drag is no tap";
    // The end-of-scroll settle hands the playhead back to the synchroniser.
    EXPECT_TRUE(state->isUserScrolling);
    EXPECT_TRUE(test::waitUntil([&] { return !state->isUserScrolling; }, 1000));
  }
}

TEST_F(CanvasTest, OnlyTheNewestScrollEndClearsTheUserScroll) {
  canvas->userScrollStart();
  canvas->scrollUpdate(true, 10);
  canvas->scrollEnd();
  // A new drag within the settle time: the earlier end must not count.
  canvas->userScrollStart();
  QTest::qWait(60);
  EXPECT_TRUE(state->isUserScrolling);
  canvas->scrollEnd();
  EXPECT_TRUE(test::waitUntil([&] { return !state->isUserScrolling; }, 1000));

  // In a drag mode scroll notifications are ignored altogether.
  state->dragMode = DragMode::semitone;
  const int generation = canvas->scrollGeneration();
  canvas->userScrollStart();
  canvas->scrollUpdate(true, 10);
  EXPECT_EQ(canvas->scrollGeneration(), generation);
  EXPECT_FALSE(state->isUserScrolling);
}

TEST_F(CanvasTest, APlayheadMoveReusesTheCachedRollAndAnEditRendersItAgain) {
  canvas->roll()->repaint();
  const int renders = canvas->roll()->cacheRenders();
  ASSERT_GT(renders, 0);
  for (double t : {0.5, 1.0, 1.5, 2.0, 2.5}) {
    canvas->playheadNotifier().setValue(t);
    canvas->roll()->repaint();
  }
  EXPECT_EQ(canvas->roll()->playheadX(), 125);
  EXPECT_EQ(canvas->roll()->cacheRenders(), renders);

  // Scrolling within the cached margin reuses it too; an edit does not.
  state->timelineScroll->jumpTo(100);
  canvas->roll()->repaint();
  EXPECT_EQ(canvas->roll()->cacheRenders(), renders);
  state->update([&] { editNotes()[0]["semitone_shift"] = 1; });
  settle();
  canvas->roll()->repaint();
  EXPECT_EQ(canvas->roll()->cacheRenders(), renders + 1);
}

TEST_F(CanvasTest, TheDisplayListIsKeptUntilARecordChangesAndThenFollowsEveryKindOfChange) {
  state->update([&] {
    state->allStemsContinuousXray.insertOrAssign(QStringLiteral("vocals"), Json::array({Json::array({1.0, 60.0})}));
  });
  settle();
  canvas->roll()->repaint();
  const DisplayNotesPtr first = canvas->displayNotes();
  const int renders = canvas->roll()->cacheRenders();

  // A change elsewhere in the state: the same list, and the roll's picture kept.
  state->update([&] { state->isLoopEnabled = true; });
  settle();
  canvas->roll()->repaint();
  EXPECT_EQ(canvas->displayNotes(), first);
  EXPECT_EQ(canvas->roll()->cacheRenders(), renders);

  // One record edited in place: a new list with that note changed.
  state->update([&] { (*state->editRawNote(2))["semitone_shift"] = 1; });
  settle();
  ASSERT_NE(canvas->displayNotes(), first);
  EXPECT_EQ(canvas->displayNotes()->notes[2].semitoneShift, 1.0);
  EXPECT_EQ(canvas->displayNotes()->notes[2].displayMidi, 64);  // 62 + 1 + 50 cents, rounded away
  EXPECT_EQ(canvas->displayNotes()->notes[3].displayMidi, 63);
  canvas->roll()->repaint();
  EXPECT_EQ(canvas->roll()->cacheRenders(), renders + 1);

  // Undone and redone: the list shows each version.
  state->registerUndoSnapshot();
  state->update([&] { (*state->editRawNote(3))["cents_shift"] = 20; });
  settle();
  EXPECT_EQ(canvas->displayNotes()->notes[3].displayMidi, 64);  // 64 − 80 + 20 cents
  state->undo();
  settle();
  EXPECT_EQ(canvas->displayNotes()->notes[3].displayMidi, 63);
  EXPECT_EQ(canvas->displayNotes()->notes[2].semitoneShift, 1.0) << "the edit before the snapshot stays";
  state->redo();
  settle();
  EXPECT_EQ(canvas->displayNotes()->notes[3].displayMidi, 64);

  // The list replaced (a render's new notes), and edited as a whole.
  state->update(
      [&] { state->allStemsNotes.insertOrAssign(QStringLiteral("vocals"), Json::array({note(9.0, 9.5, 70)})); });
  settle();
  ASSERT_EQ(canvas->displayNotes()->notes.size(), 1u);
  EXPECT_EQ(canvas->displayNotes()->notes[0].displayMidi, 70);
  state->update([&] { editNotes()[0]["actual_midi"] = 71; });
  settle();
  EXPECT_EQ(canvas->displayNotes()->notes[0].displayMidi, 71);

  // Another stem selected, and back again after its list changed meanwhile.
  state->allStemsNotes.insertOrAssign(QStringLiteral("bass"), Json::array({note(1.0, 2.0, 40), note(3.0, 4.0, 41)}));
  state->update([&] { state->selectedStem = QStringLiteral("bass"); });
  settle();
  EXPECT_EQ(canvas->displayNotes()->notes.size(), 2u);
  state->update([&] {
    state->selectedStem = QStringLiteral("vocals");
    (*state->allStemsNotes.editElement(QStringLiteral("bass"), 0))["actual_midi"] = 45;
  });
  settle();
  EXPECT_EQ(canvas->displayNotes()->notes[0].displayMidi, 71);
  state->update([&] { state->selectedStem = QStringLiteral("bass"); });
  settle();
  EXPECT_EQ(canvas->displayNotes()->notes[0].displayMidi, 45);

  // A stem with no notes yet, and back: the list it had is read again.
  state->update([&] { state->selectedStem = QStringLiteral("piano"); });
  settle();
  EXPECT_TRUE(canvas->displayNotes()->notes.empty());
  state->update([&] { state->selectedStem = QStringLiteral("bass"); });
  settle();
  ASSERT_EQ(canvas->displayNotes()->notes.size(), 2u);
  EXPECT_EQ(canvas->displayNotes()->notes[0].displayMidi, 45);
}

TEST_F(CanvasTest, TheXrayLineIsConvertedAgainOnlyWhenItChanges) {
  state->update([&] {
    state->allStemsContinuousXray.insertOrAssign(QStringLiteral("vocals"), Json::array({Json::array({1.0, 60.0})}));
    state->isXrayMode = true;
  });
  settle();
  canvas->roll()->repaint();
  const int renders = canvas->roll()->cacheRenders();
  state->update([&] { state->isLoopEnabled = true; });
  settle();
  canvas->roll()->repaint();
  EXPECT_EQ(canvas->roll()->cacheRenders(), renders) << "the same line draws the same picture";

  // A line across an empty row, its points closer than a breath.
  const QPoint onLine = at(8.5 * 50.0, (84.0 - 70.0) * 10.0 + 5.0);
  const QColor empty = canvas->roll()->grab().toImage().pixelColor(onLine);
  state->update([&] {
    Json& line = state->editContinuousXray();
    line = Json::array();
    for (double t = 8.0; t <= 9.0; t += 0.02) line.push_back(Json::array({t, 70.0}));
  });
  settle();
  canvas->roll()->repaint();
  EXPECT_EQ(canvas->roll()->cacheRenders(), renders + 1);
  EXPECT_NE(canvas->roll()->grab().toImage().pixelColor(onLine), empty);
}

TEST_F(CanvasTest, PlayheadStepsRepaintOnlyTheirStripsAndTheScreenShowsWhatAFullPaintWould) {
  state->timelineScroll->jumpTo(37);
  settle();
  const int renders = canvas->roll()->cacheRenders();
  QWidget* roll = canvas->roll();
  PaintRegions regions;
  roll->installEventFilter(&regions);
  for (double t : {0.9, 0.93, 1.4, 1.41, 2.2, 3.05}) {
    canvas->playheadNotifier().setValue(t);
    settle();  // each step goes to the screen through the toolkit's own partial repaint
  }
  roll->removeEventFilter(&regions);
  EXPECT_EQ(canvas->roll()->cacheRenders(), renders);
  ASSERT_FALSE(regions.seen.empty());
  for (const QRegion& region : regions.seen) {
    for (const QRect& r : region) EXPECT_LE(r.width(), 8) << "strips, not the roll";
  }
  EXPECT_EQ(differingFromAFullPaint(roll), 0);
  // The bar is where the playhead is: 3.05 s × 50 px/s, less the scroll.
  const QColor bar = roll->grab().toImage().pixelColor(152 - 37, roll->height() / 2);
  EXPECT_GT(bar.red(), 200);
  EXPECT_LT(bar.green(), 120);
}

TEST_F(CanvasTest, PlayheadStepsRepaintOnlyTheKeysWhoseLightChangesAndTheScreenShowsWhatAFullPaintWould) {
  QWidget* keys = canvas->keyColumn();
  // Rows of 5 px (the lowest that carry names) and 10 px, unscrolled and scrolled.
  for (const auto& [zoomY, scroll] : {std::pair{10.0, 0.0}, std::pair{5.0, 0.0}, std::pair{10.0, 33.0}}) {
    state->update([&] { state->zoomY = zoomY; });
    settle();
    state->pitchScroll->jumpTo(scroll);
    canvas->playheadNotifier().setValue(0.2);
    settle();
    PaintRegions regions;
    // Lit: 60, 60 again, none, D#4 (63, a black key) off, then moderate, none.
    for (double t : {1.2, 2.5, 3.5, 4.5, 6.5, 8.0}) {
      keys->installEventFilter(&regions);
      canvas->playheadNotifier().setValue(t);
      settle();
      keys->removeEventFilter(&regions);  // the full paint below is one too
      EXPECT_EQ(differingFromAFullPaint(keys), 0)
          << "rows " << zoomY << ", scrolled " << scroll << ", at " << t << " s";
    }
    ASSERT_EQ(regions.seen.size(), 5u) << "a repaint at each change of light, none without";
    for (const QRegion& region : regions.seen) {
      int area = 0;
      for (const QRect& r : region) area += r.width() * r.height();
      EXPECT_LE(area, keys->width() * static_cast<int>(3 * zoomY)) << "a key's row or two, not the column";
    }
  }
}

TEST_F(CanvasTest, TheRollIsPaintedEverywhereAndAMovedNoteLeavesNothingBehind) {
  // Rows of 10 px: the cached window lies inside the rows and the grid alone
  // covers it. Rows of 5 px end above the roll's bottom: below them the roll
  // shows its background.
  for (double zoomY : {10.0, 5.0}) {
    state->update([&] { state->zoomY = zoomY; });
    settle();
    canvas->roll()->repaint();
    const QImage roll = canvas->roll()->grab().toImage();
    const int rowsEnd = static_cast<int>(canvas->contentSize().height() - canvas->scrollOffset().y());
    int unpainted = 0, notBackground = 0;
    for (int y = 0; y < roll.height(); ++y) {
      for (int x = 0; x < roll.width(); ++x) {
        unpainted += qAlpha(roll.pixel(x, y)) != 255 ? 1 : 0;
        const bool playheadBar = std::abs(x - (canvas->roll()->playheadX() - canvas->scrollOffset().x())) <= 2;
        if (y >= rowsEnd && !playheadBar) notBackground += roll.pixel(x, y) != palette::kRollBackground.rgb() ? 1 : 0;
      }
    }
    EXPECT_EQ(unpainted, 0) << zoomY;
    EXPECT_EQ(notBackground, 0) << zoomY;
    if (zoomY == 5.0) {
      EXPECT_LT(rowsEnd, roll.height() - 10);
    }
  }
  state->update([&] { state->zoomY = 10.0; });

  state->update([&] { editNotes().push_back(note(10.0, 11.0, 70)); });
  settle();
  canvas->roll()->repaint();
  const QPoint body = onNote(10.5, 70.0), emptyRow = onNote(12.5, 70.0);
  QImage roll = canvas->roll()->grab().toImage();
  ASSERT_NE(roll.pixel(body), roll.pixel(emptyRow)) << "the note is drawn";
  const int renders = canvas->roll()->cacheRenders();
  state->update([&] { editNotes().back()["semitone_shift"] = 2; });
  settle();
  canvas->roll()->repaint();
  EXPECT_GT(canvas->roll()->cacheRenders(), renders);
  roll = canvas->roll()->grab().toImage();
  EXPECT_EQ(roll.pixel(body), roll.pixel(emptyRow)) << "the grid where the note was";
  EXPECT_NE(roll.pixel(onNote(10.5, 72.0)), roll.pixel(onNote(12.5, 72.0))) << "the note two rows up";
}

TEST_F(CanvasTest, LitKeysFollowThePlayheadWithTheWorstClassWinning) {
  const Json set = Json::array({note(0, 1, 60.3),                    // 30 ¢ sharp: off
                                note(0, 1, 60.12),                   // moderate
                                note(0, 1, 62.0), note(2, 3, 64.0),  // in tune
                                note(0, 1, 65, {{"isDeleted", true}})});
  const DisplayNotesPtr display = buildDisplayNotes(set);
  const auto lit = litKeys(*display, 0.5, std::nullopt);
  EXPECT_EQ(lit, (std::map<int, TuningClass>{{60, TuningClass::off}, {62, TuningClass::inTune}}));
  // The reverse order gives the same key colour.
  const Json reversed = Json::array({set[1], set[0]});
  EXPECT_EQ(litKeys(*buildDisplayNotes(reversed), 0.5, std::nullopt).at(60), TuningClass::off);
  // A dragged note lights its key wherever the playhead is.
  EXPECT_EQ(litKeys(*display, 10.0, 3), (std::map<int, TuningClass>{{64, TuningClass::inTune}}));
}

}  // namespace

TEST_F(CanvasTest, XrayContoursOfNotesFarAlongAreReadWhenTheViewGetsThere) {
  // A flat contour a semitone above the body's row, so it stands clear of the body.
  Json far = note(50.0, 52.0, 60, {{"contour", Json::array({100, 100, 100, 100})}});
  state->update([&] {
    editNotes().push_back(far);
    editNotes()[0]["contour"] = Json::array({100, 100, 100});
    state->isXrayMode = true;
  });
  settle();
  canvas->roll()->repaint();
  const DisplayNotes* shown = canvas->displayNotes().get();
  ASSERT_EQ(shown->notes.size(), 5u);
  EXPECT_EQ(shown->notes[0].contourCount, 3);  // on screen
  EXPECT_EQ(shown->notes[4].contourCount, 0);  // a whole song's contours are not read for one view

  auto whiteAt = [&](double timeSec) {
    const QImage roll = canvas->roll()->grab().toImage();
    const QPoint p = onNote(timeSec, 61.0);
    return roll.rect().contains(p) && roll.pixelColor(p) == QColor(Qt::white);
  };
  EXPECT_TRUE(whiteAt(1.5));
  state->timelineScroll->jumpTo(50.5 * 50.0 - 100.0);
  settle();
  canvas->roll()->repaint();
  EXPECT_GT(canvas->displayNotes()->notes[4].contourCount, 0);
  EXPECT_TRUE(whiteAt(51.0));

  // Outside X-Ray mode nothing draws contours, so none are read.
  state->update([&] { state->isXrayMode = false; });
  settle();
  EXPECT_EQ(canvas->displayNotes()->notes[4].contourCount, 0);
  EXPECT_FALSE(whiteAt(51.0));
}
