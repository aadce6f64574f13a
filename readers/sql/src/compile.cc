// The statement compiler: tokens, literals and the select/condition parse.
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"
#include "qv7/common/text.h"
#include "qv7/sql/sql.h"

namespace qv7::sql {

namespace {

// Goes by the Unicode decimal-digit category, so digits of other scripts count as well as 0 to 9.
bool is_digit(char32_t c) { return u_charType(UChar32(c)) == U_DECIMAL_DIGIT_NUMBER; }

// A word character: a letter or number of any script, or the underscore.
bool is_word(char32_t c) {
  // The underscore is punctuation to Unicode, so the category switch below would reject it.
  if (c == '_') return true;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const int8_t t = u_charType(UChar32(c));
  switch (t) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// A word has to start with one of these. Accented or non-Latin letters are accepted by is_word
// from the second character on, but none of them can begin a token.
bool is_ascii_alpha_(char32_t c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the token at `p` (after white space), 0 when none begins there.
size_t token_at(const std::u32string& s, size_t p) {
  const size_t n = s.size();
  if (p >= n) return 0;
  const char32_t c = s[p];
  // The two-character operators come first; otherwise ">=" would split into ">" and "=".
  if ((c == '>' || c == '<') && p + 1 < n && s[p + 1] == '=') return 2;
  if (c == '=' || c == '>' || c == '<' || c == ',' || c == '*') return 1;
  if (c == '\'' || c == '"') {
    // Runs to the next quote of the same kind; the other kind is ordinary text inside, and there
    // is no escape. An unclosed literal gives 0, which _tokenize reports as a parse error.
    size_t q = p + 1;
    while (q < n && s[q] != c) ++q;
    return q < n ? q + 1 - p : 0;
  }
  if (is_ascii_alpha_(c)) {
    // Dots belong to the word, so "t.price" stays one token.
    size_t q = p + 1;
    while (q < n && (is_word(s[q]) || s[q] == '.')) ++q;
    return q - p;
  }
  size_t q = p;
  if (s[q] == '-') ++q;
  if (q >= n || !is_digit(s[q])) return 0;
  while (q < n && is_digit(s[q])) ++q;
  // A point is taken only with a digit after it: "3.25" is one token, while "1." yields "1" and
  // leaves a "." that begins no token.
  if (q + 1 < n && s[q] == '.' && is_digit(s[q + 1])) {
    q += 2;
    while (q < n && is_digit(s[q])) ++q;
  }
  return q - p;
}

// Full Unicode upper-casing, for keyword tests and messages.
std::string up(const std::string& t) {
  // The root locale keeps keyword tests independent of the user's language settings. Full
  // upper-casing may lengthen the text, as when "ß" becomes "SS".
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(t);
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::vector<std::string> _tokenize(const std::string& s) {
  const std::u32string u = utf8_decode_lenient(s);
  std::vector<std::string> out;
  size_t p = 0;
  while (p < u.size()) {
    // p stays at the end of the previous token while q skips the white space, so the error text
    // below includes that space. The cut at 24 counts characters, not bytes.
    size_t q = p;
    while (q < u.size() && is_py_space(u[q])) ++q;
    const size_t len = token_at(u, q);
    if (len == 0) {
      if (q >= u.size()) break;  // only white space is left
      throw ValueError("parse error near " + repr_str(utf8_encode(u.substr(p, 24))));
    }
    out.push_back(utf8_encode(u.substr(q, len)));
    p = q + len;
  }
  return out;
}

// token_at returns a quoted token only when it is closed, so it has at least two characters and
// size() - 2 cannot wrap; "''" gives an empty text.
Literal _litval(const std::string& t) {
  if (!t.empty() && (t[0] == '\'' || t[0] == '"')) return {"str", t.substr(1, t.size() - 2)};
  return {"num", t};
}

Compiled compile_sql(const std::string& query) {
  const std::vector<std::string> T = _tokenize(query);
  const size_t n = T.size();
  // Checked access for tokens a condition must have; running out of them raises IndexError instead
  // of reading past the end.
  auto at = [&](size_t i) -> const std::string& {
    if (i >= n) throw IndexError("list index out of range");
    return T[i];
  };
  if (n == 0 || up(T[0]) != "SELECT") throw ValueError("query must start with SELECT");
  size_t i = 1;
  Compiled out;
  if (i < n && T[i] == "*") {
    ++i;
  } else {
    // Engages the list even if no column follows, which keeps a bare "SELECT" distinct from "*".
    out.select.emplace();
    for (; i < n && up(T[i]) != "WHERE"; ++i)
      if (T[i] != ",") out.select->push_back(T[i]);
  }
  if (i < n && up(T[i]) == "WHERE") {
    ++i;
    while (i < n) {
      const std::string col = at(i++);
      const std::string op = up(at(i++));
      Condition* rec = nullptr;
      for (auto& [k, v] : out.where)
        if (k == col) rec = &v;
      // rec points into out.where and is good only until the next emplace_back, hence the fresh
      // lookup for each condition.
      if (!rec) rec = &out.where.emplace_back(col, Condition{}).second;
      if (op == "BETWEEN") {
        rec->lo = _litval(at(i++));
        // This AND belongs to BETWEEN and is consumed here; the one tested after the condition
        // joins it to the next.
        if (up(at(i)) != "AND") throw ValueError("BETWEEN expects AND");
        ++i;
        rec->hi = _litval(at(i++));
      } else if (op == ">=" || op == ">") {
        rec->lo = _litval(at(i++));
        rec->lo_excl = op == ">";
      } else if (op == "<=" || op == "<") {
        rec->hi = _litval(at(i++));
        rec->hi_excl = op == "<";
      } else if (op == "=") {
        rec->eq = _litval(at(i++));
      } else {
        throw ValueError("unsupported operator " + repr_str(op));
      }
      if (i < n && up(T[i]) == "AND") {
        ++i;
      } else {
        break;
      }
    }
  }
  // Whatever the grammar did not take would silently change the statement's
  // meaning (an OR branch, a FROM clause, the exponent of a number, the rest
  // of a quoted text): refuse it.
  if (i < n) throw ValueError("unexpected token " + repr_str(T[i]) + " (only SELECT ... WHERE with AND is supported)");
  return out;
}

}  // namespace qv7::sql
