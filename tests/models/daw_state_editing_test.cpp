// The workstation's editing operations: history with the contour maps,
// dirty-state bookkeeping, markers and their menus, loop and trims, zoom with
// its anchors, hiding channels and the new empty project.
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "core/app_context.h"
#include "core/clock.h"
#include "main/tonvik_daw_state.h"
#include "support/fake_platform.h"

using namespace tonvik;

namespace {

// Keys in extra are written last, so they can also replace one of the three base values.
Json note(double start, double end, double midi, Json extra = Json::object()) {
  Json n = {{"start_time", start}, {"end_time", end}, {"actual_midi", midi}};
  for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
  return n;
}

// Each test starts with notes for two stems, a contour for vocals only, and vocals selected and
// equal to its baseline. Members are destroyed in reverse order, so state goes before the scope
// and platform it was built under.
class EditingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setClock(&clock_);
    appContext().eventLog = makeEventLog([this](const QString& m, const QString&) { logs << m; });
    state.allStemsNotes.insertOrAssign("vocals", Json::array({note(1, 2, 60), note(3, 4, 62)}));
    state.allStemsNotes.insertOrAssign("bass", Json::array({note(0, 1, 40)}));
    state.allStemsContinuousXray.insertOrAssign("vocals", Json::array({Json::array({1.0, 60.1})}));
    state.selectedStem = "vocals";
    state.notesBaselines.insertOrAssign("vocals", toQ(state.allStemsNotes.get("vocals")->dump()));
  }
  void TearDown() override {
    // The event log and the clock are reached through globals that point into this fixture, so
    // both are released before its members are destroyed.
    appContext().eventLog.reset();
    setClock(nullptr);
  }

  // The list to change; fetched again after every snapshot, which shares it.
  Json& vocals() { return *state.allStemsNotes.edit("vocals"); }

  test::FakePlatform platform;
  test::ScopedAppContext scope{platform};
  ManualClock clock_{1700000000000};
  TonvikDAWState state;
  QStringList logs;
};

TEST_F(EditingTest, UndoAndRedoRestoreNotesAndContoursOfEveryStem) {
  QSignalSpy autosave(&state, &TonvikDAWStateBase::autoSaveRequested);
  const std::string notesBefore = vocals().dump();
  // The snapshot comes before the edit. It already requests an autosave and marks the selected
  // stem dirty, although no note has changed yet.
  state.registerUndoSnapshot();
  EXPECT_EQ(autosave.count(), 1);
  EXPECT_TRUE(state.dirtyStems.contains("vocals"));
  vocals()[0]["semitone_shift"] = 1;
  (*state.allStemsNotes.edit("bass"))[0]["isMuted"] = true;
  *state.allStemsContinuousXray.edit("vocals") = Json::array();

  state.undo();
  EXPECT_EQ(vocals().dump(), notesBefore);
  // The bass edit is reverted although vocals is the selected stem: an entry holds the whole map,
  // not one stem.
  EXPECT_FALSE((*state.allStemsNotes.get("bass"))[0].contains("isMuted"));
  EXPECT_EQ(state.allStemsContinuousXray.get("vocals")->size(), 1u);
  EXPECT_FALSE(state.dirtyStems.contains("vocals"));  // back at its baseline
  EXPECT_TRUE(state.undoStack.empty());

  state.redo();
  EXPECT_EQ(vocals()[0]["semitone_shift"], 1);
  EXPECT_TRUE(state.allStemsContinuousXray.get("vocals")->empty());
  EXPECT_TRUE(state.dirtyStems.contains("vocals"));
  EXPECT_EQ(state.undoStack.size(), 1u);

  // A new edit after an undo forgets what could have been redone.
  state.undo();
  ASSERT_EQ(state.redoStack.size(), 1u);
  state.registerUndoSnapshot();
  EXPECT_TRUE(state.redoStack.empty());
  EXPECT_TRUE(state.redoStackContinuous.empty());
}

