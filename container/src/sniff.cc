#include "qv7/container/sniff.h"

#include <cstring>
#include <vector>

#include "qv7/common/files.h"
#include "qv7/common/text.h"

namespace qv7 {

namespace {

using Text = std::u32string_view;

constexpr size_t kHeadBytes = 65536;
constexpr size_t kKeyScanChars = 8192;
constexpr size_t kDelimLines = 200;
constexpr size_t kMaxKeyChars = 60;
// Nesting beyond this counts as a failed parse, as it does for a parser that
// recurses under a fixed limit.
constexpr size_t kMaxJsonDepth = 1000;

// Line boundaries of str.splitlines(); CR LF counts as one.
bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// Calls fn(line) for each line until it returns false.
template <typename Fn>
void for_each_line(Text s, Fn fn) {
  size_t i = 0, n = s.size();
  while (i < n) {
    size_t j = i;
    while (j < n && !is_line_break(s[j])) ++j;
    if (!fn(s.substr(i, j - i))) return;
    if (j < n && s[j] == U'\r' && j + 1 < n && s[j + 1] == U'\n') ++j;
    i = j + 1;
  }
}

bool is_blank(Text line) {
  for (char32_t c : line)
    if (!is_py_space(c)) return false;
  return true;
}

Text lstrip(Text s) {
  size_t i = 0;
  while (i < s.size() && is_py_space(s[i])) ++i;
  return s.substr(i);
}

bool starts_with(Text s, std::string_view ascii) {
  if (s.size() < ascii.size()) return false;
  for (size_t i = 0; i < ascii.size(); ++i)
    if (s[i] != static_cast<unsigned char>(ascii[i])) return false;
  return true;
}

// ---- JSON validation, iterative, with the grammar of Python's json.loads:
// NaN, Infinity and -Infinity are values; strings refuse raw control
// characters; white space between tokens is space, TAB, LF and CR.

class JsonValidator {
 public:
  explicit JsonValidator(Text s) : s_(s) {}

  bool whole_text() {
    skip_ws();
    if (!value()) return false;
    skip_ws();
    return i_ == s_.size();
  }

 private:
  bool at(char32_t c) const { return i_ < s_.size() && s_[i_] == c; }
  bool digit() const { return i_ < s_.size() && s_[i_] >= U'0' && s_[i_] <= U'9'; }

  void skip_ws() {
    while (i_ < s_.size()) {
      char32_t c = s_[i_];
      if (c != U' ' && c != U'\t' && c != U'\n' && c != U'\r') break;
      ++i_;
    }
  }

  bool literal(std::string_view word) {
    if (!starts_with(s_.substr(i_), word)) return false;
    i_ += word.size();
    return true;
  }

  static bool hex(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
  }

  static bool simple_escape(char32_t e) {
    switch (e) {
      case U'"':
      case U'\\':
      case U'/':
      case U'b':
      case U'f':
      case U'n':
      case U'r':
      case U't':
        return true;
      default:
        return false;
    }
  }

  bool string() {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      char32_t c = s_[i_++];
      if (c == U'"') return true;
      if (c < 0x20) return false;
      if (c != U'\\') continue;
      if (i_ >= s_.size()) return false;
      char32_t e = s_[i_++];
      if (e == U'u') {
        if (s_.size() - i_ < 4) return false;
        for (int k = 0; k < 4; ++k)
          if (!hex(s_[i_++])) return false;
      } else if (!simple_escape(e)) {
        return false;
      }
    }
    return false;
  }

  bool number() {
    if (at(U'-')) ++i_;
    if (at(U'0')) {
      ++i_;
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      return false;
    }
    if (at(U'.') && i_ + 1 < s_.size() && s_[i_ + 1] >= U'0' && s_[i_ + 1] <= U'9') {
      ++i_;
      while (digit()) ++i_;
    }
    if (at(U'e') || at(U'E')) {
      size_t save = i_++;
      if (at(U'+') || at(U'-')) ++i_;
      if (digit()) {
        while (digit()) ++i_;
      } else {
        i_ = save;  // the exponent is not part of the number
      }
    }
    return true;
  }

  // A scalar at i_, or the opening of a container (pushed on the stack).
  // Sets `opened` when a non-empty container was opened.
  bool value_start(bool& opened) {
    opened = false;
    if (i_ >= s_.size()) return false;
    char32_t c = s_[i_];
    switch (c) {
      case U'{':
        ++i_;
        skip_ws();
        if (at(U'}')) {
          ++i_;
          return true;
        }
        if (!push(U'{') || !key()) return false;
        opened = true;
        return true;
      case U'[':
        ++i_;
        skip_ws();
        if (at(U']')) {
          ++i_;
          return true;
        }
        if (!push(U'[')) return false;
        opened = true;
        return true;
      case U'"':
        return string();
      case U'n':
        return literal("null");
      case U't':
        return literal("true");
      case U'f':
        return literal("false");
      case U'N':
        return literal("NaN");
      case U'I':
        return literal("Infinity");
      case U'-':
        if (literal("-Infinity")) return true;
        return number();
      default:
        return digit() && number();
    }
  }

