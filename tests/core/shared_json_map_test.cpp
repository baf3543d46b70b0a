// What a reader of a shared map learns about changes since it last looked:
// single elements edited in place are named, every other kind of change
// (replacing, editing the whole value, a snapshot put back, another map's
// copy) sends it back to the whole value.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/shared_json_map.h"
#include "models/edit_history.h"

using namespace tonvik;

namespace {

const QString kVocals = QStringLiteral("vocals");

// Each element of "vocals" starts with "n" equal to its index, so a changed element is easy to
// tell. "bass" is a bystander for edits that must not show up under "vocals". Every call builds a
// separate map, whose stamps do not fit any other.
SharedJsonMap project() {
  SharedJsonMap map;
  map.insertOrAssign(kVocals, Json::parse(R"([{"n":0},{"n":1},{"n":2},{"n":3}])"));
  map.insertOrAssign(QStringLiteral("bass"), Json::array({1, 2}));
  return map;
}

// A failed ASSERT here returns from this helper only. It keeps the null pointer from being used,
// but the calling test runs on with the failure recorded.
void setElement(SharedJsonMap& map, std::size_t index, int value) {
  Json* element = map.editElement(kVocals, index);
  ASSERT_NE(element, nullptr) << index;
  (*element)["n"] = value;
}

// Runs every case on a fresh map: stamp, change, then ask what changed since the stamp. Only the
// "vocals" key is asked about, so changes to other keys must come back as no change.
TEST(SharedJsonMap, ChangesSinceAStampNameTheEditedElementsOrTheWholeValue) {
  // When whole is true, elements is expected to be empty: the two kinds of answer are not mixed.
  struct Case {
    const char* name;
    std::function<void(SharedJsonMap&)> change;
    bool whole;
    std::vector<std::size_t> elements;
  };
  const std::vector<Case> cases = {
      {"nothing", [](SharedJsonMap&) {}, false, {}},
      {"one element", [](SharedJsonMap& m) { setElement(m, 2, 20); }, false, {2}},
      {"elements once each, ascending",
       [](SharedJsonMap& m) {
         // Three writes to indices 3, 1 and 3 come back as {1, 3}: sorted, with the repeat merged.
         setElement(m, 3, 30);
         setElement(m, 1, 10);
         setElement(m, 3, 31);
       },
       false,
       {1, 3}},
      {"another stem's edit", [](SharedJsonMap& m) { (*m.edit(QStringLiteral("bass")))[0] = 9; }, false, {}},
      {"the whole value edited", [](SharedJsonMap& m) { m.edit(kVocals)->push_back(Json::object()); }, true, {}},
      {"an element, then the whole value",
       [](SharedJsonMap& m) {
         // The element edit is swallowed by the whole-value edit after it, so index 0 is not
         // listed.
         setElement(m, 0, 5);
         (*m.edit(kVocals))[1]["n"] = 6;
       },
       true,
       {}},
      {"operator[]", [](SharedJsonMap& m) { m[kVocals][0]["n"] = 7; }, true, {}},
      {"replaced",
       [](SharedJsonMap& m) {
         m.insertOrAssign(kVocals, Json::array({1, 2, 3, 4}));
       },
       true,
       {}},
      {"its own value put back",
       [](SharedJsonMap& m) {
         // Putting back the very same shared value counts as no change. What decides is identity
         // and not equal content: the next case puts back an equal copy and gets the whole value.
         const auto same = m.shared(kVocals);
         m.assignShared(kVocals, same);
       },
       false,
       {}},
      {"a value made elsewhere put back",
       [](SharedJsonMap& m) { m.assignShared(kVocals, SharedJsonMap::makeShared(*m.get(kVocals))); },
       true,
       {}},
      {"removed", [](SharedJsonMap& m) { m.remove(kVocals); }, true, {}},
      {"removed and added again",
       [](SharedJsonMap& m) {
         // Copied out first, because clear() drops the map's value. The content added again is
         // equal, yet the reader is sent to the whole value.
         const Json same = *m.get(kVocals);
         m.clear();
         m.insertOrAssign(kVocals, same);
       },
       true,
       {}},
      {"replaced by a copy of itself", [](SharedJsonMap& m) { m = SharedJsonMap(m); }, true, {}},
      {"an index past the end", [](SharedJsonMap& m) { EXPECT_EQ(m.editElement(kVocals, 4), nullptr); }, false, {}},
      {"an element of no array",
       [](SharedJsonMap& m) {
         // An element can only be edited inside an array. The refused call must also leave
         // "vocals" without a reported change.
         m.insertOrAssign(QStringLiteral("drums"), Json::object({{"a", 1}}));
         EXPECT_EQ(m.editElement(QStringLiteral("drums"), 0), nullptr);
       },
       false,
       {}},
  };
  for (const Case& c : cases) {
    SharedJsonMap map = project();
    setElement(map, 0, 100);  // edits before the stamp are not reported
    const SharedJsonMap::Stamp seen = map.stamp(kVocals);
    c.change(map);
    const SharedJsonMap::Changes changes = map.changesSince(kVocals, seen);
    EXPECT_EQ(changes.whole, c.whole) << c.name;
    EXPECT_EQ(changes.elements, c.elements) << c.name;
    if (!changes.whole) {
      // A stamp taken after the change has nothing behind it, so no element may be repeated to a
      // reader that has caught up.
      EXPECT_TRUE(map.changesSince(kVocals, map.stamp(kVocals)).elements.empty()) << c.name;
    }
  }
}

TEST(SharedJsonMap, AnElementEditLeavesSnapshotsAsTheyWereAndIsStillReportedAlone) {
  SharedJsonMap map = project();
  const SharedJsonMap::Stamp seen = map.stamp(kVocals);
  // While the snapshot is held, the value has two owners, so the edit must not write through to
  // it. Element 1 therefore reads 1 in the snapshot and 11 in the map, and the change is still
  // told as {1}.
  const SharedJsonMap::Shared snapshot = map.shared(kVocals);
  setElement(map, 1, 11);
  EXPECT_EQ((*snapshot)[1]["n"], 1) << "the snapshot kept its value";
  EXPECT_EQ((*map.get(kVocals))[1]["n"], 11);
  const SharedJsonMap::Changes changes = map.changesSince(kVocals, seen);
  EXPECT_FALSE(changes.whole);
  EXPECT_EQ(changes.elements, std::vector<std::size_t>{1});
}

TEST(SharedJsonMap, UndoAndRedoOfElementEditsNameTheElements) {
  SharedJsonMap map = project();
  const HistoryEntry beforeEdits = HistoryEntry::of(map);
  setElement(map, 1, 10);
  setElement(map, 3, 30);
  // The stamp of a reader that has seen both edits. Going back from here alters the same two
  // elements, so the undo is reported as {1, 3}.
  const SharedJsonMap::Stamp edited = map.stamp(kVocals);

  // Undo: the snapshot the edits were made after.
  const HistoryEntry afterEdits = HistoryEntry::of(map);
  beforeEdits.restoreInto(map);
  EXPECT_EQ((*map.get(kVocals))[1]["n"], 1);
  SharedJsonMap::Changes changes = map.changesSince(kVocals, edited);
  EXPECT_FALSE(changes.whole);
  EXPECT_EQ(changes.elements, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(map.keys(), (std::vector<QString>{kVocals, QStringLiteral("bass")}));

  // Redo, and an edit after it: still element by element.
  const SharedJsonMap::Stamp undone = map.stamp(kVocals);
  afterEdits.restoreInto(map);
  setElement(map, 2, 20);
  EXPECT_EQ((*map.get(kVocals))[3]["n"], 30);
  // Seen from the undone state, the redo changes 1 and 3 and the new edit adds 2, which gives {1,
  // 2, 3}.
  changes = map.changesSince(kVocals, undone);
  EXPECT_FALSE(changes.whole);
  EXPECT_EQ(changes.elements, (std::vector<std::size_t>{1, 2, 3}));

  // A snapshot from further back is the whole value again.
  const SharedJsonMap::Stamp redone = map.stamp(kVocals);
  // The map now also holds the edit of element 2, so this snapshot is no longer the direct
  // neighbour of the current value.
  beforeEdits.restoreInto(map);
  EXPECT_TRUE(map.changesSince(kVocals, redone).whole);
}

TEST(SharedJsonMap, AReaderFollowingTheChangesAlwaysHoldsTheValue) {
  // Random edits, whole changes, snapshots, undos and redos; the reader copies
  // only what it is told changed and must always match the map.
  std::mt19937 rng(7);
  // The generator is seeded once, outside this loop, so the rounds differ from each other while a
  // failing round and step come back on the next run.
  for (int round = 0; round < 20; ++round) {
    SharedJsonMap map = project();
    std::vector<HistoryEntry> undo, redo;
    Json mirror = *map.get(kVocals);
    SharedJsonMap::Stamp seen = map.stamp(kVocals);
    int wholes = 0;
    for (int step = 0; step < 200; ++step) {
      // Three of eight draws edit an element, one takes a snapshot, one undoes, one redoes, one
      // may edit the whole value, and the last does nothing.
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2: setElement(map, rng() % 4, static_cast<int>(rng() % 1000)); break;
        case 3:
          undo.push_back(HistoryEntry::of(map));
          redo.clear();
          break;
        case 4:
          if (!undo.empty()) {
            // The current state has to be saved before restoreInto overwrites it, or the redo
            // would have nothing to return to.
            redo.push_back(HistoryEntry::of(map));
            undo.back().restoreInto(map);
            undo.pop_back();
          }
          break;
        case 5:
          if (!redo.empty()) {
            undo.push_back(HistoryEntry::of(map));
            redo.back().restoreInto(map);
            redo.pop_back();
          }
          break;
        case 6:
          // Taken in one of four draws of this case, so about one step in 32 edits the whole
          // value.
          if (rng() % 4 == 0) (*map.edit(kVocals))[rng() % 4]["n"] = -1;
          break;
        default: break;
      }
      const SharedJsonMap::Changes changes = map.changesSince(kVocals, seen);
      if (changes.whole) {
        mirror = *map.get(kVocals);
        ++wholes;
      } else {
        // Only the named elements are copied. An index left out of the answer leaves a stale
        // element in the mirror, and the comparison below fails at that step.
        for (std::size_t i : changes.elements) mirror[i] = (*map.get(kVocals))[i];
      }
      // Renewed after every step, so each answer covers exactly one step.
      seen = map.stamp(kVocals);
      ASSERT_EQ(mirror, *map.get(kVocals)) << "round " << round << " step " << step;
    }
    EXPECT_LT(wholes, 200) << "most changes are told element by element";
  }
}

TEST(SharedJsonMap, AStampMatchesOnlyItsOwnMapAndMovesWithIt) {
  SharedJsonMap map = project();
  const SharedJsonMap::Stamp seen = map.stamp(kVocals);
  // A key that is not in the map has the default stamp.
  EXPECT_EQ(SharedJsonMap::Stamp{}, project().stamp(QStringLiteral("missing")));
  EXPECT_TRUE(project().changesSince(kVocals, seen).whole) << "an equal map made apart";
  SharedJsonMap copy = map;
  EXPECT_TRUE(copy.changesSince(kVocals, seen).whole) << "a copy changes apart from its original";
  // The stamp goes along with the move, so an edit in the new map is still reported by element.
  // The old map is not used after this.
  SharedJsonMap moved = std::move(map);
  setElement(moved, 3, 33);
  EXPECT_EQ(moved.changesSince(kVocals, seen).elements, std::vector<std::size_t>{3});
  // Even a default stamp, equal to that of a missing key, yields the whole value when there is no
  // value to follow.
  EXPECT_TRUE(SharedJsonMap().changesSince(kVocals, SharedJsonMap::Stamp{}).whole);
}

TEST(SharedJsonMap, ALongRunOfElementEditsEndsInTheWholeValue) {
  SharedJsonMap map = project();
  const SharedJsonMap::Stamp seen = map.stamp(kVocals);
  bool whole = false;
  // The stamp stays where it was, so the edits pile up behind it until the answer turns to the
  // whole value. The 10000 only keeps the loop finite.
  for (int i = 0; i < 10000 && !whole; ++i) {
    setElement(map, static_cast<std::size_t>(i % 4), i);
    whole = map.changesSince(kVocals, seen).whole;
  }
  EXPECT_TRUE(whole) << "the log of element edits is bounded";
  // A reader that looks after every edit gets them one by one, but for the
  // rare edit that starts the log afresh.
  SharedJsonMap::Stamp last = map.stamp(kVocals);
  int wholes = 0;
  for (int i = 0; i < 10000; ++i) {
    setElement(map, 2, i);
    const SharedJsonMap::Changes changes = map.changesSince(kVocals, last);
    if (changes.whole) {
      ++wholes;
    } else {
      ASSERT_EQ(changes.elements, std::vector<std::size_t>{2}) << i;
    }
    last = map.stamp(kVocals);
  }
  // At most 3 restarts in 10000 edits means that the log has to take thousands of edits between
  // them.
  EXPECT_LE(wholes, 3);
}

}  // namespace
