// The codec object protocol.
//
// The pipeline never names a codec class: it asks the registry for a fresh
// object by domain and drives it only through this interface. A codec turns
// an input into an ordered map of named byte streams and rebuilds the exact
// input bytes from those streams alone; everything decoding needs travels in
// the streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/ordered_map.h"
#include "qv7/common/pyfmt.h"

namespace qv7 {

// Stream name (UTF-8) to stream bytes, in stream-set order.
using StreamMap = OrderedMap<std::string, std::string>;
// A codec's own counters; only ever printed (py_repr) by the pipeline.
using Stats = Json;

struct EncodeResult {
  StreamMap streams;
  Stats stats = Json::object();
  std::string original;  // the bytes `decode(streams)` must give back
};

struct LinesResult {
  StreamMap streams;
  Stats stats = Json::object();
};

class Codec {
 public:
  virtual ~Codec() = default;

  // Reads `input_path` itself. With `max_lines`, encodes only the first
  // lines (Python slice semantics for a negative count) and returns the
  // bytes those lines stand for as `original`.
  virtual EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) = 0;

  // Rebuilds the bytes. A codec object may change while decoding, so one
  // object is never shared between concurrent calls.
  virtual std::string decode(const StreamMap& streams) = 0;

  // Line-streamable codecs: one chunk already cut into Latin-1 lines
  // (without their line feeds) and whether the chunk ended with one.
  virtual bool has_encode_lines() const { return false; }
  virtual LinesResult encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl) {
    (void)lines;
    (void)trailing_nl;
    throw NotImplementedError("codec cannot encode lines");
  }

  // Queryable codecs: whole-file encoding with memory bounded by the codec.
  virtual bool has_encode_streaming() const { return false; }
  virtual EncodeResult encode_streaming(const std::string& input_path, std::optional<int64_t> row_group) {
    (void)input_path;
    (void)row_group;
    throw NotImplementedError("codec cannot encode in streaming mode");
  }

  // Names of streams the container keeps unchanged (already compressed).
  // Read only after the encoding call returns.
  virtual std::vector<std::string> stored_streams() const { return {}; }

  // Block compression of the block-based codecs: "auto" or "zstd".
  virtual void set_block_backend(const std::string& backend) { (void)backend; }
};

}  // namespace qv7
