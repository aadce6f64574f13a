// Helpers of the multi-template codec's tests: scratch files, test data,
// generated heterogeneous NDJSON and the lines of each template.
#pragma once

#include <string>
#include <vector>

#include "../../qjson/tests/test_util.h"
#include "qv7/qjson2/multi_template_json.h"

namespace qjson2_test {

using qjson_test::data_file;
using qjson_test::data_path;
using qjson_test::hex;
using qjson_test::Scratch;
using qjson_test::slurp;

inline qv7::EncodeResult encode_text(const std::string& text, std::optional<int64_t> rg = std::nullopt,
                                     std::optional<int64_t> max_lines = std::nullopt,
                                     const std::string& backend = "auto") {
  Scratch dir;
  qv7::qjson2::MultiTemplateJSON codec(rg);
  codec.block_backend = backend;
  return codec.encode(dir.put("in.ndjson", text), max_lines);
}

inline std::string decode_fresh(const qv7::StreamMap& s) {
  qv7::qjson2::MultiTemplateJSON fresh;
  return fresh.decode(s);
}

// Lines of `text` (cut at "\n", the empty piece after a final one dropped).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t s = 0;
  for (;;) {
    size_t e = text.find('\n', s);
    if (e == std::string::npos) {
      if (s < text.size() || out.empty()) out.push_back(text.substr(s));
      break;
    }
    out.push_back(text.substr(s, e - s));
    s = e + 1;
  }
  return out;
}

// The input lines of template i, by the line map.
inline std::vector<std::string> template_lines(const std::string& text, const qv7::StreamMap& s, size_t i) {
  const std::vector<std::string> lines = lines_of(text);
  const std::string& map = s.at("line_map");
  std::vector<std::string> out;
  for (size_t n = 0; n < map.size() && n < lines.size(); ++n)
    if (static_cast<unsigned char>(map[n]) == i + 1) out.push_back(lines[n]);
  return out;
}

// `n` lines of generated template `t`: an integer, a decimal and a text
// column under keys that name the template, so that every t differs.
inline std::vector<std::string> template_rows(int t, int n, int seed = 0) {
  std::vector<std::string> out;
  for (int r = 0; r < n; ++r) {
    const int v = (r * 37 + t * 11 + seed) % 101;
    out.push_back("{\"id" + std::to_string(t) + "\": " + std::to_string(v - 50) + ", \"x\": " +
                  std::to_string(v % 13) + "." + std::to_string(r % 10) + "5, \"s\": \"n" + std::to_string(v % 7) +
                  "\"}");
  }
  return out;
}

}  // namespace qjson2_test
