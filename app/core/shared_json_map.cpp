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
  other.reset();
  otherDiff.clear();
}

void SharedJsonMap::Revision::log(std::size_t index) {
  if (edits.size() >= kMaxLoggedEdits) return restart();
  edits.emplace_back(nextSequence(), index);
  if (!other.expired()) otherDiff.push_back(index);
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
  Revision& revision = it->revision;
  if (it->value.use_count() > 1) {
    // The copy starts equal to the value the snapshots keep.
    revision.other = it->value;
    revision.otherDiff.clear();
    makeOwn(it->value);
  }
  revision.log(index);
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
  const auto it = find(key);
  if (it != items_.end()) {
    putBack(*it, value);
  } else {
    items_.push_back(Item{key, std::const_pointer_cast<Json>(value), {}});
  }
}

void SharedJsonMap::putBack(Item& item, const Shared& value) {
  if (item.value == value) return;  // the value it holds: nothing changes
  Revision& revision = item.revision;
  const bool isOther = !revision.other.expired() && !revision.other.owner_before(value) &&
                       !value.owner_before(revision.other) && item.value && value &&
                       item.value->size() == value->size();
  if (!isOther) {
    item.value = std::const_pointer_cast<Json>(value);
    revision.restart();
    return;
  }
  // Swapped: the value put back differs from the one it replaces where the
  // two were known to differ, and the replaced one becomes the other.
  std::vector<std::size_t> diff = std::move(revision.otherDiff);
  std::sort(diff.begin(), diff.end());
  diff.erase(std::unique(diff.begin(), diff.end()), diff.end());
  revision.other = item.value;
  item.value = std::const_pointer_cast<Json>(value);
  revision.otherDiff.clear();
  for (std::size_t index : diff) {
    revision.log(index);
    if (revision.edits.empty()) return;  // the log restarted: readers read the whole value
  }
}

void SharedJsonMap::restore(const std::vector<std::pair<QString, Shared>>& parts) {
  std::vector<Item> restored;
  restored.reserve(parts.size());
  std::vector<bool> taken(items_.size(), false);
  for (const auto& [key, value] : parts) {
    std::size_t at = 0;
    while (at < items_.size() && (taken[at] || items_[at].key != key)) ++at;
    if (at < items_.size()) {
      taken[at] = true;
      restored.push_back(std::move(items_[at]));
      putBack(restored.back(), value);
    } else {
      restored.push_back(Item{key, std::const_pointer_cast<Json>(value), {}});
    }
  }
  items_ = std::move(restored);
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
