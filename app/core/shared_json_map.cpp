#include "core/shared_json_map.h"

#include <algorithm>

namespace tonvik {

namespace {

// Only the thread that owns the map makes new references to its values, so a
// count of one cannot grow behind this check; a snapshot released meanwhile
// on a worker at most costs a copy that was not needed.
void makeOwn(std::shared_ptr<Json>& value) {
  if (value.use_count() > 1) value = std::make_shared<Json>(*value);
}

}  // namespace

std::vector<SharedJsonMap::Item>::iterator SharedJsonMap::find(const QString& key) {
  return std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.first == key; });
}

std::vector<SharedJsonMap::Item>::const_iterator SharedJsonMap::find(const QString& key) const {
  return std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.first == key; });
}

std::vector<QString> SharedJsonMap::keys() const {
  std::vector<QString> out;
  out.reserve(items_.size());
  for (const Item& item : items_) out.push_back(item.first);
  return out;
}

const Json* SharedJsonMap::get(const QString& key) const {
  const auto it = find(key);
  return it == items_.end() ? nullptr : it->second.get();
}

Json* SharedJsonMap::edit(const QString& key) {
  const auto it = find(key);
  if (it == items_.end()) return nullptr;
  makeOwn(it->second);
  return it->second.get();
}

Json& SharedJsonMap::operator[](const QString& key) {
  if (Json* value = edit(key)) return *value;
  items_.emplace_back(key, std::make_shared<Json>());
  return *items_.back().second;
}

void SharedJsonMap::insertOrAssign(const QString& key, Json value) {
  auto fresh = std::make_shared<Json>(std::move(value));
  const auto it = find(key);
  if (it != items_.end())
    it->second = std::move(fresh);
  else
    items_.emplace_back(key, std::move(fresh));
}

bool SharedJsonMap::remove(const QString& key) {
  const auto it = find(key);
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

SharedJsonMap::Shared SharedJsonMap::shared(const QString& key) const {
  const auto it = find(key);
  return it == items_.end() ? Shared{} : Shared(it->second);
}

void SharedJsonMap::assignShared(const QString& key, const Shared& value) {
  // Every shared value was made mutable (here or by makeShared) and is only
  // changed again after makeOwn has found this map its sole holder.
  auto mutableValue = std::const_pointer_cast<Json>(value);
  const auto it = find(key);
  if (it != items_.end())
    it->second = std::move(mutableValue);
  else
    items_.emplace_back(key, std::move(mutableValue));
}

}  // namespace tonvik