// Undo returns to a state that differs from the baseline in one key. If that key is contour,
// xray_cents or forensics, the stem counts as clean and the baseline text is replaced by the new
// one. cents_shift counts as a real edit, so the stem stays dirty and the old baseline is kept.
TEST_F(EditingTest, AnalysisOnlyDifferencesRefreshTheBaselineInsteadOfMarkingDirty) {
  struct Case {
    const char* key;
    Json value;
    bool dirty;
  };
  for (const Case& c : {Case{"contour", Json::array({0, 12}), false}, Case{"xray_cents", 7.5, false},
                        Case{"forensics", Json::object({{"jitter", 1}}), false}, Case{"cents_shift", 20, true}}) {
    SCOPED_TRACE(c.key);
    state.notesBaselines.insertOrAssign("vocals", toQ(vocals().dump()));
    state.registerUndoSnapshot();
    vocals()[1][c.key] = c.value;  // the edit whose state undo returns to
    const std::string edited = vocals().dump();
    state.registerUndoSnapshot();
    vocals()[0]["semitone_shift"] = 5;
    state.undo();
    EXPECT_EQ(vocals().dump(), edited);
    EXPECT_EQ(state.dirtyStems.contains("vocals"), c.dirty);
    EXPECT_EQ(*state.notesBaselines.get("vocals") == toQ(edited), !c.dirty);
    // The notes and both undo stacks go back to their start so that the next key is tested alone;
    // the next snapshot empties the redo stacks.
    vocals()[1].erase(c.key);
    state.undoStack.clear();
    state.undoStackContinuous.clear();
  }
}

// One note entry is pushed without a contour partner. Undo then restores the notes alone and
// leaves the contour map as it was; redo still brings the two vocals notes back.
TEST_F(EditingTest, ContourHistoryShorterThanNoteHistoryKeepsTheContour) {
  state.undoStack.push_back(HistoryEntry::fromText(R"({"vocals":[]})"));
  state.redoStack.clear();
  state.undo();
  EXPECT_TRUE(vocals().empty());
  EXPECT_EQ(state.allStemsContinuousXray.get("vocals")->size(), 1u);
  state.redo();
  EXPECT_EQ(vocals().size(), 2u);
}

TEST_F(EditingTest, SnapshotWithoutASelectedStemDoesNothing) {
  state.selectedStem.clear();
  state.registerUndoSnapshot();
  EXPECT_TRUE(state.undoStack.empty());
  EXPECT_TRUE(state.dirtyStems.empty());
}

// The distance counts in both directions: 10.05 and 9.95 are each 0.05 s from the marker at 10.
// The case 10.1 must pass although 10.1 - 10.0 comes out slightly below 0.1 in doubles, so a bare
// comparison with 0.1 would refuse it. A playhead at -5 is refused with the same message.
TEST_F(EditingTest, MarkersCloserThanATenthOfASecondAreRefused) {
  struct Case {
    double playheadSec;
    bool added;
  };
  state.markers.push_back(Marker{"mk_x", 10.0, "Marker 3"});
  for (const Case& c : {Case{10.05, false}, Case{9.95, false}, Case{10.1, true}, Case{-5.0, false}}) {
    SCOPED_TRACE(c.playheadSec);
    const size_t before = state.markers.size();
    logs.clear();
    state.playheadPosition = c.playheadSec;
    state.addMarkerAtCurrentPlayhead();
    EXPECT_EQ(state.markers.size(), before + (c.added ? 1 : 0));
    EXPECT_EQ(logs.contains("Marker creation aborted: Too close to an existing marker."), !c.added);
  }
  // New markers are appended, not sorted by time: the one at 10.1 s stands behind mk_end at 30 s.
  // Three markers existed before it, hence the number 4.
  const Marker& added = state.markers.back();
  EXPECT_EQ(added.id, QStringLiteral("mk_1700000000000"));
  EXPECT_EQ(added.label, QStringLiteral("Marker 4"));
  EXPECT_DOUBLE_EQ(added.timeSec, 10.1);

  state.deleteMarker("mk_start");
  EXPECT_EQ(state.markers.front().id, QStringLiteral("mk_end"));
}

