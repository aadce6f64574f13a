/*
 * Tests the two halves of the template step: `templatize` replaces each run of non-space bytes
 * that contains a digit with one marker and returns the runs in order, and `fill` puts them back.
 * The byte classes that decide where runs end and what counts as a digit are checked over all 256
 * values. Fixed cases and random lines then check that `fill` undoes `templatize`, which holds as
 * long as no marker byte stands outside a token.
 */
#include "qv7/log/templates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qv7::log {
namespace {

using Views = std::vector<std::string_view>;

std::vector<std::string> strs(const Views& v) { return {v.begin(), v.end()}; }

TEST(ByteClasses, ExactSets) {
  const std::set<int> space = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0};
  const std::set<int> digit = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0xB2, 0xB3, 0xB9};
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(is_space_byte(static_cast<unsigned char>(c)), space.count(c) == 1) << c;
    EXPECT_EQ(is_digit_byte(static_cast<unsigned char>(c)), digit.count(c) == 1) << c;
  }
}

struct Case {
  std::string line;
  std::string tmpl;
  std::vector<std::string> vars;
};

TEST(Templatize, Cases) {
  const std::string M(1, MARK);
  // The whole run is taken, not just its digits: "pid[33]:" is one token, punctuation included.
  // Classes apply to single bytes, so UTF-8 sequences get no special treatment.
  const std::vector<Case> cases = {
      {"", "", {}},
      {"   ", "   ", {}},
      {"no digits here", "no digits here", {}},
      {"user 42 logged in from 10.0.0.7", "user " + M + " logged in from " + M, {"42", "10.0.0.7"}},
      {" lead 1 trail ", " lead " + M + " trail ", {"1"}},
      {"a=1,b=2\tpid[33]:", M + "\t" + M, {"a=1,b=2", "pid[33]:"}},
      {"x 7\r", "x " + M + "\r", {"7"}},                  // CR is white space
      {"x\x1c" "5\x1f" "y", "x\x1c" + M + "\x1fy", {"5"}},  // so are 1C..1F
      {"a\xa0" "9\x85" "b", "a\xa0" + M + "\x85" "b", {"9"}},
      {"p\xb2 q\xb3 r\xb9", M + " " + M + " " + M, {"p\xb2", "q\xb3", "r\xb9"}},  // superscripts are digits
      {"\xbc\xbd\xbe \xb1", "\xbc\xbd\xbe \xb1", {}},                          // fractions, +- are not
      {"\xd9\xa3 \xef\xbc\x91", "\xd9\xa3 \xef\xbc\x91", {}},  // multi-byte digits elsewhere are plain bytes
      {"\xe2\x80\x83" "5", M, {"\xe2\x80\x83" "5"}},          // a UTF-8 em space is not a separator
  };
  for (const Case& c : cases) {
    Templated t = templatize(c.line);
    EXPECT_EQ(t.text, c.tmpl) << c.line;
    EXPECT_EQ(strs(t.vars), c.vars) << c.line;
    EXPECT_EQ(fill(t.text, t.vars), c.line);
  }
}

// Text is copied up to the first marker without a token, and the rest is dropped. Surplus tokens
// are ignored, but the text after the last marker is still written.
TEST(Fill, StopsAtTheShorterSide) {
  const std::string M(1, MARK);
  std::string a = "A", b = "B", c = "C";
  EXPECT_EQ(fill("x" + M + "y" + M + "z", {a}), "xAy");
  EXPECT_EQ(fill("x" + M + "y" + M + "z", {}), "x");
  EXPECT_EQ(fill("x" + M + "y", {a, b, c}), "xAy");
  EXPECT_EQ(fill(M + M, {a, b}), "AB");
  EXPECT_EQ(fill(M + M, {a}), "A");
  EXPECT_EQ(fill("", {a}), "");
}

// The stray NUL looks like a marker: it takes the "5", and the real marker then finds no token,
// giving "ab5c " instead of the line.
TEST(Templatize, NulInAWordWithoutDigitBreaksTheInverse) {
  std::string line("ab\0c 5 tail", 11);
  Templated t = templatize(line);
  EXPECT_NE(fill(t.text, t.vars), line);
  std::string digit_nul("a\0" "1 z", 5);  // inside a token: travels with it
  Templated u = templatize(digit_nul);
  EXPECT_EQ(fill(u.text, u.vars), digit_nul);
}

TEST(Templatize, InverseOnRandomLines) {
  // Bytes drawn mostly from the class boundaries, 0x00 and 0x0A excluded.
  const std::string alphabet = "aZ09 \t\r\x0b\x0c\x1c\x1f\x85\xa0\xb2\xb3\xb9\xbc\xb1\x80\xff:./-";
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    std::string line(rng() % 40, ' ');
    for (char& ch : line) ch = alphabet[rng() % alphabet.size()];
    Templated t = templatize(line);
    // With no NUL in the alphabet, every marker in the text stands for a token, so the counts must
    // match.
    size_t marks = std::count(t.text.begin(), t.text.end(), MARK);
    ASSERT_EQ(marks, t.vars.size());
    for (std::string_view v : t.vars) {
      ASSERT_FALSE(v.empty());
      for (char ch : v) ASSERT_FALSE(is_space_byte(static_cast<unsigned char>(ch)));
    }
    ASSERT_EQ(fill(t.text, t.vars), line);
  }
}

}  // namespace
}  // namespace qv7::log
