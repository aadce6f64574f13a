/*
 * Checks the size table and the whole compression run against exact text and bytes. The table
 * tests print into a string and compare lines. The run tests drive small adapters, write temporary
 * files and read the frame back to compare the raw component bytes. Failing runs are checked for
 * the error kind, the number of progress lines printed first and the absence of an output file.
 * Column widths and wording are spelled out in the expected strings, so a change to the printers
 * has to be repeated here.
 */
#include "qv7/core/adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/core/frame_file.h"

namespace qv7::core {
namespace {

// Characters after the last line break are not returned, so the check at the end reports them
// instead of letting them vanish.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  EXPECT_TRUE(cur.empty()) << "output does not end with a line break";
  return out;
}

std::string results(uint64_t in, uint64_t outsz, std::optional<uint64_t> base) {
  std::ostringstream os;
  print_results("QV-7 (test)", in, outsz, base, os);
  return os.str();
}

TEST(PrintResults, Table) {
  EXPECT_EQ(results(1000, 250, std::nullopt),
            "\n"
            "Source                               Size    Ratio\n"
            "--------------------------------------------------\n"
            "Input                            1,000 B    100.0%\n"
            "QV-7 (test)                        250 B    25.00%\n");
  // Every line but the blank first one is 50 wide: 25 + 1 + 15 + 1 + 8 in the header, and 25 + 1 +
  // 12 + 4 + 8 in the rows, where the 4 is the unit with its spaces.
  for (auto& l : lines_of(results(1000, 250, 0))) {
    if (!l.empty()) {
      EXPECT_EQ(l.size(), 50u) << l;
    }
  }
  EXPECT_EQ(results(1000, 250, 0), results(1000, 250, std::nullopt));

  // Shares are taken of the input, 900 / 1234567 = 0.07%, while the last line compares the two
  // outputs with each other, 1000 / 900 - 1 = 11.1%.
  EXPECT_EQ(results(1234567, 900, 1000),
            "\n"
            "Source                               Size    Ratio\n"
            "--------------------------------------------------\n"
            "Input                        1,234,567 B    100.0%\n"
            "QV-7 (test)                        900 B     0.07%\n"
            "Baseline                         1,000 B     0.08%\n"
            "\n"
            "  QV-7 beats baseline by 11.1%\n");
}

TEST(PrintResults, WinnerLine) {
  // The percentage is relative to the smaller size, so swapping 900 and 1000 changes the winner
  // but not the figure. A tie is reported for the baseline.
  struct Case {
    uint64_t out, base;
    const char* last;
  } cases[] = {
      {900, 1000, "  QV-7 beats baseline by 11.1%"},
      {1000, 900, "  Baseline beats QV-7 by 11.1%"},
      {1000, 1000, "  Baseline beats QV-7 by 0.0%"},
      {1, 3, "  QV-7 beats baseline by 200.0%"},
      {0, 5, "  QV-7 beats baseline by inf%"},  // an empty output: no division by zero
  };
  for (auto& c : cases) {
    auto lines = lines_of(results(5000, c.out, c.base));
    // A blank line, header, rule, three rows, another blank line and the winner.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], c.last);
  }
}

// Only the shares need the input size; the winner line still works without it, 20 / 10 - 1 =
// 100.0%.
TEST(PrintResults, EmptyInputHasNoShares) {
  auto lines = lines_of(results(0, 10, 20));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[3], "Input                                0 B    100.0%");
  EXPECT_EQ(lines[4], "QV-7 (test)                         10 B       n/a");
  EXPECT_EQ(lines[5], "Baseline                            20 B       n/a");
  EXPECT_EQ(lines[7], "  QV-7 beats baseline by 100.0%");
}

// Padding fills up but never cuts: the grouped size takes 17 characters in a column of 12, so the
// row grows past 50 instead of losing digits.
TEST(PrintResults, LongValuesArePrintedWhole) {
  auto lines = lines_of(results(1, 1000000000000, std::nullopt));
  EXPECT_EQ(lines[4], "QV-7 (test)               1,000,000,000,000 B  100000000000000.00%");
}

// A small adapter for a text format of lines "<kind> <id> <time> <tag>".
class LineAdapter : public Adapter {
 public:
  std::string name() const override { return "lines"; }