// Pairs follow list order with the earlier entry first, so n markers give n(n-1)/2 entries: one
// for two markers, three for three.
TEST_F(EditingTest, MarkerMenusListEveryMarkerAndEveryOrderedPair) {
  const auto pairs = state.loopRegionEntries();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].label, QStringLiteral("Start → End"));
  // The value carries both times in seconds, joined by an underscore; setLoopFromMenuValue reads
  // the same form back.
  EXPECT_EQ(pairs[0].value, QStringLiteral("0.0_30.0"));

  state.markers.push_back(Marker{"mk_1", 75.4, "Marker 3"});
  const auto jumps = state.goToMarkerEntries();
  ASSERT_EQ(jumps.size(), 3u);
  EXPECT_EQ(jumps[0].label, QStringLiteral("Start  00:00"));
  EXPECT_EQ(jumps[2].label, QStringLiteral("Marker 3  01:15"));
  const auto three = state.loopRegionEntries();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].label, QStringLiteral("End → Marker 3"));

  // The end → marker pair gives a start after the end; it is taken as it is.
  state.setLoopFromMenuValue(three[2].value);
  EXPECT_DOUBLE_EQ(state.loopStart, 30.0);
  EXPECT_DOUBLE_EQ(state.loopEnd, 75.4);
  // Choosing a region sets its bounds but does not switch the loop on.
  EXPECT_FALSE(state.isLoopEnabled);
  state.setLoopFromMenuValue("garbage");
  EXPECT_DOUBLE_EQ(state.loopStart, 30.0);
}

TEST_F(EditingTest, TrimActionsAndLoopToggle) {
  state.playheadPosition = 12.5;
  state.setMixStartAtPlayhead();
  state.playheadPosition = 20.0;
  state.setMixEndAtPlayhead();
  EXPECT_DOUBLE_EQ(state.trimStart, 12.5);
  EXPECT_DOUBLE_EQ(state.trimEnd, 20.0);
  state.songDuration = 42.0;
  state.clearTrims();
  EXPECT_DOUBLE_EQ(state.trimStart, 0.0);
  EXPECT_DOUBLE_EQ(state.trimEnd, 42.0);
  state.toggleLoopPlayback();
  EXPECT_TRUE(state.isLoopEnabled);
}

// Horizontal zoom is the width divided by the song length, held to 10..500: 2000 / 3 = 667 becomes
// 500, 2000 / 600 = 3.3 becomes 10, and 2000 / 100 = 20 stays. Vertical zoom is the height divided
// by 49 rows, held to 4..60: 98 / 49 = 2 becomes 4 and 4900 / 49 = 100 becomes 60. A song length
// of 0 gives 50 here instead of a division by zero.
TEST_F(EditingTest, FitToScreenClampsBeyondTheSliderRanges) {
  struct Case {
    double songSec, widthPx, heightPx;
    double zoomX, zoomY;
  };
  state.timelineScroll = std::make_unique<ScrollController>();
  state.pitchScroll = std::make_unique<ScrollController>();
  // "vocals" spans MIDI 36..84: 49 rows.
  for (const Case& c : {Case{3, 2000, 980, 500, 20}, Case{600, 2000, 98, 10, 4}, Case{0, 1500, 4900, 50, 60},
                        Case{100, 2000, 490, 20, 10}}) {
    SCOPED_TRACE(c.songSec);
    state.songDuration = c.songSec;
    state.timelineScroll->attach(c.widthPx, 10000);
    state.pitchScroll->attach(c.heightPx, 1000);
    state.timelineScroll->jumpTo(300);
    state.fitToScreen();
    EXPECT_DOUBLE_EQ(state.zoomX, c.zoomX);
    EXPECT_DOUBLE_EQ(state.zoomY, c.zoomY);
    EXPECT_DOUBLE_EQ(state.timelineScroll->offsetPx(), 0.0);
  }
  state.timelineScroll->detach();
  state.zoomX = 77;
  state.fitToScreen();  // not laid out: nothing happens
  EXPECT_DOUBLE_EQ(state.zoomX, 77);
}

