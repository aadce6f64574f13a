/*
 * Counts strings and gives each a slot, numbered by first appearance. index_ finds the slot of a
 * text and entries_ holds its text and count; a slot stays valid until clear, so callers can keep
 * it in place of the string.
 */
#include "qv7/osm/counter.h"

#include <algorithm>
#include <numeric>

namespace qv7::osm {

uint32_t FrequencyCounter::add(std::string_view key) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    ++entries_[it->second].second;
    return it->second;
  }
  uint32_t slot = static_cast<uint32_t>(entries_.size());
  entries_.emplace_back(std::string(key), 1);
  index_.emplace(std::string(key), slot);
  return slot;
}

uint64_t FrequencyCounter::get(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? 0 : entries_[it->second].second;
}

void FrequencyCounter::clear() {
  entries_.clear();
  index_.clear();
}

std::vector<uint32_t> FrequencyCounter::by_frequency() const {
  std::vector<uint32_t> slots(entries_.size());
  std::iota(slots.begin(), slots.end(), 0u);
  // Stability keeps ties in order of first appearance: counts 2, 5, 2 give slots 1, 0, 2.
  std::stable_sort(slots.begin(), slots.end(),
                   [this](uint32_t a, uint32_t b) { return entries_[a].second > entries_[b].second; });
  return slots;
}

}  // namespace qv7::osm
