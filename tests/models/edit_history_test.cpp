// History entries: they are the JSON text of the map they were taken from, stay
// as they were when the project is edited afterwards, and put back exactly
// that; the map and its entries share stems until one side changes.
#include <gtest/gtest.h>

#include "models/edit_history.h"

using namespace tonvik;

namespace {

SharedJsonMap project() {
  SharedJsonMap map;
  map.insertOrAssign("vocals", Json::parse(R"([{"start_time":1.0,"actual_midi":60.5,"semitone_shift":0}])"));
  map.insertOrAssign("bass", Json::parse(R"([{"start_time":0.5,"actual_midi":40.0}])"));
  map.insertOrAssign("drums", Json::array());
  return map;
}

std::string textOf(const SharedJsonMap& map) {
  Json j = Json::object();
  for (const auto& [k, v] : map) j[toStd(k)] = v;
  return j.dump();
}

TEST(EditHistory, AnEntryIsTheTextOfItsMapAndSurvivesLaterEdits) {
  SharedJsonMap map = project();
  const std::string before = textOf(map);
  const HistoryEntry first = HistoryEntry::of(map);
  EXPECT_EQ(first.text(), before);
  EXPECT_EQ(HistoryEntry::fromText(before).text(), before);

  (*map.edit("vocals"))[0]["semitone_shift"] = 2;
  const HistoryEntry second = HistoryEntry::of(map);
  EXPECT_EQ(first.text(), before) << "an edit after the snapshot must not reach it";
  EXPECT_EQ(second.text(), textOf(map));

  // Edited again in place, then put back: every stem is as it was.
  (*map.edit("bass"))[0]["isMuted"] = true;
  map.remove("drums");
  first.restoreInto(map);
  EXPECT_EQ(textOf(map), before);
  second.restoreInto(map);
  EXPECT_EQ((*map.get("vocals"))[0]["semitone_shift"], 2);
  EXPECT_FALSE((*map.get("bass"))[0].contains("isMuted"));
  EXPECT_EQ(first.text(), before);
  EXPECT_EQ(second.text(), textOf(map));
}

TEST(EditHistory, EntriesFromTextAndFromAnotherMapRestoreAlike) {
  const std::string archived = R"({"vocals":[{"cents_shift":12}],"piano":[]})";
  struct Case {
    const char* name;
    HistoryEntry entry;
  };
  SharedJsonMap source;
  source.insertOrAssign("vocals", Json::parse(R"([{"cents_shift":12}])"));
  source.insertOrAssign("piano", Json::array());
  for (const Case& c : {Case{"text", HistoryEntry::fromText(archived)}, Case{"map", HistoryEntry::of(source)},
                        Case{"not an object", HistoryEntry::fromText("[1,2]")}}) {
    SharedJsonMap map = project();
    c.entry.restoreInto(map);
    EXPECT_EQ(textOf(map), c.entry.text()) << c.name;
    // Changing the restored map leaves the entry (and the map it came from) alone.
    if (Json* vocals = map.edit("vocals")) (*vocals)[0]["cents_shift"] = 99;
    EXPECT_EQ(c.entry.text(), c.name == std::string("not an object") ? "{}" : archived) << c.name;
  }
  EXPECT_EQ((*source.get("vocals"))[0]["cents_shift"], 12);
  EXPECT_EQ(HistoryEntry::fromText("[1,2]").text(), "{}");
}

TEST(EditHistory, RestoringKeepsTheMapsOwnListsIndependentOfTheEntry) {
  SharedJsonMap map = project();
  const HistoryEntry entry = HistoryEntry::of(map);
  entry.restoreInto(map);
  (*map.edit("vocals"))[0]["cents_shift"] = 7;  // an edit after the undo
  SharedJsonMap again = project();
  entry.restoreInto(again);
  EXPECT_FALSE((*again.get("vocals"))[0].contains("cents_shift"));
  EXPECT_EQ(entry.text(), textOf(project()));
}

// Every way of changing the map leaves an entry taken before untouched, and
// an entry taken of an unchanged stem shares it instead of copying it.
TEST(EditHistory, OnlyAChangedStemIsCopied) {
  SharedJsonMap map = project();
  const HistoryEntry entry = HistoryEntry::of(map);
  const Json* bassBefore = map.get("bass");
  const Json* vocalsBefore = map.get("vocals");

  struct Change {
    const char* name;
    void (*apply)(SharedJsonMap&);
  };
  const Change changes[] = {
      {"edit", [](SharedJsonMap& m) { (*m.edit("vocals"))[0]["cents_shift"] = 7; }},
      {"operator[]", [](SharedJsonMap& m) { m["vocals"][0]["cents_shift"] = 8; }},
      {"insertOrAssign", [](SharedJsonMap& m) { m.insertOrAssign("vocals", Json::array()); }},
  };
  for (const Change& c : changes) {
    SharedJsonMap copy = map;  // shares every stem with `map` and `entry`
    c.apply(copy);
    EXPECT_EQ(entry.text(), textOf(project())) << c.name;
    EXPECT_EQ(textOf(map), textOf(project())) << c.name;
    EXPECT_EQ(copy.get("bass"), bassBefore) << c.name << ": an unchanged stem stays shared";
    EXPECT_NE(copy.get("vocals"), vocalsBefore) << c.name;
  }
  // Sole holder again: changing in place, no copy.
  SharedJsonMap alone = project();
  const Json* own = alone.get("vocals");
  (*alone.edit("vocals"))[0]["cents_shift"] = 1;
  EXPECT_EQ(alone.get("vocals"), own);
}

}  // namespace
