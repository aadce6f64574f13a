// Component: one named stream of an adapter's output, with its raw bytes and,
// once compressed, its xz form.
//
// compress_stream here is the core's plain one-shot compressor (one xz
// stream, CRC64, the bytes `xz -<preset>` writes). It is unrelated to the
// pipeline's framed streaming writer of the same name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv7::core {

// `data` as one xz stream at `preset` (0 to 9). Another preset fails with
// LZMAError.
std::string compress_stream(std::string_view data, int preset = 9);

struct Component {
  Component(std::string name, std::string data) : name(std::move(name)), raw(std::move(data)) {}

  std::string name;                       // stream name (UTF-8)
  std::string raw;                        // uncompressed bytes
  std::optional<std::string> compressed;  // absent until a compress succeeds

  uint64_t raw_size() const { return raw.size(); }
  // 0 while `compressed` is absent.
  uint64_t comp_size() const { return compressed ? compressed->size() : 0; }
  // comp_size as a percentage of raw_size; 0 for an empty component.
  double ratio() const {
    return raw.empty() ? 0.0 : static_cast<double>(comp_size()) / static_cast<double>(raw.size()) * 100;
  }

  // Compresses `raw` afresh and replaces `compressed` with the result, which
  // it returns. On failure (a bad preset) `compressed` keeps its old value.
  const std::string& compress(int preset = 9);
};

}  // namespace qv7::core
