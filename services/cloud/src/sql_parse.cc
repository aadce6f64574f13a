// The tokenizer and parser of the SQL subset.
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "qv7/cloud/sql.h"
#include "qv7/common/numparse.h"
#include "qv7/common/text.h"

namespace qv7::cloud {

namespace {

// Decimal digits of every script count here, not just 0 to 9, so a number token has to go through
// ascii_digits before a number parser reads it. Names take ASCII digits only.
bool is_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }
bool is_name_start(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char32_t c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '/' || c == '-';
}

// The end of the match of one token pattern at `i`, or 0 for none (no
// pattern matches an empty text). Patterns in the order they are tried.
size_t match_str(const std::u32string& s, size_t i) {
  // '(?:[^']|'')*' with backtracking: the scan prefers a doubled quote; when
  // the text ends without a closing quote, the last quote taken as the first
  // half of a pair closes the literal instead.
  if (s[i] != U'\'') return 0;
  size_t j = i + 1, fallback = 0;
  while (j < s.size()) {
    if (s[j] != U'\'') {
      ++j;
      continue;
    }
    if (j + 1 < s.size() && s[j + 1] == U'\'') {
      // Marks the place just past the first quote of the pair. In 'a''b without a closing quote
      // the pair sits at 2 and 3, so fallback is 3 and the token becomes 'a', with 'b left for the
      // next round.
      fallback = j + 1;
      j += 2;
      continue;
    }
    return j + 1;
  }
  return fallback;
}

size_t match_num(const std::u32string& s, size_t i) {
  size_t j = i;
  // The sign belongs to the number, so 1-2 gives the two tokens 1 and -2.
  if (j < s.size() && s[j] == U'-') ++j;
  size_t d = j;
  while (j < s.size() && is_digit(s[j])) ++j;
  if (j == d) return 0;
  // A point is taken only when a digit follows it: 1.50 is one token, while 1. ends after the 1
  // and leaves a point that no pattern accepts.
  if (j + 1 < s.size() && s[j] == U'.' && is_digit(s[j + 1])) {
    j += 2;
    while (j < s.size() && is_digit(s[j])) ++j;
  }
  return j;
}

size_t match_op(const std::u32string& s, size_t i) {
  // The two-character operators must come first, or <= would be split into < and =.
  for (std::u32string_view op : {U"<=", U">=", U"<>", U"!=", U"=", U"<", U">"})
    if (s.compare(i, op.size(), op) == 0) return i + op.size();
  return 0;
}

size_t match_punc(const std::u32string& s, size_t i) {
  char32_t c = s[i];
  return c == U'(' || c == U')' || c == U',' || c == U'*' ? i + 1 : 0;
}

size_t match_ident(const std::u32string& s, size_t i) {
  char32_t c = s[i];
  if (c == U'"' || c == U'`') {
    size_t j = i + 1;
    while (j < s.size() && s[j] != c) ++j;
    // A quoted name needs its closing quote and at least one character between the two; otherwise
    // 0 is returned and the tokenizer reports the opening quote. The quotes stay in the token for
    // _unquote_ident to remove.
    return j < s.size() && j > i + 1 ? j + 1 : 0;
  }
  if (!is_name_start(c)) return 0;
  size_t j = i + 1;
  while (j < s.size() && is_name_char(s[j])) ++j;
  return j;
}

std::string repr_text(std::u32string_view s) { return repr_str(utf8_encode(s)); }

// The text's digits (any decimal digits) as ASCII digits.
std::string ascii_digits(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (is_digit(c))
      out += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c)));
    else
      out += static_cast<char>(c);  // '-' or '.'
  }
  return out;
}

// `word` must be given in lower case, as only the token's letters are folded. A quoted name still
// carries its quotes here and so never equals a keyword.
bool is_keyword(const Token& t, std::string_view word) {
  if (t.kind != TokenKind::kIdent || t.text.size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = t.text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != word[i]) return false;
  }
  return true;
}

std::string shown(const Token& t) { return t.kind == TokenKind::kEnd ? "None" : repr_str(t.text); }

// The integer a num token without "." spells, saturated to the int64 range.
std::optional<int64_t> integer_text(const std::string& ascii) {
  return parse_py_int(ascii);
}

}  // namespace

std::vector<Token> _tokenize(std::string_view sql) {
  const std::u32string s = utf8_decode_lenient(sql);
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    if (is_py_space(s[i])) {
      ++i;
      continue;
    }
    // An end of 0 means no match and passes the turn to the next pattern. A real match covers at
    // least one character, so the loop always advances.
    size_t end = 0;
    TokenKind kind = TokenKind::kEnd;
    if ((end = match_str(s, i))) {
      kind = TokenKind::kStr;
    } else if ((end = match_num(s, i))) {
      kind = TokenKind::kNum;
    } else if ((end = match_op(s, i))) {
      kind = TokenKind::kOp;
    } else if ((end = match_punc(s, i))) {
      kind = TokenKind::kPunc;
    } else if ((end = match_ident(s, i))) {
      kind = TokenKind::kIdent;
    } else {
      // The position counts code points, not bytes, and for a call from parse_sql it starts after
      // the trimmed leading white space.
      throw SqlError("unexpected character at " + std::to_string(i) + ": " + repr_text(s.substr(i, 1)));
    }
    out.push_back({kind, utf8_encode(std::u32string_view(s).substr(i, end - i))});
    i = end;
  }
  return out;
}

