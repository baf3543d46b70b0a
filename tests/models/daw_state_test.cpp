/*
 * Checks a TonvikDAWState built on its own, without a fixture: starting values, channel records,
 * pitch ranges, busy flags, redraw signals and logging. The channel and note tests write through a
 * reference that the state hands out and then look at its maps to see whether the write was kept.
 * Redraw signals arrive only once the event loop runs, and the logging test puts its own sink into
 * the process-wide context and removes it again.
 */
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "core/app_context.h"
#include "main/tonvik_daw_state.h"
#include "support/fake_platform.h"

using namespace tonvik;

// What a fresh workstation promises the user, rather than its field list: an
// idle, audible project whose loop, markers and trims cover the whole song,
// and a stem catalogue whose keys can safely become file names.
TEST(DawStateInitialValues, FreshWorkstationIsIdleAudibleAndCoversTheSong) {
  TonvikDAWState s;
  EXPECT_FALSE(s.isBusy());
  EXPECT_FALSE(s.hasSession);
  EXPECT_FALSE(s.currentTaskId.has_value());
  EXPECT_TRUE(s.rawNotes().empty());
  for (const auto& [name, cs] : s.channelStates)
    EXPECT_GT(s.getEffectiveVolume(name), 0.0) << name.toStdString() << " starts silent";
  ASSERT_EQ(s.markers.size(), 2u);
  EXPECT_DOUBLE_EQ(s.markers.front().timeSec, 0.0);
  EXPECT_DOUBLE_EQ(s.markers.back().timeSec, s.loopEnd);
  EXPECT_LE(s.loopEnd, s.songDuration);
  EXPECT_LE(s.trimStart, 0.0);
  EXPECT_GE(s.trimEnd, s.songDuration);
  EXPECT_LT(s.minMidi(), s.maxMidi());

  QStringList all =
      TonvikDAWStateBase::popRockStems + TonvikDAWStateBase::orchestralStems + TonvikDAWStateBase::forensicStems;
  // The count is taken before duplicates are removed, so a difference means that a key is listed
  // twice.
  const int count = static_cast<int>(all.size());
  all.removeDuplicates();
  EXPECT_EQ(all.size(), count) << "a stem key in two catalogue groups";
  for (const QString& key : all) {
    EXPECT_TRUE(DawAudioController::isSafePathComponent(key)) << key.toStdString();
    EXPECT_EQ(key, key.toLower()) << key.toStdString();
  }
}

TEST(GetChannelState, CreatesMissingRecordsWithMutedLayersAndMeters) {
  TonvikDAWState s;
  EXPECT_FALSE(s.getChannelState(QStringLiteral("synth")).isMuted);  // the initial record
  // With the initial records gone, the first lookup of each name below has to create one, and the
  // defaults apply: synth, instrumental and original start muted, drums does not.
  s.channelStates.clear();                                           // as after a new project
  for (const char* muted : {"synth", "instrumental", "original"})
    EXPECT_TRUE(s.getChannelState(QString::fromLatin1(muted)).isMuted) << muted;
  EXPECT_FALSE(s.getChannelState(QStringLiteral("drums")).isMuted);
  EXPECT_TRUE(s.meterLevels.contains(QStringLiteral("drums")));
  EXPECT_DOUBLE_EQ(s.meterLevel(QStringLiteral("drums")).value(), 0.0);

  // The record is returned by reference, so the volume written here is found by the next lookup.
  s.getChannelState(QStringLiteral("drums")).volume = 0.3;
  EXPECT_DOUBLE_EQ(s.getChannelState(QStringLiteral("drums")).volume, 0.3);
  EXPECT_EQ(s.channelStates.keys().back(), QStringLiteral("drums"));
}

// When the selection has no stored list, editRawNotes hands out a list that belongs to no stem:
// the push works but neither creates an entry nor shows up in rawNotes. With an entry, even an
// empty one, the push lands in the map.
TEST(RawNotes, WithoutSelectionEditsGoNowhere) {
  TonvikDAWState s;
  s.editRawNotes().push_back(Json{{"start_time", 1.0}});
  EXPECT_TRUE(s.allStemsNotes.empty());
  EXPECT_TRUE(s.rawNotes().empty());

  s.allStemsNotes[QStringLiteral("vocals")] = Json::array();
  s.selectedStem = QStringLiteral("vocals");
  s.editRawNotes().push_back(Json{{"start_time", 1.0}});
  EXPECT_EQ(s.allStemsNotes.get(QStringLiteral("vocals"))->size(), 1u);

  s.selectedStem = QStringLiteral("bass");  // selected but no notes yet
  s.editRawNotes().push_back(Json{{"start_time", 2.0}});
  EXPECT_FALSE(s.allStemsNotes.contains(QStringLiteral("bass")));
  EXPECT_TRUE(s.continuousXray().empty());
}

