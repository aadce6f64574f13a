// Small codecs of our own for the two codec bytes whose libraries are not
// part of this system: "jsondoc" (6, whole JSON documents) and "embed" (10,
// NPY arrays). Each is built with no argument, keeps its input as one
// verbatim stream and so rebuilds it exactly; neither streams by lines nor
// is queryable. They accept any bytes, so that auto-selection can always
// size them.
//
// Stream sets: JSONDoc writes {"doc": bytes}, LosslessEmbed {"array": bytes}.
// decode refuses a stream set without that stream with QV7Error.
#pragma once

#include <optional>
#include <string>

#include "qv7/common/codec.h"

namespace qv7::standin {

class JSONDoc : public Codec {
 public:
  JSONDoc() = default;
  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
};

class LosslessEmbed : public Codec {
 public:
  LosslessEmbed() = default;
  EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  std::string decode(const StreamMap& streams) override;
};

// The first `max_lines` lines of `data` (lines end after each "\n"; a
// negative count drops that many from the end, as a slice would).
std::string first_lines(std::string data, std::optional<int64_t> max_lines);

}  // namespace qv7::standin