std::string _unquote_ident(std::string_view t) {
  if (!t.empty() && (t[0] == '"' || t[0] == '`')) return std::string(t.substr(1, t.size() >= 2 ? t.size() - 2 : 0));
  return std::string(t);
}

Literal _literal(const Token& tok) {
  if (tok.kind == TokenKind::kStr) {
    std::string_view body = std::string_view(tok.text).substr(1, tok.text.size() - 2);
    std::string v;
    for (size_t i = 0; i < body.size(); ++i) {
      v += body[i];
      // Skips the second quote of a doubled pair after the first has been copied: the token
      // 'it''s' becomes it's.
      if (body[i] == '\'' && i + 1 < body.size() && body[i + 1] == '\'') ++i;
    }
    return v;
  }
  if (tok.kind == TokenKind::kNum) {
    const std::string ascii = ascii_digits(utf8_decode_lenient(tok.text));
    // The point alone decides the type: 5 becomes an int64 and 5.0 a double. The bounds in
    // _compile_pushdown compare the two kinds exactly.
    if (ascii.find('.') != std::string::npos) return parse_py_float(ascii).value_or(0.0);
    if (auto v = integer_text(ascii)) return *v;
    throw SqlError("integer literal out of range: " + repr_str(tok.text));
  }
  throw SqlError("expected a literal, got " + shown(tok));
}

// Reads the tokens once from left to right, looking one token ahead: the select list, FROM, an
// optional WHERE whose conditions are joined by AND, and an optional LIMIT. An absent select list
// means all columns; names are not checked here but resolved later by run_sql.
SqlQuery parse_sql(std::string_view sql_in) {
  // Trim white space, then every ";" at the very end.
  std::u32string full = py_strip(utf8_decode_lenient(sql_in));
  while (!full.empty() && full.back() == U';') full.pop_back();
  const std::vector<Token> tokens = _tokenize(utf8_encode(full));

  size_t pos = 0;
  static const Token end_marker{};
  auto peek = [&]() -> const Token& { return pos < tokens.size() ? tokens[pos] : end_marker; };
  auto take = [&]() -> const Token& {
    const Token& t = peek();
    // `pos` moves on even past the last token, where peek keeps returning the end marker. The
    // closing check therefore tests for less than the token count, not for equality.
    ++pos;
    return t;
  };
  auto kw = [&](std::string_view word) { return is_keyword(peek(), word); };
  auto is_punc = [&](const Token& t, const char* p) { return t.kind == TokenKind::kPunc && t.text == p; };

  SqlQuery q;
  if (!kw("select")) throw SqlError("query must start with SELECT");
  take();
  if (is_punc(peek(), "*")) {
    take();
  } else {
    std::vector<std::string> cols;
    while (true) {
      // Keywords are not reserved in this place: in "select limit from t" the word limit is taken
      // as a column name.
      const Token& t = take();
      if (t.kind != TokenKind::kIdent) throw SqlError("expected a column name in the SELECT list");
      cols.push_back(_unquote_ident(t.text));
      if (!is_punc(peek(), ",")) break;
      take();
    }
    q.select_list = std::move(cols);
  }
  if (!kw("from")) throw SqlError("expected FROM");
  take();
  {
    const Token& t = take();
    if (t.kind != TokenKind::kIdent) throw SqlError("expected an object name after FROM");
    q.object = _unquote_ident(t.text);
  }
  if (kw("where")) {
    take();
    while (true) {
      const Token& c = take();
      if (c.kind != TokenKind::kIdent) throw SqlError("expected a column name in WHERE");
      const std::string col = _unquote_ident(c.text);
      const Token& t = take();
      if (is_keyword(t, "between")) {
        Literal lo = _literal(take());
        if (!kw("and")) throw SqlError("BETWEEN requires AND");
        take();
        Literal hi = _literal(take());
        // BETWEEN is rewritten as two conditions, so x between 1 and 5 becomes x >= 1 and x <= 5,
        // both ends included. The AND inside it is consumed above and does not end the condition.
        q.conditions.push_back({col, ">=", std::move(lo)});
        q.conditions.push_back({col, "<=", std::move(hi)});
      } else if (t.kind == TokenKind::kOp) {
        const std::string op = t.text == "<>" || t.text == "!=" ? "<>" : t.text;
        if (op == "<>") throw SqlError("the <> / != operator is not supported in v1");
        q.conditions.push_back({col, op, _literal(take())});
      } else {
        throw SqlError("expected an operator after " + repr_str(col));
      }
      if (!kw("and")) break;
      take();
    }
  }
  if (kw("limit")) {
    take();
    const Token& t = take();
    if (t.kind != TokenKind::kNum || t.text.find('.') != std::string::npos) throw SqlError("LIMIT requires an integer");
    const std::string ascii = ascii_digits(utf8_decode_lenient(t.text));
    // Unlike a literal in WHERE, a limit too long for int64 is no error. run_sql lowers a huge one
    // to its row cap, and a negative one yields no rows.
    if (auto v = integer_text(ascii))
      q.limit = *v;
    else
      q.limit = ascii[0] == '-' ? INT64_MIN : INT64_MAX;  // beyond any cap
  }
  if (pos < tokens.size()) throw SqlError("unexpected trailing tokens near " + shown(tokens[pos]));
  return q;
}

}  // namespace qv7::cloud