TEST_F(EditingTest, ZoomKeepsTheAnchorInPlace) {
  state.timelineScroll = std::make_unique<ScrollController>();
  state.timelineScroll->attach(1000, 100000);
  state.timelineScroll->jumpTo(500);
  state.zoomX = 50;
  state.setZoomX(100);
  // The time under 350 px ((500 + 350) / 50 = 17 s) is still under 350 px.
  EXPECT_DOUBLE_EQ(state.timelineScroll->offsetPx(), 17 * 100 - 350);
  EXPECT_DOUBLE_EQ(state.zoomX, 100);

  // Vertically the median pitch sounding at the playhead stays at its height.
  state.pitchScroll = std::make_unique<ScrollController>();
  state.pitchScroll->attach(400, 100000);
  state.pitchScroll->jumpTo(100);
  // The deleted note at 50 does not count, and the third note counts with its display_midi 66
  // rather than 67. Counting the deleted note would move the median to 65.
  vocals() = Json::array(
      {note(0, 5, 70), note(0, 5, 64), note(0, 5, 67, {{"display_midi", 66}}), note(0, 5, 50, {{"isDeleted", true}})});
  state.playheadPosition = 2.0;
  state.zoomY = 8;
  // Rows run down from 84, each zoomY high, and the anchor is the middle of its row: 18 * 8 + 4 =
  // 148, which is 48 px below the top of the view. At zoom 20 the middle lies at 370, so the
  // offset must become 322.
  const double screenBefore = (84 - 66) * 8 + 4 - 100.0;  // median of 64, 66, 70
  state.setZoomY(20);
  EXPECT_DOUBLE_EQ((84 - 66) * 20 + 10 - state.pitchScroll->offsetPx(), screenBefore);

  // Not laid out: only the zoom changes.
  state.pitchScroll->detach();
  state.setZoomY(30);
  EXPECT_DOUBLE_EQ(state.zoomY, 30);
}

TEST_F(EditingTest, HiddenChannelsAreRestoredAtTheEnd) {
  for (const char* stem : {"vocals", "bass", "drums"}) {
    state.channels.push_back(AudioChannel::forSeparatedStem(stem, 1));
    state.targetStemsSelection.insert(stem);
    state.generatedStems.insert(stem);
  }
  state.deleteChannel("vocals");
  state.deleteChannel("nothing-like-it");
  ASSERT_EQ(state.hiddenChannels.size(), 1u);
  EXPECT_FALSE(state.targetStemsSelection.contains("vocals"));
  EXPECT_FALSE(state.generatedStems.contains("vocals"));
  EXPECT_TRUE(state.allStemsNotes.contains("vocals"));  // its notes are kept
  // Restoring goes by the id of the hidden record, and the channel comes back at the end of the
  // list rather than in its old first place.
  state.restoreChannel(state.hiddenChannels[0].id);
  ASSERT_EQ(state.channels.size(), 3u);
  EXPECT_EQ(state.channels.back().stemKey, QStringLiteral("vocals"));
  EXPECT_EQ(TonvikDAWState::hideChannelTitle("vocals"), QStringLiteral("Hide \"VOCALS\"?"));
  EXPECT_EQ(TonvikDAWState::hiddenChannelNotice("vocals"), QStringLiteral("Hidden VOCALS. Moved to Trash Bin."));
}

TEST_F(EditingTest, NewProjectForgetsTheSongIncludingItsAudioAndHistory) {
  state.stemAudioBuffers.insertOrAssign("vocals", QByteArray("RIFF"));
  state.registerUndoSnapshot();
  state.undoStackContinuous.push_back(HistoryEntry::fromText("{}"));
  state.redoStackContinuous.push_back(HistoryEntry::fromText("{}"));
  state.markers.push_back(Marker{"mk_1", 5, "Marker 3"});
  state.currentTaskId = QStringLiteral("t");
  state.zoomX = 120;
  state.meterLevel("vocals").setValue(0.7);
  state.resetToNewProject();
  EXPECT_TRUE(state.allStemsNotes.empty());
  EXPECT_TRUE(state.stemAudioBuffers.empty());
  EXPECT_TRUE(state.undoStack.empty());
  EXPECT_TRUE(state.undoStackContinuous.empty());
  EXPECT_TRUE(state.redoStackContinuous.empty());
  EXPECT_EQ(state.markers.size(), 2u);
  EXPECT_FALSE(state.currentTaskId.has_value());
  EXPECT_TRUE(state.selectedStem.isEmpty());
  EXPECT_DOUBLE_EQ(state.meterLevel("vocals").value(), 0.0);
  EXPECT_DOUBLE_EQ(state.zoomX, 120);  // the view is kept
  // The baseline stored in SetUp outlives the reset, unlike the notes it was taken from.
  EXPECT_TRUE(state.notesBaselines.contains("vocals"));
}

}  // namespace
