// Frequency counter of texts: an insertion-ordered map from text to count.
// Reading an absent text gives 0 without adding it; counting it the first
// time appends it. by_frequency() lists the entries by descending count,
// ties in first-counted order, which is the order of the OSM vocabularies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv7::osm {

class FrequencyCounter {
 public:
  // Adds 1 to `key`; returns its slot, the entry's position in first-counted
  // order, which stays fixed until clear().
  uint32_t add(std::string_view key);
  uint64_t get(std::string_view key) const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, uint64_t>>& entries() const { return entries_; }
  void clear();
  // Slots by descending count, ties in slot order.
  std::vector<uint32_t> by_frequency() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::pair<std::string, uint64_t>> entries_;            // text and count, first-counted order
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> index_;  // text to slot
};

}  // namespace qv7::osm