  bool push(char32_t c) {
    if (stack_.size() >= kMaxJsonDepth) return false;
    stack_.push_back(c);
    return true;
  }

  // A member's key and colon; leaves i_ at the member's value.
  bool key() {
    if (!at(U'"') || !string()) return false;
    skip_ws();
    if (!at(U':')) return false;
    ++i_;
    skip_ws();
    return true;
  }

  bool value() {
    for (;;) {
      bool opened;
      if (!value_start(opened)) return false;
      if (opened) continue;  // the container's first element follows
      // A value is complete: close containers until one asks for more.
      for (;;) {
        if (stack_.empty()) return true;
        skip_ws();
        char32_t close = stack_.back() == U'[' ? U']' : U'}';
        if (at(U',')) {
          ++i_;
          skip_ws();
          if (stack_.back() == U'{' && !key()) return false;
          break;
        }
        if (!at(close)) return false;
        ++i_;
        stack_.pop_back();
      }
    }
  }

  Text s_;
  size_t i_ = 0;
  std::vector<char32_t> stack_;  // open containers, '[' or '{'
};

// Searches `"[^"\n]{1,60}"\s*:` in `s`: a quoted key of 1 to 60 characters
// on one line, then optional white space, then a colon.
bool has_json_key(Text s) {
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (s[i] != U'"') {
      ++i;
      continue;
    }
    // The key runs to the next quote; it may hold neither quote nor LF.
    size_t j = i + 1;
    while (j < n && s[j] != U'"' && s[j] != U'\n' && j - i - 1 <= kMaxKeyChars) ++j;
    if (j < n && s[j] == U'"') {
      size_t len = j - i - 1;
      if (len >= 1 && len <= kMaxKeyChars) {
        size_t k = j + 1;
        while (k < n && is_py_space(s[k])) ++k;
        if (k < n && s[k] == U':') return true;
      }
      i = j;  // that closing quote may open the next match
    } else {
      // No quote ends a key here; the next candidate opening quote lies
      // further on, at j or later.
      i = (j > i + 1) ? j : i + 1;
    }
  }
  return false;
}

std::optional<std::string> detect_delim(Text text) {
  std::vector<Text> lines;
  for_each_line(text, [&](Text line) {
    if (!is_blank(line)) lines.push_back(line);
    return lines.size() < kDelimLines;
  });
  if (lines.size() < 3) return std::nullopt;

  static constexpr char kCandidates[] = {',', '\t', ';', '|'};
  std::optional<std::string> best;
  double best_score = 0.0;
  std::vector<size_t> counts(lines.size());
  for (char d : kCandidates) {
    size_t most = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
      size_t c = 0;
      for (char32_t ch : lines[k])
        if (ch == static_cast<char32_t>(d)) ++c;
      counts[k] = c;
      if (c > most) most = c;
    }
    if (most == 0) continue;
    // Modal count; a tie goes to the count seen first.
    std::vector<size_t> freq(most + 1, 0);
    for (size_t c : counts) ++freq[c];
    size_t modal = counts[0];
    for (size_t c : counts)
      if (freq[c] > freq[modal]) modal = c;
    if (modal == 0) continue;
    double score = (static_cast<double>(freq[modal]) / static_cast<double>(lines.size())) * static_cast<double>(modal);
    if (score > best_score) {
      best = std::string(1, d);
      best_score = score;
    }
  }
  return best;
}

bool looks_like_json(Text stripped) {
  if (JsonValidator(stripped).whole_text()) return true;
  return has_json_key(stripped.substr(0, kKeyScanChars));
}

std::u32string decode_replace(std::string_view bytes) { return utf8_decode(utf8_replace(bytes)); }

}  // namespace

std::string _read_head(const std::string& path, size_t n) { return read_head(path, n); }

std::optional<std::string> _detect_delim(std::string_view sample_text) {
  return detect_delim(decode_replace(sample_text));
}

bool _looks_like_json(std::string_view stripped) { return looks_like_json(decode_replace(stripped)); }

Family detect_family(const std::string& path) {
  std::string head = _read_head(path, kHeadBytes);
  if (head.size() >= 132 && std::memcmp(head.data() + 128, "DICM", 4) == 0) return {"dicom", std::nullopt};
  if (head.size() >= 6 && std::memcmp(head.data(), "\x93NUMPY", 6) == 0) return {"embed", std::nullopt};

  std::u32string txt = decode_replace(head);
  Text stripped = lstrip(txt);
  if (starts_with(stripped, "##fileformat=VCF")) return {"vcf", std::nullopt};

  if (!stripped.empty() && (stripped[0] == U'{' || stripped[0] == U'[') && looks_like_json(stripped)) {
    size_t seen = 0;
    bool all_objects = true;
    for_each_line(stripped, [&](Text line) {
      if (is_blank(line)) return true;
      Text body = lstrip(line);
      if (body.empty() || body[0] != U'{') all_objects = false;
      return ++seen < 5;
    });
    if (seen >= 2 && all_objects) return {"ndjson", std::nullopt};
    return {"jsondoc", std::nullopt};
  }

  if (auto d = detect_delim(txt)) return {"table", d};
  return {"log", std::nullopt};
}

}  // namespace qv7