  ParseResult parse(const std::string& input_path) override {
    ParseResult result;
    result["way"];  // present, but without records
    std::istringstream in(read_file(input_path));
    std::string kind, tag;
    int64_t id, t;
    while (in >> kind >> id >> t >> tag) {
      // Tags are kept from every line, whatever its kind, so the vocabulary also gets those of
      // kinds that have no spec or whose spec has no tag field.
      tags_.push_back(tag);
      result[kind].push_back({{"id", id}, {"t", t}, {"tag", tag}});
    }
    return result;
  }

  FieldSpecs get_field_specs() override {
    // This order decides the order of components in the file, although the input starts with a
    // node. The long name also overruns the 12 columns that progress lines pad type names to.
    return {{"relation_with_a_long_name", {{"id", "DELTA_INT"}, {"t", "TIMESTAMP_DELTA"}}},
            {"node", {{"id", "DELTA_INT"}, {"t", "TIMESTAMP_DELTA"}, {"tag", "RAW_BYTES"}}},
            {"way", {{"id", "DELTA_INT"}}},
            {"missing", {{"id", "VARINT"}}}};
  }

  Vocabs get_vocabs() override { return {{"tags", tags_}, {"none", {}}}; }

 private:
  std::vector<std::string> tags_;  // every tag seen by parse, in order
};

// The time figures vary; everything else is fixed.
std::string strip_times(std::string s) {
  // Replaces what stands between the key and the next letter s, which is the unit after the
  // number, so 0.3s becomes Ts. A key that does not occur is passed over.
  for (const char* key : {" elements in ", "Total time: "}) {
    size_t p = s.find(key);
    if (p == std::string::npos) continue;
    p += std::string(key).size();
    size_t e = s.find('s', p);
    s.replace(p, e - p, "T");
  }
  return s;
}

TEST(Adapter, CompressEndToEnd) {
  TempFile input(".txt"), output(".frm");
  input.write(
      "node 100 1000 shop\n"
      "relation_with_a_long_name 7 50 x\n"
      "node 103 1010 amenity\n"
      "node 101 1009 shop\n"
      "relation_with_a_long_name 9 40 y\n"
      "other 1 1 z\n");
  input.close();

  LineAdapter a;
  std::ostringstream out;
  uint64_t size = a.compress(input.path(), output.path(), 6, out);
  EXPECT_EQ(size, file_size(output.path()));

  // Components: the field specs' order first (each with its own delta
  // state), then the vocabularies; "way" (no records), "missing" (not parsed)
  // and "other" (no spec) give none.
  auto comps = read_qv7_file(output.path());
  ASSERT_EQ(comps.size(), 4u);
  EXPECT_EQ(comps[0].first, "relation_with_a_long_name");
  // Ids 7 and 9 give deltas 7 and 2, zigzag 0E and 04; times 50 and 40 give 50 and -10, zigzag 64
  // and 13. The explicit length belongs with binary data, where a NUL would otherwise end the
  // string.
  EXPECT_EQ(comps[0].second, std::string("\x0E\x64\x04\x13", 4));
  EXPECT_EQ(comps[1].first, "node");
  // Ids 100, 103, 101 give C8 01, 06, 03 and times 1000, 1010, 1009 give D0 0F, 14, 01. The
  // literal is split before amenity because the hex escape would otherwise swallow its first
  // letter.
  EXPECT_EQ(comps[1].second, std::string("\xC8\x01\xD0\x0Fshop\0" "\x06\x14" "amenity\0" "\x03\x01shop\0", 26));
  // Five distinct tags: shop occurs twice and comes first, and the rest tie at one and stay in
  // input order.
  EXPECT_EQ(comps[2], (std::pair<std::string, std::string>{"vocab_tags", std::string("\x05shop\0x\0amenity\0y\0z\0", 20)}));
  EXPECT_EQ(comps[3], (std::pair<std::string, std::string>{"vocab_none", std::string("\0", 1)}));

  // The expected sizes come from compressing the decoded bytes again, so they need not be fixed
  // numbers that could change with the liblzma version. The preset must be the one the run used.
  Component c0(comps[0].first, comps[0].second), c1(comps[1].first, comps[1].second),
      c2(comps[2].first, comps[2].second), c3(comps[3].first, comps[3].second);
  for (Component* c : {&c0, &c1, &c2, &c3}) c->compress(6);
  // Builds the expected row without the thousands separators the real one has, so it matches only
  // while sizes stay below 1,000.
  auto row = [](const std::string& label, const Component& c) {
    return label + ": " + std::string(12 - std::to_string(c.raw_size()).size(), ' ') +
           std::to_string(c.raw_size()) + " -> " + std::string(12 - std::to_string(c.comp_size()).size(), ' ') +
           std::to_string(c.comp_size()) + " (" +
           [&] {
             char buf[32];
             std::snprintf(buf, sizeof buf, "%.1f", c.ratio());
             return std::string(buf);
           }() +
           "%)";
  };
  // The 4 counts element types, not the six input lines: node, the long relation name, other, and
  // way, which is present but empty.
  std::string want = "[lines] Parsing " + input.path() + "...\n" +
                     "  Parsed 4 elements in Ts\n" +
                     row("  relation_with_a_long_name", c0) + "\n" +
                     row("  node        ", c1) + "\n" +
                     row("  vocab_tags", c2) + "\n" +
                     row("  vocab_none", c3) + "\n" +
                     "\n  Output: " + std::to_string(size) + " bytes (0.00 MB)\n" +
                     "  Total time: Ts\n"
                     "  Checking stream integrity (NOT a losslessness check)...\n"
                     "  Stream integrity OK\n";
  EXPECT_EQ(strip_times(out.str()), want);
}

