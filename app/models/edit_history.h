#pragma once
// The note-edit history. An entry stands for the JSON text of a whole per-stem
// map (every stem's notes, or every stem's contour) at one moment: text() is
// exactly that text, in the map's order, and an entry made from such a text
// (a project archive's history) behaves the same as one taken here.
//
// An entry holds each stem's value as the map shares it, so taking one costs
// a reference per stem, and putting one back hands the same values to the
// map; the map copies a stem only when it is next changed. Held values never
// change.
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/shared_json_map.h"

namespace tonvik {

class HistoryEntry {
 public:
  HistoryEntry() = default;
  // An entry from its JSON text; a text that is not a JSON object stands for
  // an empty map.
  static HistoryEntry fromText(const std::string& text);
  // The same from the parsed text; anything but an object is an empty map.
  static HistoryEntry fromJson(Json map);
  // The map as it is now.
  static HistoryEntry of(const SharedJsonMap& map);

  // Makes `map` equal to the entry: its stems, values and order.
  void restoreInto(SharedJsonMap& map) const;

  // The JSON encoding of the map: {"stem":[...],...}
  std::string text() const;
  // The same text stem by stem.
  void writeText(const TextSink& sink) const;
  bool operator==(const HistoryEntry& other) const { return text() == other.text(); }

 private:
  struct Part {
    QString stem;
    SharedJsonMap::Shared value;
  };
  std::vector<Part> parts_;
};

}  // namespace tonvik
