#pragma once
// The note-edit history. An entry stands for the JSON text of a whole per-stem
// map (every stem's notes, or every stem's contour) at one moment: text() is
// exactly that text, in the map's order, and an entry made from such a text
// (a project archive's history) behaves the same as one taken here.
//
// Entries share each stem's list with the entries before them while the stem
// is unchanged, so a snapshot of a large project copies only the stems that
// were edited since the last one, and an undo replaces only the stems that
// differ. Shared lists are immutable.
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/ordered_map.h"

namespace tonvik {

class HistoryEntry {
 public:
  HistoryEntry() = default;
  // An entry from its JSON text; a text that is not a JSON object stands for
  // an empty map.
  static HistoryEntry fromText(const std::string& text);
  // The same from the parsed text; anything but an object is an empty map.
  static HistoryEntry fromJson(Json map);

  // The JSON encoding of the map: {"stem":[...],...}
  std::string text() const;
  bool operator==(const HistoryEntry& other) const { return text() == other.text(); }

 private:
  friend class HistoryCodec;
  struct Part {
    QString stem;
    std::shared_ptr<const Json> value;
  };
  std::vector<Part> parts_;
};

// Takes entries of one map and puts them back, remembering the list of each
// stem it last saw so that unchanged stems are neither copied nor replaced.
class HistoryCodec {
 public:
  HistoryEntry encode(const OrderedMap<QString, Json>& map);
  // Makes `map` equal to the entry: stems that already hold the entry's list
  // are kept as they are, the others get a copy; stems missing from the entry
  // are removed and the entry's order is restored.
  void apply(const HistoryEntry& entry, OrderedMap<QString, Json>& map);
  // Forgets what it saw (a new project).
  void clear() { seen_.clear(); }

 private:
  std::shared_ptr<const Json> shared(const QString& stem, const Json& value);
  std::map<QString, std::shared_ptr<const Json>> seen_;
};

}  // namespace tonvik