TEST(Adapter, NothingToWriteGivesElevenBytes) {
  struct Empty : Adapter {
    ParseResult parse(const std::string&) override { return {}; }
    FieldSpecs get_field_specs() override { return {{"node", {{"id", "VARINT"}}}}; }
  } a;
  TempFile output(".frm");
  std::ostringstream out;
  // With no components the frame is just the magic and the 4-byte component count. The input path
  // need not exist, because this parse never opens it.
  EXPECT_EQ(a.compress("in.txt", output.path(), 9, out), 11u);
  auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "[base] Parsing in.txt...");
  EXPECT_EQ(lines[3], "  Output: 11 bytes (0.00 MB)");
  EXPECT_EQ(lines[6], "  Stream integrity OK");
}

TEST(Adapter, FailuresStopTheRunAndWriteNothing) {
  struct ParseOnly : Adapter {
    ParseResult parse(const std::string&) override { return {{"node", {{{"id", 1}}}}}; }
  };
  struct BadType : ParseOnly {
    FieldSpecs get_field_specs() override { return {{"node", {{"id", "VARINTS"}}}}; }
  };
  struct BadPreset : ParseOnly {
    FieldSpecs get_field_specs() override { return {{"node", {{"id", "VARINT"}}}}; }
  };
  // One line means that parse itself threw; two mean that parsing finished but no component line
  // was reached. All four cases fail before the frame file is written.
  struct Case {
    const char* what;
    std::unique_ptr<Adapter> adapter;
    int preset;
    const char* kind;
    size_t lines;  // printed before the failure
  };
  std::vector<Case> cases;
  cases.push_back({"base adapter", std::make_unique<Adapter>(), 9, "NotImplementedError", 1});
  cases.push_back({"no field specs", std::make_unique<ParseOnly>(), 9, "NotImplementedError", 2});
  cases.push_back({"unknown field type", std::make_unique<BadType>(), 9, "ValueError", 2});
  cases.push_back({"bad preset", std::make_unique<BadPreset>(), 10, "LZMAError", 2});
  for (auto& c : cases) {
    TempFile dir_probe(".frm");
    // A name derived from the temporary file's, so the check for a missing output looks at a path
    // the TempFile does not itself use.
    std::string out_path = dir_probe.path() + ".out";
    std::ostringstream out;
    // Stays empty when nothing is thrown, and the comparison below then fails.
    std::string kind;
    try {
      c.adapter->compress("in.txt", out_path, c.preset, out);
    } catch (const Error& e) {
      kind = e.kind();
    }
    EXPECT_EQ(kind, c.kind) << c.what;
    auto lines = lines_of(out.str());
    EXPECT_EQ(lines.size(), c.lines) << c.what;
    EXPECT_EQ(lines.at(0), "[base] Parsing in.txt...");
    EXPECT_FALSE(path_exists(out_path)) << c.what;
  }
}

}  // namespace
}  // namespace qv7::core
