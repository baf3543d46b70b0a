// The workstation screen driven through its real widgets: what each control
// shows and allows for a given state, the main menu, the canvas area, the
// desktop shortcuts and the navigation strips.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QTest>
#include <QToolButton>

#include "core/timings.h"
#include "main/tonvik_daw.h"
#include "main/tonvik_daw_state.h"
#include "pedagogy/live_pedagogy_view.h"
#include "screens/notice_bar.h"
#include "support/coroutines.h"
#include "support/fake_platform.h"
#include "support/menus.h"
#include "support/screen_fixture.h"
#include "support/test_audio.h"
#include "ui/mixer/meter_bridge.h"
#include "ui/timeline/navigation_strips.h"
#include "ui/timeline/palette.h"
#include "ui/timeline/timeline_canvas.h"

using namespace tonvik;
using namespace tonvik::timeline;

namespace {

// Adds one helper to the shared workstation fixture, so that tests can ask whether a menu entry is
// usable without opening the menu on screen.
class ScreenTest : public test::WorkstationScreenTest {
 protected:
  // Emits the menu's `aboutToShow` by hand, as Qt does before a menu opens, so that anything
  // hanging on that signal has run before the entry is read. The entry is dereferenced unchecked,
  // so `value` must name one that exists.
  bool enabled(const QString& value) {
    QMetaObject::invokeMethod(screen->mainMenu(), "aboutToShow");
    return screen->menuEntry(value)->isEnabled();
  }
};

}  // namespace

TEST_F(ScreenTest, MainMenuListsEveryEntryInOrderWithItsLabelVariants) {
  // Separators are written as a dash, so the comparison below checks the grouping of the entries
  // as well as their order and wording.
  QStringList shown;
  for (QAction* a : screen->mainMenu()->actions()) shown << (a->isSeparator() ? QStringLiteral("—") : a->text());
  const QStringList expected = {"Enable Inspection Mode (Help Overlay)",
                                "New Project (Clear Workspace)",
                                "—",
                                "Load New Audio",
                                "Load Project",
                                "Save Project As...",
                                "—",
                                "Synth Audio Settings",
                                "Show Track Nudge Controls",
                                "Play from Selected Note",
                                "—",
                                "Import Individual Track",
                                "Restore Hidden Stems (0)",
                                "—",
                                "Show Scorecard",
                                "Pitch Color Key",
                                "Analyze Tempo/Grid (Experimental)",
                                "Dossier Summary",
                                "Advanced Downloads",
                                "Export Stems Archive",
                                "—",
                                "About / FAQ",
                                "Submit Bugs / Features",
                                "—",
                                "Enable Live Pedagogy",
                                "—",
                                "    DEBUG USE",
                                "Reprocess X-Ray",
                                "—",
                                "Build Info",
                                "Manage Account",
                                "Log Out",
                                "Delete Account"};
  EXPECT_EQ(shown, expected);
  // The index counts separators too: the heading is the 27th action. Adding or removing anything
  // above it in the menu shifts this number along with the list.
  EXPECT_FALSE(screen->mainMenu()->actions()[26]->isEnabled());  // the heading

  // The entries that flip something read the other way round once flipped.
  screen->handleMenuSelection("toggle_nudge");
  screen->handleMenuSelection("scrub_toggle");
  // One hidden channel is enough to move the count in the restore label from 0 to 1. Live mode is
  // set directly in the state here, not through its menu entry.
  change([&] {
    state().isLiveMode = true;
    state().hiddenChannels.push_back(AudioChannel::forSeparatedStem("bass", 0));
  });
  // The menu is never popped up in this test, so its opening is signalled by hand before the texts
  // are read.
  QMetaObject::invokeMethod(screen->mainMenu(), "aboutToShow");
  EXPECT_EQ(screen->menuEntry("toggle_nudge")->text(), "Hide Track Nudge Controls");
  EXPECT_EQ(screen->menuEntry("scrub_toggle")->text(), "Play Continuous (Scrub off)");
  EXPECT_EQ(screen->menuEntry("live_mode")->text(), "Disable Live Pedagogy");
  EXPECT_EQ(screen->menuEntry("restore_stems")->text(), "Restore Hidden Stems (1)");
  EXPECT_TRUE(enabled("restore_stems"));
  // The two toggles end on opposite values: after one selection each, the nudge controls are on
  // and scrubbing is off, which is why one label now says "Hide" and the other names continuous
  // play.
  EXPECT_TRUE(state().showNudgeControls);
  EXPECT_FALSE(state().isScrubEnabled);
}

