/*
 * Takes, restores and serialises snapshots of a per-stem map. An entry is an ordered list of stem
 * names with shared values, filled either from a live map or from parsed JSON, and both kinds go
 * through the same restore and text paths.
 */
#include "models/edit_history.h"

namespace tonvik {

// Parsing is told not to throw; malformed text yields a discarded value, which fromJson turns into
// an empty entry.
HistoryEntry HistoryEntry::fromText(const std::string& text) { return fromJson(Json::parse(text, nullptr, false)); }

HistoryEntry HistoryEntry::fromJson(Json j) {
  HistoryEntry entry;
  if (!j.is_object()) return entry;
  // j is this function's own copy, so its values can be moved out.
  for (auto it = j.begin(); it != j.end(); ++it)
    entry.parts_.push_back(Part{toQ(it.key()), SharedJsonMap::makeShared(std::move(it.value()))});
  return entry;
}

HistoryEntry HistoryEntry::of(const SharedJsonMap& map) {
  HistoryEntry entry;
  entry.parts_.reserve(map.size());
  for (const QString& stem : map.keys()) entry.parts_.push_back(Part{stem, map.shared(stem)});
  return entry;
}

void HistoryEntry::restoreInto(SharedJsonMap& map) const {
  std::vector<std::pair<QString, SharedJsonMap::Shared>> parts;
  parts.reserve(parts_.size());
  for (const Part& part : parts_) parts.emplace_back(part.stem, part.value);
  map.restore(parts);
}

void HistoryEntry::writeText(const TextSink& sink) const {
  // Written stem by stem, so the lists are never copied into one document.
  sink("{");
  bool first = true;
  for (const Part& part : parts_) {
    if (!first) sink(",");
    first = false;
    // Dumping the name as a JSON string adds the quotes and escapes special characters in it.
    sink(Json(toStd(part.stem)).dump());
    sink(":");
    sink(part.value->dump());
  }
  sink("}");
}

std::string HistoryEntry::text() const {
  std::string out;
  writeText([&out](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace tonvik
