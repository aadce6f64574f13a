// Random damage to a stream set, for the decoders' never-crash tests of
// both OSM codecs.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "qv7/common/codec.h"

namespace qv7::osm::testing {

// A copy of `streams` with one stream, picked at random, given one to four
// edits: a byte overwritten, the stream cut, or (when empty) a byte added.
inline StreamMap damaged(const StreamMap& streams, std::mt19937& rng) {
  std::vector<std::string> names;
  for (const auto& [k, v] : streams) names.push_back(k);
  StreamMap s = streams;
  std::string& victim = s.at(names[rng() % names.size()]);
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < edits; ++k) {
    if (!victim.empty() && rng() % 3) victim[rng() % victim.size()] = static_cast<char>(rng());
    else if (!victim.empty()) victim.resize(rng() % victim.size());
    else victim += static_cast<char>(rng());
  }
  return s;
}

}  // namespace qv7::osm::testing