TEST_F(ScreenTest, BusyDisablesTheGatedControlsAndLeavesTheRestUsable) {
  // Each gated control also needs something to act on: a step to undo and redo, a session to save,
  // a hidden stem to restore. Supplying these first means that a control found disabled later is
  // disabled by the busy flag and not by an empty state.
  change([&] {
    state().undoStack.emplace_back();
    state().redoStack.emplace_back();
    state().hasSession = true;
    state().hiddenChannels.push_back(AudioChannel::forSeparatedStem("bass", 0));
  });
  // Checks the starting point. If these controls were already disabled here, the expectations in
  // the loop would hold without the flags doing anything.
  ASSERT_TRUE(screen->control("Undo")->isEnabled());
  ASSERT_TRUE(enabled("new_project"));
  ASSERT_TRUE(enabled("save_as"));
  ASSERT_TRUE(enabled("load"));
  // Pointers to members let one loop set and clear each flag in turn, with a name beside each for
  // the failure message.
  const std::pair<const char*, bool TonvikDAWState::*> flags[] = {
      {"processing", &TonvikDAWState::isProcessing}, {"rendering a stem", &TonvikDAWState::isRenderingStem},
      {"exporting", &TonvikDAWState::isExporting},   {"rendering the synth", &TonvikDAWState::isRenderingSynth},
      {"X-Ray", &TonvikDAWState::isXrayProcessing},  {"importing", &TonvikDAWState::isImporting},
  };
  for (const auto& [name, flag] : flags) {
    // The flag is copied into `f` by an init-capture because C++17 does not let a lambda capture a
    // structured binding directly.
    change([&, f = flag] { state().*f = true; });
    for (const char* tooltip : {"Master Transport (Play / Pause)", "Undo", "Redo", "Preview pitch/DSP edits",
                                "Toggle X-Ray", "Dual X-Ray Comparison", "Detect AI Synthetic Vocals (experimental)"}) {
      EXPECT_FALSE(screen->control(tooltip)->isEnabled()) << name << ": " << tooltip;
    }
    for (const char* value : {"new_project", "upload", "load", "save_as", "import_stem", "restore_stems"}) {
      EXPECT_FALSE(enabled(value)) << name << ": " << value;
    }
    // These entries only change settings or what is shown, or log out, so they must stay usable
    // during a long operation.
    for (const char* value :
         {"synth_settings", "toggle_help_mode", "toggle_nudge", "scrub_toggle", "show_color_key", "logout"}) {
      EXPECT_TRUE(enabled(value)) << name << ": " << value;
    }
    for (const char* tooltip : {"Add Marker", "Toggle Loop Playback", "Clear Trims", "Main Menu"}) {
      EXPECT_TRUE(screen->control(tooltip)->isEnabled()) << name << ": " << tooltip;
    }
    // Clears the flag before the next round so that each one is tested alone. A flag left set
    // would keep the controls disabled and hide a later flag that has no effect.
    change([&, f = flag] { state().*f = false; });
  }
  // With the last flag cleared, the controls come back, so being busy leaves no lasting mark on
  // them.
  EXPECT_TRUE(screen->control("Undo")->isEnabled());
  EXPECT_TRUE(screen->control("Master Transport (Play / Pause)")->isEnabled());
}

TEST_F(ScreenTest, TheCanvasGivesWayToGenerateOnlyForAStemNotYetProduced) {
  auto* area = screen->canvas()->parentWidget();
  // The canvas must sit directly in a stacked widget, which shows one page at a time. The cast
  // gives null for any other parent, and the test then stops before using it.
  auto* stack = qobject_cast<QStackedWidget*>(area);
  ASSERT_NE(stack, nullptr);
  const struct {
    const char* name;
    bool song, session, generated;
    bool canvas;
  } cases[] = {
      {"nothing loaded", false, false, false, true},
      {"song, no session yet", true, false, false, true},
      {"session, stem produced", true, true, true, true},
      {"session, stem not produced", true, true, false, false},
  };
  // Of the four rows only the last swaps the canvas out: there is a song and a session, but "bass"
  // is not among the generated stems. Without a session the canvas stays even though the stem is
  // missing.
  for (const auto& c : cases) {
    change([&] {
      state().selectedStem = "bass";
      // An empty optional stands for "no song", which is different from a song with no bytes. The
      // four bytes only make the value present; this test decodes no audio.
      state().originalMixBytes = c.song ? std::optional<QByteArray>(QByteArray("RIFF")) : std::nullopt;
      state().currentTaskId = c.session ? std::optional<QString>("task-1") : std::nullopt;
      state().generatedStems = {};
      if (c.generated) state().generatedStems.insert("bass");
    });
    EXPECT_EQ(stack->currentWidget() == screen->canvas(), c.canvas) << c.name;
    if (!c.canvas) {
      // The button is searched for inside the current page, so finding it also shows that the page
      // which replaced the canvas is the one offering generation.
      auto* generate = stack->currentWidget()->findChild<QPushButton*>("generateButton");
      ASSERT_NE(generate, nullptr);
      EXPECT_EQ(generate->text(), "Generate & Analyze BASS");
      EXPECT_TRUE(generate->isVisible());
      // The same button pointer is used before and after this change, so the screen has to hide
      // the existing button and not delete and rebuild it.
      change([&] { state().isProcessing = true; });
      EXPECT_FALSE(generate->isVisible()) << "no second request while one runs";
      // Cleared so that a case added after this one does not start out busy.
      change([&] { state().isProcessing = false; });
    }
  }
}

TEST_F(ScreenTest, CutToolClearsTheDragModeButChoosingADragModeLeavesTheCut) {
  QToolButton* dragMode = screen->control("Drag Pitch Mode");
  // Starts from a drag mode other than off; otherwise the check that the cut tool clears it would
  // pass with nothing to clear.
  ASSERT_TRUE(test::chooseFromMenuButton(dragMode, "Micro-Tuning Drag"));
  // Runs the event loop briefly so that work queued by the menu choice is done before the state is
  // read.
  QTest::qWait(1);
  EXPECT_EQ(state().dragMode, DragMode::microTuning);
  QTest::mouseClick(screen->control("Cut / Mute Region (Tap to delete cut)"), Qt::LeftButton);
  QTest::qWait(1);
  EXPECT_TRUE(state().isCutMode);
  EXPECT_EQ(state().dragMode, DragMode::off);
  // The rule is one-way. Turning the cut on resets the drag mode, but choosing a drag mode
  // afterwards leaves the cut on, so both can be active together when chosen in this order.
  ASSERT_TRUE(test::chooseFromMenuButton(dragMode, "Semitone Drag"));
  QTest::qWait(1);
  EXPECT_EQ(state().dragMode, DragMode::semitone);
  EXPECT_TRUE(state().isCutMode);
}

