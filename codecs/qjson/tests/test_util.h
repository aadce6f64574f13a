// Small helpers of the codec's tests: those shared with the columnar
// codec's tests, and hex.
#pragma once

#include <string>
#include <string_view>

#include "../../qtabular/tests/test_util.h"

namespace qjson_test {

using qtab_test::data_file;
using qtab_test::data_path;
using qtab_test::Scratch;
using qtab_test::slurp;

inline std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace qjson_test