struct RangeCase {
  const char* stem;
  int minMidi;
  int maxMidi;
};

class PitchRange : public ::testing::TestWithParam<RangeCase> {};

// The whole key is compared: contrabass is a case of its own, while bass2 contains a listed name
// and still gets the default 36 to 84.
TEST_P(PitchRange, DependsOnWholeStemKey) {
  TonvikDAWState s;
  s.selectedStem = QString::fromLatin1(GetParam().stem);
  EXPECT_EQ(s.minMidi(), GetParam().minMidi);
  EXPECT_EQ(s.maxMidi(), GetParam().maxMidi);
}

// A test name may not be empty, so the case without a stem is called none.
INSTANTIATE_TEST_SUITE_P(
    Stems, PitchRange,
    ::testing::Values(RangeCase{"bass", 21, 72}, RangeCase{"contrabass", 21, 72}, RangeCase{"tuba", 21, 72},
                      RangeCase{"violin", 55, 108}, RangeCase{"flute", 55, 108}, RangeCase{"piano", 21, 108},
                      RangeCase{"original", 21, 108}, RangeCase{"vocals", 36, 84}, RangeCase{"vocals2", 36, 84},
                      RangeCase{"bass2", 36, 84}, RangeCase{"", 36, 84}),
    [](const auto& info) { return *info.param.stem ? std::string(info.param.stem) : std::string("none"); });

// Pointers to members let one loop set each flag by itself on a new state, so one flag cannot hide
// another that isBusy misses.
TEST(IsBusy, AnyBusyFlagMakesTheWorkstationBusy) {
  using Flag = bool TonvikDAWStateBase::*;
  for (Flag f : {&TonvikDAWStateBase::isProcessing, &TonvikDAWStateBase::isRenderingStem,
                 &TonvikDAWStateBase::isExporting, &TonvikDAWStateBase::isRenderingSynth,
                 &TonvikDAWStateBase::isXrayProcessing, &TonvikDAWStateBase::isImporting}) {
    TonvikDAWState s;
    EXPECT_FALSE(s.isBusy());
    s.*f = true;
    EXPECT_TRUE(s.isBusy());
  }
  TonvikDAWState s;
  s.isAiInspecting = true;  // its own overlay, not the transport lock
  EXPECT_FALSE(s.isBusy());
}

TEST(ChangeAndRedraw, ChangesInOneTurnCoalesceIntoOneNotification) {
  TonvikDAWState s;
  QSignalSpy spy(&s, &TonvikDAWStateBase::changed);
  s.update([&] { s.zoomX = 80; });
  s.update([&] { s.zoomY = 10; });
  s.notifyChanged();
  EXPECT_EQ(spy.count(), 0);  // deferred to the event loop
  ASSERT_TRUE(tonvik::test::waitUntil([&] { return spy.count() > 0; }));
  // Gives a second queued notification the chance to arrive before the count is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(spy.count(), 1);
  EXPECT_DOUBLE_EQ(s.zoomX, 80);

  // This notification is still pending when dispose runs, and it is not delivered afterwards.
  s.notifyChanged();
  s.dispose();
  QCoreApplication::processEvents();
  EXPECT_EQ(spy.count(), 1);  // nothing after disposal
  EXPECT_EQ(s.timelineScroll, nullptr);
}

TEST(EventLog, PrintsAndHandsOverToTheProcessEventLog) {
  std::vector<std::pair<QString, QString>> events;
  appContext().eventLog = makeEventLog([&](const QString& m, const QString& sev) { events.emplace_back(m, sev); });
  TonvikDAWState s;
  s.logToSupabase(QStringLiteral("hello"));
  s.logToSupabase(QStringLiteral("broken"), QStringLiteral("ERROR"));
  // The sink refers to the local vector, so it is dropped before the test ends; the third message
  // then reaches no sink and events stays at two.
  appContext().eventLog.reset();
  s.logToSupabase(QStringLiteral("console only"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(QStringLiteral("hello"), QStringLiteral("INFO")));
  EXPECT_EQ(events[1], std::make_pair(QStringLiteral("broken"), QStringLiteral("ERROR")));
}
