// Insertion-ordered map with the semantics of a Python dict: assigning to a
// key that exists replaces its value and keeps its first position.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qv7/common/errors.h"

namespace qv7 {

// The pairs sit in `items_` in insertion order, and `index_` gives the position of a key there, so
// every change must keep the two in step. Iterators allow writing to a pair's key, which would
// leave `index_` with the old one. Adding a new key or erasing can move the pairs, so do not hold
// references, pointers or iterators across either.
template <typename K, typename V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> init) {
    // A key given twice keeps its first place and takes the later value.
    for (auto& kv : init) set(kv.first, kv.second);
  }

  // Inserts or replaces; returns a reference to the stored value.
  V& set(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      items_[it->second].second = std::move(value);
      return items_[it->second].second;
    }
    index_.emplace(key, items_.size());
    items_.emplace_back(key, std::move(value));
    return items_.back().second;
  }

  V& operator[](const K& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return items_[it->second].second;
    // Reading an absent key this way adds it with a default value; find() and at() leave the map
    // unchanged.
    return set(key, V());
  }

  bool contains(const K& key) const { return index_.count(key) != 0; }

  // Throws KeyError when the key is absent.
  const V& at(const K& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) throw KeyError(key_text(key));
    return items_[it->second].second;
  }
  V& at(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) throw KeyError(key_text(key));
    return items_[it->second].second;
  }

  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }

  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    size_t pos = it->second;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(pos));
    index_.erase(it);
    // Pairs behind the gap moved down by one: after erasing b from a, b, c, the position of c goes
    // from 2 to 1.
    for (auto& [k, i] : index_)
      if (i > pos) --i;
    return true;
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() {
    items_.clear();
    index_.clear();
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  // Order counts: the same pairs inserted in another order compare unequal.
  bool operator==(const OrderedMap& o) const { return items_ == o.items_; }

 private:
  static std::string key_text(const K& key) {
    // The constexpr branch keeps std::to_string from being compiled for text keys, for which it
    // has no overload.
    if constexpr (std::is_convertible_v<K, std::string>) {
      return std::string(key);
    } else {
      return std::to_string(key);
    }
  }

  std::vector<value_type> items_;
  std::unordered_map<K, size_t> index_;
};

}  // namespace qv7