TEST_F(ScreenTest, SideBarOffersMarkerMenusOnceThereAreMarkersToChoose) {
  const struct {
    int markers;
    bool goTo, loop;
  } cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {3, true, true}};
  // The thresholds differ: one marker is enough to jump to, while a loop region needs two. The row
  // with three shows that both menus stay once they have appeared.
  for (const auto& c : cases) {
    change([&] {
      state().markers.clear();
      // Marker `i` sits at `i` × 2 seconds, so the last round leaves markers at 0, 2 and 4 seconds
      // for the menu check after the loop.
      for (int i = 0; i < c.markers; ++i) state().markers.push_back(Marker{QString::number(i), i * 2.0, QString()});
    });
    EXPECT_TRUE(screen->control("Add Marker")->isVisible());
    EXPECT_EQ(screen->control("Go to Marker")->isVisible(), c.goTo) << c.markers;
    EXPECT_EQ(screen->control("Set Loop Region")->isVisible(), c.loop) << c.markers;
  }
  // The menu's entries go where they say.
  const auto entries = state().goToMarkerEntries();
  // The label is taken from the state's own entries, so the test does not depend on how a marker
  // without a name is worded. The second entry is the marker at 2 seconds.
  ASSERT_TRUE(test::chooseFromMenuButton(screen->control("Go to Marker"), entries[1].label));
  QTest::qWait(1);
  EXPECT_DOUBLE_EQ(state().playheadPosition, 2.0);
}

