#pragma once
// Per-stem JSON values (each stem's note list, each stem's contour) that
// snapshots share instead of copying. Reading never copies. Changing a value
// goes through `edit` (or `operator[]`), which first gives the map a copy of
// its own when a snapshot still holds the value — an undo entry, an autosave
// being written, an archive being packed. A snapshot therefore costs one
// reference per stem, and the first change after it copies that stem alone.
//
// A reference from `edit` must not be kept past the next snapshot: the
// snapshot would see later changes made through it.
//
// Readers that keep something derived from a value (the timeline's drawing
// copy of a stem's notes) ask what changed since they last looked: a value
// changed through `editElement` reports the elements edited, any other change
// reports the whole value. A copy of the map starts its values afresh, so a
// stamp taken from one map never matches another.
//
// Keys keep insertion order, like OrderedMap.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "core/json.h"

namespace tonvik {

class SharedJsonMap {
  // Where a value stands: `generation` names one value of one map, replaced
  // by a new one at every change the map cannot describe element by element;
  // `edits` lists the elements changed since (sequence number, index).
  // `other` is the value this one was last copied from or swapped with (a
  // snapshot's, which never changes), differing from it only at `otherDiff`:
  // putting that value back (an undo, then a redo) is reported as those
  // elements edited.
  struct Revision {
    Revision();
    Revision(const Revision&);
    Revision& operator=(const Revision&);
    Revision(Revision&&) noexcept = default;
    Revision& operator=(Revision&&) noexcept = default;
    void restart();
    void log(std::size_t index);

    std::uint64_t generation;
    std::vector<std::pair<std::uint64_t, std::size_t>> edits;
    std::weak_ptr<Json> other;
    std::vector<std::size_t> otherDiff;
  };
  struct Item {
    QString key;
    std::shared_ptr<Json> value;
    Revision revision;
  };

 public:
  // What a snapshot holds of a value; it never changes afterwards.
  using Shared = std::shared_ptr<const Json>;

  // Iterates (key, value) pairs, read-only.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<const QString&, const Json&>;
    using reference = value_type;
    using difference_type = std::ptrdiff_t;

    const_iterator() = default;
    explicit const_iterator(std::vector<Item>::const_iterator at) : at_(at) {}
    value_type operator*() const { return {at_->key, *at_->value}; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    std::vector<Item>::const_iterator at_;
  };

  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  void clear() { items_.clear(); }
  bool contains(const QString& key) const { return find(key) != items_.end(); }
  std::vector<QString> keys() const;

  const Json* get(const QString& key) const;
  // The value to change in place, unshared first; none when the key is absent.
  Json* edit(const QString& key);
  // The same, inserting a null value at the end when the key is new.
  Json& operator[](const QString& key);
  // One element of an array value to change in place, unshared first and
  // logged for `changesSince`; none when the key is absent, the value no
  // array or the index past its end.
  Json* editElement(const QString& key, std::size_t index);
  // Replaces the value (keeping the key's position) or appends it.
  void insertOrAssign(const QString& key, Json value);
  bool remove(const QString& key);

  // The value as a snapshot holds it: later edits of this map do not reach it.
  Shared shared(const QString& key) const;
  // Puts a snapshot's value back under `key` (its position kept, or at the
  // end), shared until either side changes. The value must have been made by
  // this map or by `makeShared`.
  void assignShared(const QString& key, const Shared& value);
  // Makes the map exactly `parts` (keys in that order), each value put back
  // as assignShared does.
  void restore(const std::vector<std::pair<QString, Shared>>& parts);
  // A value that may later be handed to assignShared.
  static Shared makeShared(Json value) { return std::make_shared<Json>(std::move(value)); }

  // What a reader saw of a value; the default matches no value.
  struct Stamp {
    std::uint64_t generation = 0;
    std::uint64_t sequence = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp(const QString& key) const;
  struct Changes {
    bool whole = true;                  // replaced, changed as a whole, absent, or another value
    std::vector<std::size_t> elements;  // otherwise: the elements edited, each once, ascending
  };
  Changes changesSince(const QString& key, const Stamp& seen) const;

 private:
  std::vector<Item>::iterator find(const QString& key);
  std::vector<Item>::const_iterator find(const QString& key) const;
  static void putBack(Item& item, const Shared& value);

  std::vector<Item> items_;
};

}  // namespace tonvik
