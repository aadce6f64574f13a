/*
 * Puts small containers on disk for the tests: make_container runs a text through the pipeline,
 * another helper packs the streams by hand, and truncate_by shortens a finished file.
 */
#include "fixtures.h"

#include <filesystem>

#include "qv7/container/constants.h"
#include "qv7/container/pipeline.h"
#include "qv7/container/streamset.h"
#include "test_util.h"

namespace qv7::test {

std::string make_container(const std::string& dir, const std::string& name, const std::string& text,
                           const std::string& domain, std::optional<int64_t> row_group) {
  const std::string src = dir + "/" + name + ".src";
  const std::string out = dir + "/" + name + ".qv7";
  spit(src, text);
  CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.row_group = row_group;
  compress(domain, src, out, o);
  return out;
}

std::string random_table(int n, uint32_t seed) {
  static const char* kNames[] = {"ann", "bob", "cy", "dee", "eve"};
  std::string t = "id,name,score,note\n";
  uint32_t x = seed * 2654435761u + 1;
  for (int i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same table everywhere. The
    // columns use shifted values because the lowest bits of such a generator repeat quickly.
    x = x * 1103515245u + 12345u;
    const uint32_t score = (x >> 8) % 1000;
    t += std::to_string(i) + "," + kNames[(x >> 20) % 5] + "," + std::to_string(score) + "," +
         ((x >> 4) % 3 == 0 ? "" : "n" + std::to_string((x >> 12) % 50)) + "\n";
  }
  return t;
}

std::string columnar_without_groups(const std::string& dir) {
  StreamMap s;
  // nlines 0, no trailing newline, delimiter ",", 2 columns, rg 16384
  // (0x80 0x80 0x01), no structured lines, no row groups, two text types.
  s.set("meta", std::string("\x00\x00\x01,\x02\x80\x80\x01\x00\x00\x00\x00", 12));
  // The meta above needs its explicit length of 12: its first byte is zero, where a plain C string
  // would end.
  s.set("index", "");
  s.set("blocks", "");
  const std::string path = dir + "/nogroups.qv7";
  spit(path, std::string(MAGIC) + '\x07' + pack(s, 9, B_XZ, {"blocks"}).body);
  return path;
}

void truncate_by(const std::string& path, size_t n) {
  auto size = std::filesystem::file_size(path);
  // The test keeps size - n from wrapping; cutting too much leaves an empty file.
  std::filesystem::resize_file(path, size >= n ? size - n : 0);
}

}  // namespace qv7::test
