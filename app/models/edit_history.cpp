#include "models/edit_history.h"

namespace tonvik {

HistoryEntry HistoryEntry::fromText(const std::string& text) { return fromJson(Json::parse(text, nullptr, false)); }

HistoryEntry HistoryEntry::fromJson(Json j) {
  HistoryEntry entry;
  if (!j.is_object()) return entry;
  for (auto it = j.begin(); it != j.end(); ++it)
    entry.parts_.push_back(Part{toQ(it.key()), std::make_shared<const Json>(std::move(it.value()))});
  return entry;
}

std::string HistoryEntry::text() const {
  // Written stem by stem, so the lists are never copied into one document.
  std::string out = "{";
  bool first = true;
  for (const Part& part : parts_) {
    if (!first) out += ',';
    first = false;
    out += Json(toStd(part.stem)).dump();
    out += ':';
    out += part.value->dump();
  }
  out += '}';
  return out;
}

std::shared_ptr<const Json> HistoryCodec::shared(const QString& stem, const Json& value) {
  auto it = seen_.find(stem);
  // Comparing is several times cheaper than copying or encoding, and most
  // stems are unchanged between two snapshots.
  if (it != seen_.end() && *it->second == value) return it->second;
  auto copy = std::make_shared<const Json>(value);
  seen_[stem] = copy;
  return copy;
}

HistoryEntry HistoryCodec::encode(const OrderedMap<QString, Json>& map) {
  HistoryEntry entry;
  entry.parts_.reserve(map.size());
  for (const auto& [stem, value] : map) entry.parts_.push_back(HistoryEntry::Part{stem, shared(stem, value)});
  return entry;
}

void HistoryCodec::apply(const HistoryEntry& entry, OrderedMap<QString, Json>& map) {
  OrderedMap<QString, Json> next;
  for (const HistoryEntry::Part& part : entry.parts_) {
    Json* current = map.get(part.stem);
    auto seen = seen_.find(part.stem);
    // The list in the map is the entry's when this codec last saw it there
    // as this very list and it has not been edited since.
    const bool unchanged = current && seen != seen_.end() && seen->second == part.value && *current == *part.value;
    next.insertOrAssign(part.stem, unchanged ? std::move(*current) : Json(*part.value));
    seen_[part.stem] = part.value;
  }
  map = std::move(next);
}

}  // namespace tonvik
