// Line templates of the generic log codec.
//
// A line is cut into words and separators (maximal runs of white space
// bytes, kept). A word that holds a digit byte is a variable token: the
// template holds one MARK byte in its place and the token goes to the list
// of variables. Everything else stays in the template as it is. `fill` is
// the inverse: for every line without a 0x00 byte,
//   fill(templatize(line).text, templatize(line).vars) == line.
//
// Both byte classes are fixed sets of byte values, independent of the C
// locale: the input is Latin-1, one byte per character, and the classes are
// Unicode's white space and decimal digits restricted to that range.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv7::log {

// Stands for one variable token inside a template.
inline constexpr char MARK = '\0';

// 09-0D, 1C-1F, 20, 85, A0.
bool is_space_byte(unsigned char c);
// 30-39 and the superscript digits B2, B3, B9.
bool is_digit_byte(unsigned char c);

struct Templated {
  std::string text;                    // the template
  std::vector<std::string_view> vars;  // views into the line given to templatize
};

// The template and the variable tokens of `line`, in line order. The token
// views point into `line`, which must outlive them.
Templated templatize(std::string_view line);

// The same into caller-owned buffers (cleared first), so that a loop over
// many lines allocates only while the buffers grow.
void templatize_into(std::string_view line, std::string& text, std::vector<std::string_view>& vars);

// Rebuilds a line: the template cut at each MARK, with variable i between
// part i and part i+1. Stops without error where either side runs out:
// parts after the last variable's following part are dropped, surplus
// variables are ignored.
std::string fill(std::string_view tmpl, const std::vector<std::string_view>& vars);
// Appends the same result to `out`.
void fill_into(std::string& out, std::string_view tmpl, const std::vector<std::string_view>& vars);

}  // namespace qv7::log
