#include "core/shared_json_map.h"

#include <algorithm>
#include <atomic>

namespace tonvik {

namespace {

// Only the thread that owns the map makes new references to its values, so a
// count of one cannot grow behind this check; a snapshot released meanwhile
// on a worker at most costs a copy that was not needed.
void makeOwn(std::shared_ptr<Json>& value) {
  if (value.use_count() > 1) value = std::make_shared<Json>(*value);
}

// One counter for generations and edits alike: a reader's stamp orders
// against both. Maps live on the thread that owns the state, but copies of
// them (snapshots of documents) may be made on workers.
std::uint64_t nextSequence() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// Past this many logged edits a reader reads the whole value again anyway.
constexpr std::size_t kMaxLoggedEdits = 4096;

}  // namespace

SharedJsonMap::Revision::Revision() : generation(nextSequence()) {}
SharedJsonMap::Revision::Revision(const Revision&) : generation(nextSequence()) {}
SharedJsonMap::Revision& SharedJsonMap::Revision::operator=(const Revision& other) {
  if (this != &other) restart();
  return *this;
}
void SharedJsonMap::Revision::restart() {
  generation = nextSequence();
  edits.clear();
}

std::vector<SharedJsonMap::Item>::iterator SharedJsonMap::find(const QString& key) {
  return std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.key == key; });
}

std::vector<SharedJsonMap::Item>::const_iterator SharedJsonMap::find(const QString& key) const {
  return std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.key == key; });
}

std::vector<QString> SharedJsonMap::keys() const {
  std::vector<QString> out;
  out.reserve(items_.size());
  for (const Item& item : items_) out.push_back(item.key);
  return out;
}

const Json* SharedJsonMap::get(const QString& key) const {
  const auto it = find(key);
  return it == items_.end() ? nullptr : it->value.get();
}

Json* SharedJsonMap::edit(const QString& key) {
  const auto it = find(key);
  if (it == items_.end()) return nullptr;
  makeOwn(it->value);
  it->revision.restart();
  return it->value.get();
}

Json* SharedJsonMap::editElement(const QString& key, std::size_t index) {
  const auto it = find(key);
  if (it == items_.end() || !it->value->is_array() || index >= it->value->size()) return nullptr;
  makeOwn(it->value);
  Revision& revision = it->revision;
  if (revision.edits.size() >= kMaxLoggedEdits)
    revision.restart();
  else
    revision.edits.emplace_back(nextSequence(), index);
  return &(*it->value)[index];
}

Json& SharedJsonMap::operator[](const QString& key) {
  if (Json* value = edit(key)) return *value;
  items_.push_back(Item{key, std::make_shared<Json>(), {}});
  return *items_.back().value;
}

void SharedJsonMap::insertOrAssign(const QString& key, Json value) {
  auto fresh = std::make_shared<Json>(std::move(value));
  const auto it = find(key);
  if (it != items_.end()) {
    it->value = std::move(fresh);
    it->revision.restart();
  } else {
    items_.push_back(Item{key, std::move(fresh), {}});
  }
}

bool SharedJsonMap::remove(const QString& key) {
  const auto it = find(key);
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

SharedJsonMap::Shared SharedJsonMap::shared(const QString& key) const {
  const auto it = find(key);
  return it == items_.end() ? Shared{} : Shared(it->value);
}

void SharedJsonMap::assignShared(const QString& key, const Shared& value) {
  // Every shared value was made mutable (here or by makeShared) and is only
  // changed again after makeOwn has found this map its sole holder.
  auto mutableValue = std::const_pointer_cast<Json>(value);
  const auto it = find(key);
  if (it != items_.end()) {
    it->value = std::move(mutableValue);
    it->revision.restart();
  } else {
    items_.push_back(Item{key, std::move(mutableValue), {}});
  }
}

SharedJsonMap::Stamp SharedJsonMap::stamp(const QString& key) const {
  const auto it = find(key);
  if (it == items_.end()) return {};
  const Revision& r = it->revision;
  return {r.generation, r.edits.empty() ? r.generation : r.edits.back().first};
}

SharedJsonMap::Changes SharedJsonMap::changesSince(const QString& key, const Stamp& seen) const {
  Changes changes;
  const auto it = find(key);
  if (it == items_.end() || it->revision.generation != seen.generation) return changes;
  changes.whole = false;
  for (const auto& [sequence, index] : it->revision.edits)
    if (sequence > seen.sequence) changes.elements.push_back(index);
  std::sort(changes.elements.begin(), changes.elements.end());
  changes.elements.erase(std::unique(changes.elements.begin(), changes.elements.end()), changes.elements.end());
  return changes;
}

}  // namespace tonvik