TEST_F(ScreenTest, ShortcutsActOnlyWhenTheirControlWould) {
  // The playhead starts away from zero so that the jump made by Home can be seen.
  change([&] {
    state().songDuration = 60.0;
    state().playheadPosition = 5.0;
  });
  const std::size_t markersBefore = state().markers.size();
  QTest::keyClick(screen.get(), Qt::Key_M);
  EXPECT_EQ(state().markers.size(), markersBefore + 1);
  QTest::keyClick(screen.get(), Qt::Key_Home);
  EXPECT_DOUBLE_EQ(state().playheadPosition, 0.0);

  // Ctrl+Z with nothing to undo does nothing; with a step it undoes it.
  QTest::keyClick(screen.get(), Qt::Key_Z, Qt::ControlModifier);
  // An undo would have moved a step onto the redo stack, so an empty redo stack shows that the key
  // did nothing.
  EXPECT_TRUE(state().redoStack.empty());
  change([&] {
    state().selectedStem = "vocals";
    // Gives the snapshot below some content: one note from 1 to 2 seconds in the selected stem.
    state().allStemsNotes.insertOrAssign("vocals", Json::array({Json{{"start_time", 1.0}, {"end_time", 2.0}}}));
  });
  state().registerUndoSnapshot();
  // Alters nothing. The snapshot was registered outside `change`, so this gives the screen its
  // chance to take in the new undo step before the key is pressed.
  change([] {});
  QTest::keyClick(screen.get(), Qt::Key_Z, Qt::ControlModifier);
  QTest::qWait(1);
  EXPECT_TRUE(state().undoStack.empty());
  EXPECT_EQ(state().redoStack.size(), 1u);
  // Holds the redo step in place while busy, then the same key is pressed again once idle. The
  // second press shows that the first failed because of the flag and not because of a wrong key.
  change([&] { state().isProcessing = true; });
  QTest::keyClick(screen.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(state().redoStack.size(), 1u) << "redo is off while busy";
  change([&] { state().isProcessing = false; });
  QTest::keyClick(screen.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::qWait(1);
  EXPECT_TRUE(state().redoStack.empty());

  const double zoom = state().zoomX;
  // The key is the plain equals key with Ctrl, so zooming in needs no Shift.
  QTest::keyClick(screen.get(), Qt::Key_Equal, Qt::ControlModifier);
  EXPECT_GT(state().zoomX, zoom);
  // Two steps out follow one step in. A single step might only return to the starting zoom, while
  // the second has to take it below.
  QTest::keyClick(screen.get(), Qt::Key_Minus, Qt::ControlModifier);
  QTest::keyClick(screen.get(), Qt::Key_Minus, Qt::ControlModifier);
  EXPECT_LT(state().zoomX, zoom);
}

TEST_F(ScreenTest, WindowTitleNamesTheProjectAndMarksUnsavedEdits) {
  EXPECT_EQ(screen->windowTitle(), "Tonvik_Session — tonVIK");
  change([&] {
    state().projectName = "Ballad";
    // One stem with unsaved edits is enough to put the bullet after the project name; emptying the
    // set below takes it away again.
    state().dirtyStems.insert("vocals");
  });
  EXPECT_EQ(screen->windowTitle(), "Ballad • — tonVIK");
  change([&] { state().dirtyStems = {}; });
  EXPECT_EQ(screen->windowTitle(), "Ballad — tonVIK");
}

TEST_F(ScreenTest, StudioMixerDocksOnlyOnWindowsWiderThan900) {
  // Tests both sides of the limit: 901 pixels flips the docked state and exactly 900 does not, so
  // the comparison is strictly "greater than".
  for (const auto& [width, flips] : {std::pair{901, true}, std::pair{900, false}}) {
    screen->resize(width, 800);
    QTest::qWait(1);
    // Read afresh in each round, because the first click leaves the mixer in the other state. The
    // check is for a change, not for a fixed value.
    const bool before = state().isMixerDocked;
    QTest::mouseClick(screen->control("Studio Mixer"), Qt::LeftButton);
    QTest::qWait(1);
    EXPECT_EQ(state().isMixerDocked != before, flips) << width;
  }
}

TEST_F(ScreenTest, InspectionModeNoticeIsAPreviewWithOk) {
  screen->handleMenuSelection("toggle_help_mode");
  EXPECT_TRUE(state().isHelpMode);
  NoticeBar* notice = screen->notices();
  EXPECT_TRUE(notice->isShowing());
  EXPECT_EQ(notice->kind(), NoticeKind::preview);
  EXPECT_EQ(notice->text(),
            "Inspection Mode Active. Click any highlighted control to learn its function; it will not act until you "
            "turn the mode off in the main menu.");
  EXPECT_TRUE(notice->actionButton()->isVisible());
  QMetaObject::invokeMethod(screen->mainMenu(), "aboutToShow");
  EXPECT_EQ(screen->menuEntry("toggle_help_mode")->text(), "Disable Inspection Mode");
  // The same entry switches the mode off again, and the second notice takes the place of the first
  // in the same bar.
  screen->handleMenuSelection("toggle_help_mode");
  EXPECT_EQ(notice->text(), "Inspection Mode Disabled.");
  // Notices of the operations come in the plain workstation style, without an action.
  state().showSaveConfirmation("Saved.");
  // The bar is reused for both kinds of notice, so the OK button of the earlier preview must be
  // hidden again and not just left unused.
  EXPECT_EQ(notice->kind(), NoticeKind::workstation);
  EXPECT_FALSE(notice->actionButton()->isVisible());
}

// ---- Navigation strips

namespace {

// Paints straight into an image without a widget or window. The image starts transparent, so every
// coloured pixel read later was put there by the painter.
QImage paintMinimap(const MinimapPainter& p, int width = 300) {
  QImage img(width, MacroMinimapWidget::kHeightPx, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter painter(&img);
  p.paint(painter, img.size());
  return img;
}

}  // namespace

TEST(Minimap, WavesFrameMarkersAndTheirNumbers) {
  MinimapPainter p;
  // At the default width of 300 pixels, 100 seconds give 3 pixels per second. The view from 50 to
  // 75 seconds then covers x 150 to 225, which puts the sample at 180 inside the frame and the one
  // at 100 outside it.
  p.durationSec = 100.0;
  p.viewStartSec = 50.0;
  p.viewSpanSec = 25.0;
  p.playheadSec = 10.0;
  // No waves: the background shows outside the view frame, shaded.
  QImage img = paintMinimap(p);
  const QColor background(0x07, 0x07, 0x0B);
  EXPECT_EQ(img.pixelColor(180, 12), background);  // inside the frame
  EXPECT_NE(img.pixelColor(100, 12), background);  // shaded: darker still
  const QColor playhead = img.pixelColor(30, 12);  // yellow, at 10 / 100 × 300
  EXPECT_GT(playhead.red(), 200);
  EXPECT_GT(playhead.green(), 200);
  EXPECT_LT(playhead.blue(), 60);

  // A loud vocal envelope fills the strip in its colour.
  p.waves = {{"vocals", std::vector<double>(50, 1.0)}};
  img = paintMinimap(p);
  const QColor vocal = img.pixelColor(180, 12);
  EXPECT_GT(vocal.green(), 200);
  EXPECT_GT(vocal.blue(), 150);
  EXPECT_LT(vocal.red(), 40);

  // Two markers 10 px apart: two lines, one number.
  p.waves.clear();
  // The view now spans the whole song, so no part of the strip is shaded, and the playhead goes to
  // the left edge. Its yellow would also pass the orange test below if it stood near the markers.
  p.viewStartSec = 0.0;
  p.viewSpanSec = 100.0;
  p.playheadSec = 0.0;
  // At 3 pixels per second the markers fall at x 180 and 190. The first number has its ink between
  // them, and a second one would begin just after 190.
  p.markers = {Marker{"a", 60.0, {}}, Marker{"b", 60.0 + 10.0 / 3.0, {}}};
  img = paintMinimap(p);
  // Counts the pixels that are orange enough in columns `x0` up to but not including `x1`, and
  // only in the upper rows where the numbers are drawn. Counting tolerates smoothed glyph edges
  // better than comparing single pixels.
  auto orangeInk = [&](int x0, int x1) {
    int ink = 0;
    for (int x = x0; x < x1; ++x)
      for (int y = 2; y < 14; ++y) {
        const QColor c = img.pixelColor(x, y);
        if (c.red() > 150 && c.green() > 90 && c.blue() < 120) ++ink;
      }
    return ink;
  };
  EXPECT_GT(orangeInk(182, 190), 5) << "the first number";
  EXPECT_EQ(orangeInk(192, 205), 0) << "the second number is left out";
  // Sampled at y 20, below the rows of the numbers, so it can only be the marker's line: the
  // number is dropped but the line stays.
  EXPECT_GT(img.pixelColor(190, 20).red(), 150) << "the second line";
}

TEST_F(ScreenTest, MinimapLeavesOutMutedStemsAndJumpsWherePressed) {
  change([&] {
    state().songDuration = 120.0;
    state().generatedStems.insert("bass");
    state().generatedStems.insert("vocals");
    state().getChannelState("bass").rmsEnvelope = {0.5, 0.5};
    state().getChannelState("vocals").rmsEnvelope = {0.5, 0.5};
  });
  auto stems = [&] {
    // Asks the painter which waves it would draw for the current state, so the test needs no
    // pixels. The lambda is called again after muting to get a fresh list.
    QStringList names;
    for (const auto& w : MinimapPainter::wavesOf(state())) names << w.stem;
    return names;
  };
  EXPECT_EQ(stems(), (QStringList{"bass", "vocals"}));
  state().getChannelState("bass").isMuted = true;
  EXPECT_EQ(stems(), QStringList{"vocals"});

  MacroMinimapWidget* minimap = screen->minimap();
  const int w = minimap->width();
  QTest::mousePress(minimap, Qt::LeftButton, {}, QPoint(w / 4, 10));
  // A quarter of the width is a quarter of 120 seconds, so 30. The tolerance is the time covered
  // by one pixel, because the integer division may drop a fraction of a pixel.
  EXPECT_NEAR(state().playheadPosition, 30.0, 120.0 / w);
  // The button is still down, so these moves are a drag. Positions past either edge are held to
  // the song's end and start and do not run outside it.
  QTest::mouseMove(minimap, QPoint(w + 50, 10));
  EXPECT_DOUBLE_EQ(state().playheadPosition, 120.0);
  QTest::mouseMove(minimap, QPoint(-40, 10));
  EXPECT_DOUBLE_EQ(state().playheadPosition, 0.0);
  QTest::mouseRelease(minimap, Qt::LeftButton, {}, QPoint(-40, 10));
}

TEST_F(ScreenTest, RulerScrubsAndItsPinsJumpOrDeleteOnALongPress) {
  change([&] {
    state().songDuration = 60.0;
    state().markers = {Marker{"m1", 4.0, "Verse"}, Marker{"m2", 10.0, "Chorus"}};
  });
  TimelineRulerWidget* ruler = screen->ruler();
  const double zoom = state().zoomX;
  // `zoomX` serves as pixels per second here. The press is at y 35, below the pins, so it scrubs.
  // Cutting the position to a whole pixel costs less than one pixel of time, which is the
  // tolerance that follows.
  QTest::mousePress(ruler, Qt::LeftButton, {}, QPoint(static_cast<int>(2.0 * zoom), 35));
  EXPECT_NEAR(state().playheadPosition, 2.0, 1.0 / zoom);
  QTest::mouseMove(ruler, QPoint(-30, 35));
  EXPECT_DOUBLE_EQ(state().playheadPosition, 0.0);
  QTest::mouseRelease(ruler, Qt::LeftButton, {}, QPoint(-30, 35));

  const QPoint pin(static_cast<int>(10.0 * zoom), 12);
  // Makes sure the point really hits a pin. Otherwise the click below would merely scrub to about
  // the same time and seem to pass.
  ASSERT_TRUE(ruler->pinAt(pin).has_value());
  QTest::mouseClick(ruler, Qt::LeftButton, {}, pin);
  // The position is compared exactly: a click on a pin goes to the marker's own time, not to the
  // time under the pressed pixel.
  EXPECT_DOUBLE_EQ(state().playheadPosition, 10.0);
  EXPECT_EQ(state().markers.size(), 2u);

  // The button is held down with no release until the marker is gone, so the deletion must come
  // from the time elapsed and not from letting go.
  QTest::mousePress(ruler, Qt::LeftButton, {}, pin);
  ASSERT_TRUE(test::waitUntil([&] { return state().markers.size() == 1; }, 2000));
  QTest::mouseRelease(ruler, Qt::LeftButton, {}, pin);
  EXPECT_EQ(state().markers.front().id, "m1");
}

// ---- Launch animation

TEST(LaunchAnimation, WithoutAPlayerTheLayerGoesAtOnceAndTheConsoleSaysWhy) {
  test::OfflineWorkstationEnvironment env;
  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
  // Capture surrounds only the construction, since the message is written while the screen is
  // being built.
  testing::internal::CaptureStderr();
  TonvikDAW screen(nullptr);
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("VIDEO PLAYER CRASH: video unavailable in tests"), std::string::npos) << console;
  EXPECT_EQ(screen.launchLayer(), nullptr);
  EXPECT_FALSE(screen.state().isIntroVisible);
}

TEST(LaunchAnimation, LoopsOverTheScreenThenFadesLetsThePointerThroughAndIsReleased) {
  // Shortens the three stages so that the waits below finish quickly. The times are set before the
  // screen is made, and release comes later than the fade so that the state in between can be
  // observed.
  Timings t;
  t.introVisible = std::chrono::milliseconds(80);
  t.introFade = std::chrono::milliseconds(40);
  t.introRelease = std::chrono::milliseconds(120);
  setTimings(t);
  test::OfflineWorkstationEnvironment env;
  test::FakePlatform platform;
  platform.video->available = true;
  test::ScopedAppContext scope{platform};
  {
    // The screen lives in an inner block so that it is destroyed before the default timings are
    // put back.
    TonvikDAW screen(nullptr);
    screen.resize(1000, 700);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
    QWidget* layer = screen.launchLayer();
    ASSERT_NE(layer, nullptr);
    ASSERT_EQ(platform.video->sources.size(), 1u);
    EXPECT_TRUE(platform.video->sources[0].isLocalFile());
    EXPECT_GT(QFileInfo(platform.video->sources[0].toLocalFile()).size(), 1000) << "the clip the player reads";
    auto* view = dynamic_cast<test::FakeVideoView*>(screen.state().introVideo.get());
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->looping);
    EXPECT_TRUE(view->playing);
    EXPECT_EQ(layer->geometry(), screen.rect());
    // `childAt` returns the innermost widget at the point, which may be the layer itself or
    // something inside it. Both mean that nothing else lies on top in the middle of the screen.
    EXPECT_EQ(screen.childAt(QPoint(500, 350)) == layer || layer->isAncestorOf(screen.childAt(QPoint(500, 350))), true)
        << "the animation covers the screen";
    EXPECT_TRUE(screen.state().isIntroVisible);

    // The end comes in two steps. First the intro counts as over and the pointer passes through
    // the layer, while the video is still held; only later are the layer and the video both gone.
    ASSERT_TRUE(test::waitUntil([&] { return !screen.state().isIntroVisible; }, 2000));
    EXPECT_TRUE(layer->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_NE(screen.state().introVideo, nullptr) << "released only a while after the fade starts";
    ASSERT_TRUE(test::waitUntil([&] { return screen.launchLayer() == nullptr; }, 2000));
    EXPECT_EQ(screen.state().introVideo, nullptr);
  }
  // The timings are shared by the whole process, so the defaults are restored for the tests that
  // follow.
  setTimings(Timings{});
}

TEST_F(ScreenTest, RulerAndCanvasScrollTogetherAndDrumMetersExistFromTheStart) {
  change([&] { state().songDuration = 300.0; });
  QTest::qWait(5);
  // Moves each side once and reads the other, so the link is checked in both directions.
  state().timelineScroll->jumpTo(640.0);
  EXPECT_DOUBLE_EQ(state().rulerScroll->offsetPx(), 640.0);
  state().rulerScroll->jumpTo(1200.0);
  EXPECT_DOUBLE_EQ(state().timelineScroll->offsetPx(), 1200.0);
  // A difference within a tenth of a pixel is left alone: the two never chase each other.
  state().timelineScroll->jumpTo(1200.05);
  // The timeline moved by 0.05 pixels, which is under the tenth, so the ruler keeps its earlier
  // offset.
  EXPECT_DOUBLE_EQ(state().rulerScroll->offsetPx(), 1200.0);
  for (const char* piece : {"kick", "snare", "hihat", "toms", "cymbals"}) {
    EXPECT_TRUE(state().meterLevels.contains(QString::fromLatin1(piece))) << piece;
  }
}

// The ruler is at least as wide as its view, so a short song's ruler must follow the window as it grows
// and shrinks; a ruler left at an earlier, narrower width shows the toolkit's light base past its end.
TEST_F(ScreenTest, TheRulerFillsItsRowAsTheWindowGrowsAndShrinks) {
  // Two seconds of ruler are meant to be narrower than the view, so it is the view and not the
  // song that sets the width.
  change([&] { state().songDuration = 2.0; });
  auto* view = screen->findChild<QScrollArea*>(QStringLiteral("Timeline Ruler & Scrub Bar"));
  ASSERT_NE(view, nullptr);
  // The widths go up, down and up again, because a ruler that only ever grew would pass a series
  // of rising sizes.
  for (const QSize size : {QSize(700, 900), QSize(860, 900), QSize(1280, 860), QSize(1000, 700), QSize(1600, 900)}) {
    SCOPED_TRACE(size.width());
    screen->resize(size);
    QTest::qWait(5);
    EXPECT_EQ(view->widget()->width(), view->viewport()->width());
    const QImage shot = screen->grab().toImage();
    const QPoint origin = view->viewport()->mapTo(screen.get(), QPoint(0, 0));
    const int y = origin.y() + view->viewport()->height() / 2;
    // Samples three pixels in from the right end at half height, a spot which a ruler left too
    // narrow would not reach.
    const QColor atTheRightEnd = shot.pixelColor(origin.x() + view->viewport()->width() - 3, y);
    EXPECT_EQ(atTheRightEnd, palette::kRollBackground);
  }
}

// The mean x (in the screen) of the pixels of row `y` of `shot` within `strip` that `match`; none when none do.
std::optional<double> meanX(const QImage& shot, const QRect& strip, int y,
                            const std::function<bool(const QColor&)>& match) {
  double sum = 0.0;
  int count = 0;
  // `QRect::right()` is the last column inside the rectangle, so the loop includes it.
  for (int x = strip.left(); x <= strip.right(); ++x)
    if (match(shot.pixelColor(x, y))) {
      sum += x;
      ++count;
    }
  // Returns nothing instead of dividing by zero; callers assert a value first, so a missing line
  // fails with its own message.
  if (count == 0) return std::nullopt;
  return sum / count;
}

// The ruler, the roll, the playhead and (at "Fit to Screen", where the roll
// shows the whole song) the minimap put a time at the same x of the window.
TEST_F(ScreenTest, RulerRollPlayheadAndMinimapPutATimeAtTheSameX) {
  struct Case {
    const char* name;
    bool fit;
    double barSec;
    double playheadSec;
  };
  // In the fitted case the bar and the playhead are a third and two thirds of the way through the
  // 60 seconds, far enough apart that their colours cannot be mistaken for one another.
  const Case cases[] = {{"default zoom, playhead at the start", false, 4.0, 0.0},
                        {"fitted to the window", true, 20.0, 40.0}};
  auto* rulerView = screen->findChild<QScrollArea*>(QStringLiteral("Timeline Ruler & Scrub Bar"));
  ASSERT_NE(rulerView, nullptr);
  auto isCyan = [](const QColor& c) { return c.blue() > 150 && c.green() > 150 && c.red() < 100; };
  auto isRed = [](const QColor& c) { return c.red() > 150 && c.green() < 110 && c.blue() < 110; };
  // The playhead's yellow, not the orange of the marker pins.
  auto isYellow = [](const QColor& c) { return c.red() > 200 && c.green() > 200 && c.blue() < 90; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    change([&] {
      state().songDuration = 60.0;
      state().barLines = {c.barSec};
      state().playheadPosition = c.playheadSec;
    });
    if (c.fit) {
      QTest::mouseClick(screen->findChild<QToolButton*>(QStringLiteral("Fit Timeline to Screen")), Qt::LeftButton);
      QTest::qWait(5);
    }
    const QImage shot = screen->grab().toImage();
    // Gives a widget's rectangle in the coordinates of the screen, which are those of the grabbed
    // image, so x values from different widgets can be compared directly.
    auto stripOf = [&](QWidget* w) { return QRect(w->mapTo(screen.get(), QPoint(0, 0)), w->size()); };
    const QRect ruler = stripOf(rulerView->viewport());
    const QRect roll = stripOf(screen->canvas()->roll());
    const QRect minimap = stripOf(screen->minimap());

    // The ruler's bar marker and the roll's bar line (its brightest cyan column).
    const auto rulerBar = meanX(shot, ruler, ruler.bottom() - 3, isCyan);
    ASSERT_TRUE(rulerBar.has_value());
    int rollBar = -1, best = 0;
    for (int x = roll.left(); x <= roll.right(); ++x) {
      const QColor p = shot.pixelColor(x, roll.center().y());
      // The score rises with blue and green and falls with red, so greys count as zero: (90, 90,
      // 90) gives 0 while (0, 200, 200) gives 400. The comparison is strict, so the first of
      // equally bright columns wins.
      if (const int cyan = p.blue() + p.green() - 2 * p.red(); cyan > best) best = cyan, rollBar = x;
    }
    EXPECT_NEAR(*rulerBar, rollBar, 1.0);

    const auto playhead = meanX(shot, roll, roll.center().y(), isRed);
    ASSERT_TRUE(playhead.has_value());
    if (c.playheadSec == 0.0) {
      // The 00:00 tick: the ruler's first column brighter than its background.
      const QColor background = shot.pixelColor(ruler.left() + 20, ruler.bottom() - 2);
      const auto tick = meanX(shot, QRect(ruler.left(), ruler.top(), 10, ruler.height()), ruler.bottom() - 2,
                              [&](const QColor& p) { return p.lightness() > background.lightness() + 20; });
      ASSERT_TRUE(tick.has_value());
      EXPECT_NEAR(*playhead, *tick, 1.0);
      // At time zero the line must still lie inside the roll and not be cut off at its left edge.
      EXPECT_GE(*playhead, roll.left());
    }
    if (c.fit) {
      const auto minimapPlayhead = meanX(shot, minimap, minimap.center().y(), isYellow);
      ASSERT_TRUE(minimapPlayhead.has_value());
      EXPECT_NEAR(*minimapPlayhead, *playhead, 1.5);

      EXPECT_NEAR(minimap.left(), roll.left(), 1.0);
    }
  }
}

TEST_F(ScreenTest, PortraitMovesTheStatusLineAndToolsToBarsOfTheirOwn) {
  change([&] {
    state().originalFileName = "take.wav";
    state().selectedStem = "vocals";
  });
  // These pointers are fetched once and used through every resize, so the layout has to move the
  // existing widgets between the bars and not create new ones.
  auto* status = screen->findChild<QLabel*>("statusFile");
  auto* appBar = screen->findChild<QWidget*>("appBar");
  auto* sideBar = screen->findChild<QWidget*>("Sidebar Marker & Loop Tools");
  const struct {
    QSize size;
    bool landscape;
  } cases[] = {{{1280, 800}, true}, {{700, 1100}, false}, {{1280, 800}, true}};
  // Returns to landscape at the end to show that the move to portrait is fully undone.
  for (const auto& c : cases) {
    screen->resize(c.size);
    QTest::qWait(5);
    EXPECT_EQ(appBar->height(), c.landscape ? 40 : 56) << c.size.width();
    EXPECT_EQ(sideBar->width(), c.landscape ? 100 : 50);
    EXPECT_EQ(appBar->isAncestorOf(status), c.landscape) << "the status line sits in the bar only in landscape";
    EXPECT_EQ(screen->findChild<QWidget*>("brandText")->isVisible(), !c.landscape);
    QToolButton* cut = screen->control("Cut / Mute Region (Tap to delete cut)");
    EXPECT_TRUE(cut->isVisible());
    EXPECT_EQ(screen->findChild<QWidget*>("portraitToolBar")->isAncestorOf(cut), !c.landscape);
    EXPECT_EQ(status->text(), "take.wav  [STEM: VOCALS]");
    // Tools keep working wherever they sit.
    const bool before = state().isCutMode;
    // Clicks the tool in each layout and compares with the value read just before, since every
    // round leaves the cut mode flipped.
    QTest::mouseClick(cut, Qt::LeftButton);
    QTest::qWait(1);
    EXPECT_NE(state().isCutMode, before);
  }
}

TEST_F(ScreenTest, StemChipsSelectTheEditedStemAndHideTheirTrackAfterAsking) {
  change([&] {
    state().channels.push_back(AudioChannel::forSeparatedStem("vocals", 0));
    state().channels.push_back(AudioChannel::forSeparatedStem("bass", 1));
    state().targetStemsSelection = {"vocals", "bass"};
    state().selectedStem = "vocals";
  });
  auto* bass = screen->findChild<QToolButton*>("stemChip_bass");
  ASSERT_NE(bass, nullptr);
  QTest::mouseClick(bass, Qt::LeftButton);
  QTest::qWait(1);
  EXPECT_EQ(state().selectedStem, "bass");
  EXPECT_TRUE(bass->isChecked());
  EXPECT_FALSE(screen->findChild<QToolButton*>("stemChip_vocals")->isChecked());

  QAction* hide = screen->meterBridge()->chip("bass")->hideAction();
  EXPECT_EQ(hide->text(), "Hide Track");
  EXPECT_EQ(bass->contextMenuPolicy(), Qt::CustomContextMenu);
  // The answer is scheduled before the action is triggered, because a modal dialog can hold up the
  // code that opens it while its own event loop still runs timers. If no dialog is up, the
  // callback does nothing and the wait below fails.
  QTimer::singleShot(20, [] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (!dialog) return;
    for (auto* b : dialog->findChildren<QAbstractButton*>())
      if (b->text() == QStringLiteral("Hide Track")) QTest::mouseClick(b, Qt::LeftButton);
  });
  hide->trigger();
  ASSERT_TRUE(test::waitUntil([&] { return state().hiddenChannels.size() == 1; }, 3000));
  QTest::qWait(5);
  // The chip is looked up again by name; the earlier pointer must not be used here, as its widget
  // may have been deleted.
  EXPECT_EQ(screen->findChild<QToolButton*>("stemChip_bass"), nullptr) << "the hidden track's chip goes";
}

TEST_F(ScreenTest, LiveModeEntryOpensTheLiveCoachAndItsExitButtonClosesIt) {
  // A lambda and not a stored pointer, because the view comes and goes with live mode: each call
  // finds the current one or null.
  auto liveView = [this] { return screen->findChild<pedagogy::LivePedagogyView*>(); };
  QToolButton* menuButton = screen->control(QStringLiteral("Main Menu"));
  ASSERT_TRUE(menuButton);
  ASSERT_TRUE(test::chooseFromMenuButton(menuButton, QStringLiteral("Enable Live Pedagogy")));
  // Polls while events are processed, since the view need not exist as soon as the menu choice
  // returns.
  QTRY_VERIFY(liveView() && liveView()->isVisible());
  EXPECT_TRUE(state().isLiveMode);
  EXPECT_FALSE(screen->canvas()->isVisible());
  EXPECT_FALSE(menuButton->isVisible());
  EXPECT_TRUE(liveView()->isCapturing());
  // The handler must be set before the test calls it to play the part of the microphone; its
  // presence also shows that capture was started.
  ASSERT_TRUE(platform.microphone->onChunk);
  EXPECT_GT(liveView()->height(), screen->height() / 2);

  // Chunks reach the view through the platform's microphone.
  platform.microphone->onChunk(test::sineWav(0.1, 440.0).mid(44));  // 4 410 samples: two whole frames
  // Each whole frame adds one entry to the history, so the samples left over after the second
  // frame do not show up as a third.
  EXPECT_EQ(liveView()->pitchHistory().size(), 2u);

  QTest::mouseClick(liveView()->exitButton(), Qt::LeftButton);
  QTRY_VERIFY(!liveView());
  EXPECT_FALSE(state().isLiveMode);
  // The handler is gone once live mode ends, so a late chunk has no path to the deleted view.
  EXPECT_FALSE(platform.microphone->onChunk) << "leaving live mode stops capture";
  EXPECT_TRUE(screen->canvas()->isVisible());
  EXPECT_TRUE(menuButton->isVisible());
  EXPECT_EQ(screen->menuEntry(QStringLiteral("live_mode"))->text(), QStringLiteral("Enable Live Pedagogy"));

  // Entering again starts with an empty history.
  ASSERT_TRUE(test::chooseFromMenuButton(menuButton, QStringLiteral("Enable Live Pedagogy")));
  QTRY_VERIFY(liveView() && liveView()->isVisible());
  // The first visit left two entries, so an empty history shows that nothing was carried over into
  // the new view.
  EXPECT_TRUE(liveView()->pitchHistory().empty());
}
