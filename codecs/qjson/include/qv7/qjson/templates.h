// Line templates of the NDJSON codecs: the identity of a segment list and
// a count of templates in order of first appearance.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qv7/core/varint.h"

namespace qv7::qjson {

// The "template" stream of a segment list; equal lists give equal keys, so
// it also serves as the template's identity.
inline std::string template_key(const std::vector<std::string_view>& segments) {
  size_t n = 10;
  for (auto s : segments) n += s.size() + 10;
  std::string k;
  k.reserve(n);
  core::put_varint(k, segments.size());
  for (auto s : segments) {
    core::put_varint(k, s.size());
    k += s;
  }
  return k;
}

// Templates counted in order of first appearance; the most frequent one
// wins, the earliest on a tie.
class TemplateCounter {
 public:
  // The template's id: 0, 1, ... in order of first appearance.
  uint32_t add(std::string key) {
    auto [it, fresh] = ids_.try_emplace(std::move(key), static_cast<uint32_t>(counts_.size()));
    if (fresh) {
      counts_.push_back(0);
      keys_.push_back(&it->first);
    }
    ++counts_[it->second];
    return it->second;
  }
  // The modal template's id; none when nothing was counted.
  std::optional<uint32_t> modal() const {
    std::optional<uint32_t> best;
    for (uint32_t i = 0; i < counts_.size(); ++i)
      if (!best || counts_[i] > counts_[*best]) best = i;
    return best;
  }
  // Every id by descending count, equal counts in order of first appearance.
  std::vector<uint32_t> by_frequency() const {
    std::vector<uint32_t> ids(counts_.size());
    std::iota(ids.begin(), ids.end(), 0u);
    std::stable_sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return counts_[a] > counts_[b]; });
    return ids;
  }
  uint64_t count(uint32_t id) const { return counts_[id]; }
  size_t size() const { return counts_.size(); }
  const std::string& key(uint32_t id) const { return *keys_[id]; }

 private:
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<uint64_t> counts_;
  std::vector<const std::string*> keys_;  // node addresses stay valid
};

}  // namespace qv7::qjson
