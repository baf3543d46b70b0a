#pragma once
// Maps and sets of the workstation state keep insertion order: iteration, the
// first element and JSON output follow the order in which keys were added.
// Sizes are small (a few dozen stems or channels), so a vector with linear
// lookup is both the simplest and the fastest representation.
#include <algorithm>
#include <utility>
#include <vector>

namespace tonvik {

template <typename K, typename V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  void clear() { items_.clear(); }

  iterator find(const K& key) {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& p) { return p.first == key; });
  }
  const_iterator find(const K& key) const {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& p) { return p.first == key; });
  }
  bool contains(const K& key) const { return find(key) != end(); }

  // Inserts a default value at the end when the key is new.
  V& operator[](const K& key) {
    auto it = find(key);
    if (it != end()) return it->second;
    items_.emplace_back(key, V{});
    return items_.back().second;
  }

  // Replaces the value in place (keeping its position) or appends.
  void insertOrAssign(const K& key, V value) {
    auto it = find(key);
    if (it != end())
      it->second = std::move(value);
    else
      items_.emplace_back(key, std::move(value));
  }

  V* get(const K& key) {
    auto it = find(key);
    return it == end() ? nullptr : &it->second;
  }
  const V* get(const K& key) const {
    auto it = find(key);
    return it == end() ? nullptr : &it->second;
  }

  bool remove(const K& key) {
    auto it = find(key);
    if (it == end()) return false;
    items_.erase(it);
    return true;
  }

  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(items_.size());
    for (const auto& p : items_) out.push_back(p.first);
    return out;
  }

  bool operator==(const OrderedMap&) const = default;

 private:
  std::vector<value_type> items_;
};

template <typename T>
class OrderedSet {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;
  OrderedSet() = default;
  OrderedSet(std::initializer_list<T> init) {
    for (const auto& v : init) insert(v);
  }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  void clear() { items_.clear(); }
  const T& first() const { return items_.front(); }

  bool contains(const T& v) const { return std::find(items_.begin(), items_.end(), v) != items_.end(); }
  // Returns false when already present; order of the first insertion is kept.
  bool insert(const T& v) {
    if (contains(v)) return false;
    items_.push_back(v);
    return true;
  }
  bool remove(const T& v) {
    auto it = std::find(items_.begin(), items_.end(), v);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }
  const std::vector<T>& values() const { return items_; }

  bool operator==(const OrderedSet&) const = default;

 private:
  std::vector<T> items_;
};

}  // namespace tonvik
