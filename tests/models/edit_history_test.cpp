// History entries: they are the JSON text of the map they were taken from, stay
// as they were when the project is edited afterwards, and put back exactly that.
#include <gtest/gtest.h>

#include "models/edit_history.h"

using namespace tonvik;

namespace {

OrderedMap<QString, Json> project() {
  OrderedMap<QString, Json> map;
  map.insertOrAssign("vocals", Json::parse(R"([{"start_time":1.0,"actual_midi":60.5,"semitone_shift":0}])"));
  map.insertOrAssign("bass", Json::parse(R"([{"start_time":0.5,"actual_midi":40.0}])"));
  map.insertOrAssign("drums", Json::array());
  return map;
}

std::string textOf(const OrderedMap<QString, Json>& map) {
  Json j = Json::object();
  for (const auto& [k, v] : map) j[toStd(k)] = v;
  return j.dump();
}

TEST(EditHistory, AnEntryIsTheTextOfItsMapAndSurvivesLaterEdits) {
  HistoryCodec codec;
  OrderedMap<QString, Json> map = project();
  const std::string before = textOf(map);
  const HistoryEntry first = codec.encode(map);
  EXPECT_EQ(first.text(), before);
  EXPECT_EQ(HistoryEntry::fromText(before).text(), before);

  (*map.get("vocals"))[0]["semitone_shift"] = 2;
  const HistoryEntry second = codec.encode(map);
  EXPECT_EQ(first.text(), before) << "an edit after the snapshot must not reach it";
  EXPECT_EQ(second.text(), textOf(map));

  // Edited again in place, then put back: every stem is as it was.
  (*map.get("bass"))[0]["isMuted"] = true;
  map.remove("drums");
  codec.apply(first, map);
  EXPECT_EQ(textOf(map), before);
  codec.apply(second, map);
  EXPECT_EQ((*map.get("vocals"))[0]["semitone_shift"], 2);
  EXPECT_FALSE((*map.get("bass"))[0].contains("isMuted"));
}

TEST(EditHistory, EntriesFromTextAndFromAnotherCodecApplyAlike) {
  const std::string archived = R"({"vocals":[{"cents_shift":12}],"piano":[]})";
  struct Case {
    const char* name;
    HistoryEntry entry;
  };
  HistoryCodec other;
  OrderedMap<QString, Json> source;
  source.insertOrAssign("vocals", Json::parse(R"([{"cents_shift":12}])"));
  source.insertOrAssign("piano", Json::array());
  for (const Case& c : {Case{"text", HistoryEntry::fromText(archived)}, Case{"codec", other.encode(source)},
                        Case{"not an object", HistoryEntry::fromText("[1,2]")}}) {
    HistoryCodec codec;
    OrderedMap<QString, Json> map = project();
    codec.encode(map);
    codec.apply(c.entry, map);
    EXPECT_EQ(textOf(map), c.entry.text()) << c.name;
  }
  EXPECT_EQ(HistoryEntry::fromText("[1,2]").text(), "{}");
}

TEST(EditHistory, ApplyingKeepsTheMapsOwnListsIndependentOfTheEntry) {
  HistoryCodec codec;
  OrderedMap<QString, Json> map = project();
  const HistoryEntry entry = codec.encode(map);
  codec.apply(entry, map);
  (*map.get("vocals"))[0]["cents_shift"] = 7;  // an edit after the undo
  OrderedMap<QString, Json> again = project();
  codec.apply(entry, again);
  EXPECT_FALSE((*again.get("vocals"))[0].contains("cents_shift"));
  EXPECT_EQ(entry.text(), textOf(project()));
}

}  // namespace
