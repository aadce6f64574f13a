/*
 * Makes input batches for the table tests and works out the expected rows without asking the
 * table. append_text feeds a batch in through a file, while structured_rows parses the same text
 * itself and brute_filter narrows such rows by plain comparison.
 */
#include "table_fixture.h"

#include <map>

namespace qv7::table::test {

std::string table_program() { return std::string(QV7_BIN_DIR) + "/qv7_table"; }
std::string step_kill_program() { return std::string(QV7_BIN_DIR) + "/table_step_kill"; }
std::string data_file(const std::string& name) { return std::string(QV7_TEST_DATA_DIR) + "/" + name; }

// For k >= 0 the third cell stays within -500 to 499; k = 30 gives 30,n2,-390,30.25.
std::string generated_batch(int64_t first, int64_t n) {
  std::string out;
  for (int64_t k = first; k < first + n; ++k) {
    out += std::to_string(k) + ",n" + std::to_string(k % 7) + "," + std::to_string((k * 37) % 1000 - 500) + "," +
           std::to_string(k) + ".25\n";
  }
  return out;
}

std::vector<Row> structured_rows(const std::string& batch) {
  std::vector<Row> all;
  size_t start = 0;
  // A final newline adds no empty row, but a blank line inside the batch counts as one empty cell.
  while (start < batch.size()) {
    size_t end = batch.find('\n', start);
    std::string line = batch.substr(start, end == std::string::npos ? std::string::npos : end - start);
    Row cells;
    size_t p = 0;
    for (;;) {
      size_t c = line.find(',', p);
      cells.push_back(line.substr(p, c == std::string::npos ? std::string::npos : c - p));
      if (c == std::string::npos) break;
      p = c + 1;
    }
    all.push_back(std::move(cells));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::map<size_t, size_t> counts;
  for (const auto& r : all) ++counts[r.size()];
  size_t modal = 0, best = 0;
  // Counts come in ascending order and only a larger tally wins, so a tie keeps the rows with
  // fewer cells.
  for (auto& [n, c] : counts)
    if (c > best) best = c, modal = n;
  std::vector<Row> out;
  for (auto& r : all)
    if (r.size() == modal) out.push_back(r);
  return out;
}

std::vector<Row> brute_filter(const std::vector<Row>& rows, size_t col, std::optional<int64_t> lo,
                              std::optional<int64_t> hi) {
  std::vector<Row> out;
  for (const auto& r : rows) {
    // Throws if the row lacks col or the cell doesn't start with an integer; 12.25 reads as 12.
    const int64_t v = std::stoll(r.at(col));
    if ((!lo || v >= *lo) && (!hi || v <= *hi)) out.push_back(r);
  }
  return out;
}

Json append_text(AppendableTable& t, const std::string& dir, const std::string& name, const std::string& content) {
  const std::string path = dir + "/" + name;
  qv7::test::spit(path, content);
  return t.append_csv(path);
}

}  // namespace qv7::table::test
