#include "qv7/json3/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "qv7/common/errors.h"

namespace qv7::json3 {
namespace {

constexpr size_t npos = std::string_view::npos;

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// There is no check for surrogates, so a lone one is encoded like any other three-byte value:
// 0xD800 becomes ED A0 80.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Gives -1 when fewer than four characters remain or one is not a hex digit; 00e9 gives 233.
int hex4(std::string_view s, size_t pos) {
  if (pos + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

// Recursive descent; the depth cap bounds the recursion.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool whole(Value& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    if (pos_ != s_.size()) return fail("extra data");
    return true;
  }

  const std::string& error() const { return err_; }

 private:
  bool fail(const char* why) {
    // Only the first message is kept, so the innermost failure and its position survive while the
    // callers unwind.
    if (err_.empty()) err_ = std::string(why) + " at char " + std::to_string(pos_);
    return false;
  }

  void skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off word such as nul simply compares unequal.
    if (s_.substr(pos_, word.size()) != word) return fail("expecting value");
    pos_ += word.size();
    return true;
  }

  // out must be a fresh Value, because strings, items and members are appended to it. depth counts
  // the containers already open around this value.
  bool value(Value& out, size_t depth) {
    if (pos_ >= s_.size()) return fail("expecting value");
    switch (s_[pos_]) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        out.kind = Value::kString;
        size_t next = read_json_string(s_, pos_, out.text, out.wide);
        if (next == npos) return fail("invalid string");
        pos_ = next;
        return true;
      }
      case 'n': out.kind = Value::kNull; return literal("null");
      case 't': out.kind = Value::kTrue; return literal("true");
      case 'f': out.kind = Value::kFalse; return literal("false");
      // NaN, Infinity and -Infinity are accepted although strict JSON has no such tokens;
      // float_text writes the same words.
      case 'N':
        out.kind = Value::kFloat;
        out.num = std::nan("");
        return literal("NaN");
      case 'I':
        out.kind = Value::kFloat;
        out.num = HUGE_VAL;
        return literal("Infinity");
      default: return number(out);
    }
  }

  // Takes the longest valid number and leaves the rest for the caller to reject. For 01 it stops
  // after the 0, and for 1. it stops before the dot.
  bool number(Value& out) {
    const size_t start = pos_;
    size_t p = pos_;
    if (p < s_.size() && s_[p] == '-') {
      ++p;
      if (s_.substr(p, 8) == "Infinity") {
        out.kind = Value::kFloat;
        out.num = -HUGE_VAL;
        pos_ = p + 8;
        return true;
      }
    }
    if (p >= s_.size() || !is_digit(s_[p])) return fail("expecting value");
    if (s_[p] == '0') {
      ++p;
    } else {
      while (p < s_.size() && is_digit(s_[p])) ++p;
    }
    bool is_float = false;
    if (p + 1 < s_.size() && s_[p] == '.' && is_digit(s_[p + 1])) {
      is_float = true;
      p += 2;
      while (p < s_.size() && is_digit(s_[p])) ++p;
    }
    if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
      // The exponent is scanned with a separate index, so that 1e+ with no digit after it is read
      // as the integer 1 and p still points at the e.
      size_t q = p + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (q < s_.size() && is_digit(s_[q])) {
        is_float = true;
        p = q;
        while (p < s_.size() && is_digit(s_[p])) ++p;
      }
    }
    std::string_view tok = s_.substr(start, p - start);
    pos_ = p;
    if (is_float) {
      out.kind = Value::kFloat;
      // strtod needs a terminated string, which a view into the text is not.
      std::string z(tok);
      out.num = std::strtod(z.c_str(), nullptr);  // correctly rounded; overflow gives an infinity
      return true;
    }
    out.kind = Value::kInt;
    // Integer zero has no sign, so -0 is written back as 0 and no longer matches its source text.
    if (tok == "-0") tok = "0";
    // Keeping the digits as text lets integers of any length survive.
    out.text.assign(tok);
    return true;
  }

  bool array(Value& out, size_t depth) {
    // The outermost container has depth 1, so exactly kMaxJsonDepth nested levels are accepted.
    if (depth > kMaxJsonDepth) return fail("nesting too deep");
    out.kind = Value::kArray;
    ++pos_;
    skip_ws();
    // The empty array is handled before the loop, which demands a value each time round; that is
    // also why [1,] fails.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      out.items.emplace_back();
      if (!value(out.items.back(), depth)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("expecting ',' delimiter");
      char c = s_[pos_++];
      if (c == ']') return true;
      if (c != ',') {
        // Step back so the reported position is that of the unexpected character.
        --pos_;
        return fail("expecting ',' delimiter");
      }
      skip_ws();
    }
  }

  // A repeated key keeps its first place and takes its last value: {"a":1,"b":2,"a":3} yields a=3,
  // then b=2.
  bool object(Value& out, size_t depth) {
    if (depth > kMaxJsonDepth) return fail("nesting too deep");
    out.kind = Value::kObject;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    // Small objects look repeated keys up by a scan; larger ones by a set.
    std::unordered_set<std::string> seen;
    for (;;) {
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expecting property name enclosed in double quotes");
      Member m;
      size_t next = read_json_string(s_, pos_, m.key, m.wide);
      if (next == npos) return fail("invalid string");
      pos_ = next;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expecting ':' delimiter");
      ++pos_;
      skip_ws();
      if (!value(m.value, depth)) return false;
      // A key is the same key only with the same characters; the wide flag
      // tells the two encodings of `key` apart.
      std::string id = m.key;
      id += m.wide ? '\1' : '\0';
      Member* dup = nullptr;
      if (out.members.size() < 16) {
        for (auto& e : out.members)
          if (e.wide == m.wide && e.key == m.key) dup = &e;
      } else {
        // The set stays empty until 16 distinct members exist and is then filled from all of them.
        // From there a linear scan happens only when the set reports a repeat, to find which
        // member to overwrite.
        if (seen.empty())
          for (auto& e : out.members) seen.insert(e.key + (e.wide ? '\1' : '\0'));
        if (!seen.insert(id).second)
          for (auto& e : out.members)
            if (e.wide == m.wide && e.key == m.key) dup = &e;
      }
      if (dup) dup->value = std::move(m.value);
      else {
        if (!seen.empty()) seen.insert(id);
        out.members.push_back(std::move(m));
      }
      skip_ws();
      if (pos_ >= s_.size()) return fail("expecting ',' delimiter");
      char c = s_[pos_++];
      if (c == '}') return true;
      if (c != ',') {
        --pos_;
        return fail("expecting ',' delimiter");
      }
      skip_ws();
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string err_;
};

// Re-encodes only what follows from, leaving earlier content of out alone. The tail is copied
// first because bytes from 0x80 up grow to two: E9 becomes C3 A9.
void latin1_tail_to_utf8(std::string& out, size_t from) {
  std::string tail = out.substr(from);
  out.resize(from);
  for (unsigned char c : tail) put_utf8(out, c);
}

// A wide string or key clears ok, which stops the loops and leaves out with partial text that must
// not be used.
void dump(const Value& v, std::string& out, bool& ok) {
  switch (v.kind) {
    case Value::kNull: out += "null"; return;
    case Value::kTrue: out += "true"; return;
    case Value::kFalse: out += "false"; return;
    case Value::kInt: out += v.text; return;
    case Value::kFloat: out += float_text(v.num); return;
    case Value::kString:
      if (v.wide) ok = false;
      else cdump_string(v.text, out);
      return;
    case Value::kArray: {
      out += '[';
      for (size_t i = 0; i < v.items.size() && ok; ++i) {
        if (i) out += ',';
        dump(v.items[i], out, ok);
      }
      out += ']';
      return;
    }
    case Value::kObject: {
      out += '{';
      for (size_t i = 0; i < v.members.size() && ok; ++i) {
        if (i) out += ',';
        const Member& m = v.members[i];
        if (m.wide) {
          ok = false;
          return;
        }
        cdump_string(m.key, out);
        out += ':';
        dump(m.value, out, ok);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// pos is the index of the opening quote, and the result is the index just past the closing one, or
// npos on bad input. Text is appended to out, and wide is raised but never cleared, so the caller
// starts it at false.
size_t read_json_string(std::string_view s, size_t pos, std::string& out, bool& wide) {
  const size_t base = out.size();
  size_t p = pos + 1;
  auto put = [&](uint32_t cp) {
    if (!wide && cp > 0xFF) {
      latin1_tail_to_utf8(out, base);
      wide = true;
    }
    if (wide) put_utf8(out, cp);
    else out += static_cast<char>(cp);
  };
  for (;;) {
    // Copy a run of plain characters at once.
    size_t q = p;
    while (q < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[q]);
      // Raw control characters end the run too, and are rejected below.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++q;
    }
    if (q > p) {
      if (wide) {
        for (size_t i = p; i < q; ++i) put_utf8(out, static_cast<unsigned char>(s[i]));
      } else {
        out.append(s.data() + p, q - p);
      }
    }
    p = q;
    if (p >= s.size()) return npos;
    unsigned char c = static_cast<unsigned char>(s[p]);
    if (c == '"') return p + 1;
    if (c < 0x20) return npos;
    // Backslash.
    if (++p >= s.size()) return npos;
    switch (s[p]) {
      case '"': put('"'); break;
      case '\\': put('\\'); break;
      case '/': put('/'); break;
      case 'b': put('\b'); break;
      case 'f': put('\f'); break;
      case 'n': put('\n'); break;
      case 'r': put('\r'); break;
      case 't': put('\t'); break;
      case 'u': {
        int u = hex4(s, p + 1);
        if (u < 0) return npos;
        // Moves from the u to the last hex digit; the increment at the end of the loop steps past
        // it.
        p += 4;
        uint32_t cp = static_cast<uint32_t>(u);
        if (cp >= 0xD800 && cp <= 0xDBFF && p + 2 < s.size() && s[p + 1] == '\\' && s[p + 2] == 'u') {
          int lo = hex4(s, p + 3);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
            p += 6;
          }
        }
        put(cp);
        break;
      }
      default: return npos;
    }
    ++p;
  }
}

bool read_json(std::string_view text, Value& out, std::string* error) {
  // The reader appends, so a reused Value must be emptied first; encode_lines passes the same one
  // for each line. After a failure out may hold a partly built tree.
  out = Value();
  Reader r(text);
  if (r.whole(out)) return true;
  if (error) *error = r.error();
  return false;
}

Value parse_json(std::string_view text) {
  Value v;
  std::string why;
  if (!read_json(text, v, &why)) throw ValueError(why);
  return v;
}

namespace {

// Characters the compact writer escapes.
struct EscapeTable {
  // Bytes from 0x7F up and the slash are not marked, so they are written as they are.
  bool esc[256] = {};
  EscapeTable() {
    for (int c = 0; c < 0x20; ++c) esc[c] = true;
    esc[static_cast<unsigned char>('"')] = esc[static_cast<unsigned char>('\\')] = true;
  }
};
const EscapeTable kEscape;

}  // namespace

void cdump_string(std::string_view s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !kEscape.esc[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out += '"';
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
  // keeps it.
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0.0";
  // Shortest round-trip digits, in d.ddde±X form.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int e10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  const int E = e10 + 1;  // value = 0.ddd x 10^E
  // Plain notation covers 0.0001 (E = -3) up to just below 1e16 (E = 16). Beyond that, 0.00001
  // becomes 1e-05 and 1e16 becomes 1e+16.
  if (E > -4 && E <= 16) {
    // With E = -3 and digits 1, three zeros go after the point: 0.0001.
    if (E <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-E), '0');
      out += digits;
    } else if (E < n) {
      out += digits.substr(0, static_cast<size_t>(E));
      out += '.';
      out += digits.substr(static_cast<size_t>(E));
    } else {
      // The digits end before the point: 15 with E = 4 gives 1500.0. The .0 keeps the text a float
      // when it is read again.
      out += digits;
      out.append(static_cast<size_t>(E - n), '0');
      out += ".0";
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  int x = E - 1;
  out += x >= 0 ? '+' : '-';
  x = std::abs(x);
  // The exponent has at least two digits, as in 1e-05.
  if (x < 10) out += '0';
  out += std::to_string(x);
  return out;
}

// Appends to out without clearing it. On false, part of the text may already have been appended.
bool cdump_into(const Value& v, std::string& out) {
  bool ok = true;
  dump(v, out, ok);
  return ok;
}

std::optional<std::string> cdump(const Value& v) {
  std::string out;
  if (!cdump_into(v, out)) return std::nullopt;
  return out;
}

}  // namespace qv7::json3
