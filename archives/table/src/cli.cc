// The table program: append one CSV file or scan with an optional range,
// then print the table's statistics.
#include <cstdio>
#include <string>
#include <vector>

#include "qv7/common/console.h"
#include "qv7/common/numparse.h"
#include "qv7/table/table.h"

namespace qv7::table {

namespace {

constexpr const char* kUsage = "usage: qv7_table <dir> append <csv> | <dir> scan [col:lo:hi]";

void print_line(const std::string& text) {
  print_stdout(text + "\n");
}

// Both limits of a scan range pass through here, so text that does not parse as an integer ends
// the program with ValueError.
int64_t bound(const std::string& text) {
  if (auto v = parse_py_int(text)) return *v;
  throw ValueError("invalid literal for int() with base 10: " + repr_str(text));
}

}  // namespace

// Fewer than two words prints the usage and returns 2 before any table is opened. Opening comes
// before the operation is looked at, so the directory is created even for a scan.
int main_cli(const std::vector<std::string>& words) {
  if (words.size() < 2) {
    print_line(kUsage);
    return 2;
  }
  AppendableTable table(words[0]);
  const std::string& op = words[1];
  if (op == "append") {
    if (words.size() < 3) throw IndexError("list index out of range");
    print_line(py_repr(table.append_csv(words[2])));
  } else if (op == "scan") {
    RefPredicates where;
    bool filtered = false;
    if (words.size() >= 3) {
      std::vector<std::string> parts;
      size_t start = 0;
      // Cuts at every colon and keeps empty pieces: `price:10:20` gives three parts, read as
      // column, lo and hi, while `price:10` gives two and throws.
      for (;;) {
        size_t p = words[2].find(':', start);
        parts.push_back(words[2].substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
      }
      if (parts.size() < 3)
        throw ValueError("not enough values to unpack (expected 3, got " + std::to_string(parts.size()) + ")");
      if (parts.size() > 3) throw ValueError("too many values to unpack (expected 3)");
      const int64_t lo = bound(parts[1]), hi = bound(parts[2]);
      where.emplace_back(ColumnRef(parts[0]),
                         reader::PredSpec{reader::PredValue::integer(lo), reader::PredValue::integer(hi)});
      filtered = true;
    }
    // A null filter means no predicate. The rows are fetched only to be counted; the output is
    // that count and the statistics.
    ScanResult r = table.scan(filtered ? &where : nullptr);
    print_line(std::to_string(r.rows.size()) + " rows; " + json_dumps(r.stats));
  }
  print_line(py_repr(table.stats()));
  return 0;
}

}  // namespace qv7::table
