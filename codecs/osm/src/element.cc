/*
 * Parses the lines of OSM elements into records, renders records back to lines, and decides which
 * blocks can be held as numbers. parse_block cuts a block into text views, and structured_element
 * converts them to integers, renders the result and accepts it only if it equals the block. The
 * parser can therefore be lenient: whatever it drops or normalises makes that comparison fail.
 * render_record (attribute texts as they stand) and render_element (numbers) share the layout in
 * render. Keys, values and roles stay views into the parsed lines, which must outlive them.
 */
#include "qv7/osm/element.h"

#include <charconv>
#include <string>

#include "qv7/common/errors.h"
#include "qv7/osm/values.h"

namespace qv7::osm {

namespace {

// Stands in for an attribute the record lacks: without a version, render_record writes
// version="None".
constexpr std::string_view kNone = "None";

// ASCII only, so any byte of a multi-byte character ends an attribute name in parse_block.
bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the white-space character at the start of `s`, or 0. White space
// is U+0009-000D, U+001C-0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return 1;
  // Turns away the remaining ASCII characters and the continuation bytes 0x80 to 0xBF.
  // space_at_back depends on the latter, as it may pass a suffix that starts in the middle of a
  // character.
  if (c < 0xC2 || s.size() < 2) return 0;
  unsigned char c1 = static_cast<unsigned char>(s[1]);
  if (c == 0xC2) return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;
  if (s.size() < 3) return 0;
  unsigned char c2 = static_cast<unsigned char>(s[2]);
  if (c == 0xE1) return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;
  if (c == 0xE2 && c1 == 0x80) return (c2 <= 0x8A && c2 >= 0x80) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF ? 3 : 0;
  if (c == 0xE2 && c1 == 0x81) return c2 == 0x9F ? 3 : 0;
  if (c == 0xE3) return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;
  return 0;
}

// Length of the white-space character at the end of `s`, or 0.
// `s` is valid UTF-8, so a matching suffix is always a whole character.
size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s.back());
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return 1;
  if (c < 0x80) return 0;
  // Trying two bytes before three is harmless: for U+2003 (E2 80 83) the two-byte suffix starts
  // with 0x80 and gives 0, then the three-byte suffix matches.
  if (s.size() >= 2 && space_at_front(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && space_at_front(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

// Digit run to int64; false when it does not fit.
bool digits_to_int(std::string_view d, int64_t& out) {
  uint64_t v = 0;
  for (char c : d) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never exceeds INT64_MAX. After 922337203685477580 a digit 7
    // passes, as the bound is that same number; a digit 8 lowers the bound to 922337203685477579
    // and is refused.
    if (v > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = static_cast<int64_t>(v);
  return true;
}

// Matches `lit` at `p` and moves past it.
bool eat(std::string_view s, size_t& p, std::string_view lit) {
  // A mismatch leaves p unchanged, which lets match_member try its three type names in turn. p
  // never passes the end of s, so substr cannot throw.
  if (s.substr(p, lit.size()) != lit) return false;
  p += lit.size();
  return true;
}

// [^"]* followed by a quote; the text before the quote.
bool eat_quoted_body(std::string_view s, size_t& p, std::string_view& body) {
  size_t q = s.find('"', p);
  if (q == std::string_view::npos) return false;
  body = s.substr(p, q - p);
  // p stops on the closing quote, not after it, because the literal that callers match next begins
  // with that quote.
  p = q;
  return true;
}

bool eat_digits(std::string_view s, size_t& p, int64_t& value) {
  size_t a = p;
  while (p < s.size() && is_digit(s[p])) ++p;
  if (p == a) return false;
  // Leading zeros are accepted here, so "007" gives 7. Such a ref renders as 7, and
  // structured_element then turns the block down.
  return digits_to_int(s.substr(a, p - a), value);
}

// ^    <tag k="([^"]*)" v="([^"]*)"/>$
bool match_tag(std::string_view line, Tag& tag) {
  size_t p = 0;
  // The final test on p refuses anything after the closing bracket, such as a carriage return, and
  // parse_block then gives up the whole block.
  return eat(line, p, "    <tag k=\"") && eat_quoted_body(line, p, tag.key) && eat(line, p, "\" v=\"") &&
         eat_quoted_body(line, p, tag.value) && eat(line, p, "\"/>") && p == line.size();
}

// ^    <nd ref="(\d+)"/>$
bool match_nd(std::string_view line, int64_t& ref) {
  size_t p = 0;
  return eat(line, p, "    <nd ref=\"") && eat_digits(line, p, ref) && eat(line, p, "\"/>") && p == line.size();
}

// ^    <member type="(node|way|relation)" ref="(\d+)" role="([^"]*)"/>$
// A ref too large for int64 does not match.
bool match_member(std::string_view line, ElementRecord::Member& m) {
  size_t p = 0;
  if (!eat(line, p, "    <member type=\"")) return false;
  size_t t = p;
  // No type name is a prefix of another, so the order of these attempts does not matter.
  if (!(eat(line, p, "node") || eat(line, p, "way") || eat(line, p, "relation"))) return false;
  m.type = line.substr(t, p - t);
  return eat(line, p, "\" ref=\"") && eat_digits(line, p, m.ref) && eat(line, p, "\" role=\"") &&
         eat_quoted_body(line, p, m.role) && eat(line, p, "\"/>") && p == line.size();
}

void append_int(std::string& out, int64_t v) {
  // The longest int64 text has 20 characters, so 24 bytes always suffice and the error code needs
  // no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string_view kind_name(uint8_t op) {
  switch (op) {
    case OP_NODE: return "node";
    case OP_WAY: return "way";
    default: return "relation";
  }
}

// Each line begins with a line feed and none ends with one, so the finished element has no
// trailing line feed, just like a block's lines joined by "\n". Keys and values go out unescaped
// because they were cut out of the source without unescaping.
void append_tags(const std::vector<Tag>& tags, std::string& out) {
  for (const Tag& t : tags) {
    out += "\n    <tag k=\"";
    out += t.key;
    out += "\" v=\"";
    out += t.value;
    out += "\"/>";
  }
}

// The layout shared by both renderers. `attrs` appends the open tag's
// attribute text after `<kind id="`; `children` appends the nd or member
// lines, each preceded by a line feed.
template <class Attrs, class Children>
void render(uint8_t op, bool has_children, const std::vector<Tag>& tags, Attrs attrs, Children children,
            std::string& out) {
  std::string_view kind = kind_name(op);
  out += "  <";
  out += kind;
  out += " id=\"";
  // Called inside the open quote of id, and the quote after it closes the last attribute. attrs
  // must therefore begin with the bare id and end with a bare value.
  attrs();
  out += '"';
  // An element without children or tags has only the self-closing form, so one written as an open
  // tag and a separate closing tag does not survive the comparison in structured_element.
  if (!has_children && tags.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  children();
  append_tags(tags, out);
  out += "\n  </";
  out += kind;
  out += '>';
}

// Returns at least one line: empty text gives one empty string, and a final line feed gives an
// empty last line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t p = 0;
  for (;;) {
    size_t nl = text.find('\n', p);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(p));
      return lines;
    }
    lines.emplace_back(text.substr(p, nl - p));
    p = nl + 1;
  }
}

// The canonical decimal text of an int64: optional '-', no leading zero,
// no '-0', no '+' or blanks.
bool canonical_int(std::string_view s, int64_t& out) {
  bool neg = !s.empty() && s[0] == '-';
  std::string_view d = neg ? s.substr(1) : s;
  if (d.empty() || d.size() > 19) return false;
  if (d[0] == '0' && (d.size() > 1 || neg)) return false;
  uint64_t v = 0;
  for (char c : d) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');  // at most 19 digits: no wrap
  }
  // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign and
  // refused without it.
  if (neg ? v > static_cast<uint64_t>(INT64_MAX) + 1 : v > static_cast<uint64_t>(INT64_MAX)) return false;
  // Negates in unsigned arithmetic, since negating INT64_MIN as a signed value would overflow. For
  // v = 2^63, ~v + 1 is 2^63 again, and the cast yields INT64_MIN.
  out = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return true;
}

bool canonical_uint(std::string_view d, uint64_t& out) {
  // Twenty digits can exceed 64 bits, so unlike canonical_int the loop needs an overflow test at
  // each digit.
  if (d.empty() || d.size() > 20 || (d[0] == '0' && d.size() > 1)) return false;
  uint64_t v = 0;
  for (char c : d) {
    if (!is_digit(c)) return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

}  // namespace

// These codes are written to the relations stream, so they must stay paired with member_type_name;
// renumbering them would change the meaning of streams already stored.
std::optional<uint8_t> member_type_code(std::string_view type) {
  if (type == "node") return 0;
  if (type == "way") return 1;
  if (type == "relation") return 2;
  return std::nullopt;
}

// The wide parameter lets a code be checked before it is narrowed: 256 throws KeyError rather than
// turning into 0.
std::string_view member_type_name(uint64_t code) {
  switch (code) {
    case 0: return "node";
    case 1: return "way";
    case 2: return "relation";
    default: break;
  }
  throw KeyError(std::to_string(code));
}

// Removes one character of one to three bytes per pass and returns a view into the same text; a
// blank line leaves an empty view.
std::string_view lstrip_space(std::string_view s) {
  while (size_t n = space_at_front(s)) s.remove_prefix(n);
  return s;
}

std::string_view rstrip_space(std::string_view s) {
  while (size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

// A mere prefix test, so "<nodes" passes too and is sorted out later by the comparison in
// structured_element. The three prefixes are the ones parse_block looks for and must stay in step
// with them.
bool opens_element(std::string_view line) {
  std::string_view s = lstrip_space(line);
  return s.starts_with("<node") || s.starts_with("<way") || s.starts_with("<relation");
}

// Appends to out without clearing it. Any opcode other than OP_NODE and OP_WAY is rendered as a
// relation, so reconstruct filters opcodes first.
void render_record(uint8_t op, const ElementRecord& rec, std::string& out) {
  auto text = [&out](const std::optional<std::string_view>& v) { out += v ? *v : kNone; };
  auto attrs = [&]() {
    text(rec.id);
    out += "\" version=\"";
    text(rec.version);
    out += "\" timestamp=\"";
    text(rec.ts);
    if (op == OP_NODE) {
      out += "\" lat=\"";
      text(rec.lat);
      out += "\" lon=\"";
      text(rec.lon);
    }
  };
  if (op == OP_NODE) {
    // Nodes have no children of their own, so only their tags decide between the self-closing form
    // and an open one.
    render(op, false, rec.tags, attrs, [] {}, out);
  } else if (op == OP_WAY) {
    render(op, !rec.nds.empty(), rec.tags, attrs, [&] {
      for (int64_t r : rec.nds) {
        out += "\n    <nd ref=\"";
        append_int(out, r);
        out += "\"/>";
      }
    }, out);
  } else {
    render(op, !rec.members.empty(), rec.tags, attrs, [&] {
      for (const auto& m : rec.members) {
        out += "\n    <member type=\"";
        out += m.type;
        out += "\" ref=\"";
        append_int(out, m.ref);
        out += "\" role=\"";
        out += m.role;
        out += "\"/>";
      }
    }, out);
  }
}

// structured_element compares this text with the source, so the attribute order and spacing here
// determine which elements can be stored as numbers. An invalid timestamp or member type throws
// when out may already hold the start of the element.
void render_element(uint8_t op, const Element& el, std::string& out) {
  auto attrs = [&]() {
    append_int(out, el.id);
    out += "\" version=\"";
    append_uint(out, el.version);
    out += "\" timestamp=\"";
    append_ts(out, el.ts);
    if (op == OP_NODE) {
      out += "\" lat=\"";
      append_coord(out, el.lat);
      out += "\" lon=\"";
      append_coord(out, el.lon);
    }
  };
  if (op == OP_NODE) {
    render(op, false, el.tags, attrs, [] {}, out);
  } else if (op == OP_WAY) {
    render(op, !el.nds.empty(), el.tags, attrs, [&] {
      for (int64_t r : el.nds) {
        out += "\n    <nd ref=\"";
        append_int(out, r);
        out += "\"/>";
      }
    }, out);
  } else {
    render(op, !el.members.empty(), el.tags, attrs, [&] {
      for (const auto& m : el.members) {
        out += "\n    <member type=\"";
        out += member_type_name(m.type);
        out += "\" ref=\"";
        append_int(out, m.ref);
        out += "\" role=\"";
        out += m.role;
        out += "\"/>";
      }
    }, out);
  }
}

// Renders one text and cuts it at line feeds: a node without tags gives one line, a node with two
// tags gives four.
std::vector<std::string> build_node(const ElementRecord& rec) {
  std::string text;
  render_record(OP_NODE, rec, text);
  return split_lines(text);
}

std::vector<std::string> build_way(const ElementRecord& rec) {
  std::string text;
  render_record(OP_WAY, rec, text);
  return split_lines(text);
}

std::vector<std::string> build_rel(const ElementRecord& rec) {
  std::string text;
  render_record(OP_REL, rec, text);
  return split_lines(text);
}

std::optional<std::vector<std::string>> reconstruct(uint8_t op, const ElementRecord& rec) {
  if (op == OP_NODE) return build_node(rec);
  if (op == OP_WAY) return build_way(rec);
  if (op == OP_REL) return build_rel(rec);
  return std::nullopt;
}

// Needs at least one line and throws IndexError otherwise. nullopt means that the first line opens
// no known element or that an inner line has an unexpected form; missing attributes are left unset
// for the caller to judge.
std::optional<ParsedBlock> parse_block(std::span<const std::string_view> lines) {
  if (lines.empty()) throw IndexError("list index out of range");
  std::string_view first = lines[0];
  std::string_view s = lstrip_space(first);
  uint8_t op;
  if (s.starts_with("<node")) {
    op = OP_NODE;
  } else if (s.starts_with("<way")) {
    op = OP_WAY;
  } else if (s.starts_with("<relation")) {
    op = OP_REL;
  } else {
    return std::nullopt;
  }
  ParsedBlock pb{op, {}};
  ElementRecord& rec = pb.rec;

  // (\w+)="([^"]*)" searched left to right over the whole line; a later
  // match of the same name wins. No match can start inside a word run that
  // is not itself followed by =", so runs are tried whole.
  size_t i = 0, n = first.size();
  while (i < n) {
    if (!is_word(first[i])) {
      ++i;
      continue;
    }
    size_t a = i;
    while (i < n && is_word(first[i])) ++i;
    if (i + 1 < n && first[i] == '=' && first[i + 1] == '"') {
      size_t close = first.find('"', i + 2);
      if (close != std::string_view::npos) {
        std::string_view name = first.substr(a, i - a);
        std::string_view value = first.substr(i + 2, close - i - 2);
        // Other names, and lat or lon outside a node, are dropped here. The rendered text then
        // lacks them, so such a block fails the comparison in structured_element.
        if (name == "id") rec.id = value;
        else if (name == "version") rec.version = value;
        else if (name == "timestamp") rec.ts = value;
        else if (op == OP_NODE && name == "lat") rec.lat = value;
        else if (op == OP_NODE && name == "lon") rec.lon = value;
        // Resumes after the closing quote so that the inside of a value is not searched. In
        // k="id=" lat="5" the text id=" would otherwise match as an attribute with the value "
        // lat=".
        i = close + 1;
      }
    }
  }

  // The last of several lines is taken as the closing tag without being read; rendering exposes a
  // wrong one. Five lines give k = 1 to 3, a single line gives no pass at all.
  size_t last = lines.size() >= 2 ? lines.size() - 1 : 1;
  for (size_t k = 1; k < last; ++k) {
    std::string_view line = lines[k];
    if (op == OP_WAY) {
      // A line that starts like an nd line can never be a tag line.
      int64_t ref = 0;
      if (line.starts_with("    <nd ")) {
        if (!match_nd(line, ref)) return std::nullopt;
        rec.nds.push_back(ref);
        continue;
      }
    } else if (op == OP_REL) {
      if (line.starts_with("    <member ")) {
        ElementRecord::Member m;
        if (!match_member(line, m)) return std::nullopt;
        rec.members.push_back(m);
        continue;
      }
    }
    Tag tag;
    if (!match_tag(line, tag)) return std::nullopt;
    // Tags are kept apart from refs and members, so a tag standing before an nd line loses its
    // place. The rendered text puts it after the refs and the comparison fails.
    rec.tags.push_back(tag);
  }
  return pb;
}

// Tries the conversions first and renders only when all succeed. block_text must be the block's
// lines joined by "\n" with no final line feed, and scratch is a buffer the caller can reuse
// between calls.
std::optional<Element> structured_element(const ParsedBlock& parsed, std::string_view block_text,
                                          std::string& scratch) {
  const ElementRecord& r = parsed.rec;
  Element el;
  if (!r.id || !r.version || !r.ts || !canonical_int(*r.id, el.id) || !canonical_uint(*r.version, el.version))
    return std::nullopt;
  // Accepts more than the renderer writes: a one-digit month parses, but comes back with two
  // digits and is caught by the comparison.
  std::optional<int64_t> ts = try_parse_ts(*r.ts);
  if (!ts) return std::nullopt;
  el.ts = *ts;
  if (parsed.op == OP_NODE) {
    if (!r.lat || !r.lon) return std::nullopt;
    // Different texts can give the same number: "49.50" becomes 495000000 and renders as "49.5",
    // so that node is refused below.
    std::optional<int64_t> lat = try_quant(*r.lat), lon = try_quant(*r.lon);
    if (!lat || !lon) return std::nullopt;
    el.lat = *lat;
    el.lon = *lon;
  }
  // A vocabulary item ends at its first 0x00, so such keys and roles cannot
  // be stored in a vocabulary.
  for (const Tag& t : r.tags)
    if (t.key.find('\0') != std::string_view::npos) return std::nullopt;
  el.tags = r.tags;
  el.nds = r.nds;
  el.members.reserve(r.members.size());
  for (const auto& m : r.members) {
    if (m.role.find('\0') != std::string_view::npos) return std::nullopt;
    std::optional<uint8_t> code = member_type_code(m.type);
    if (!code) return std::nullopt;
    el.members.push_back({*code, m.ref, m.role, 0});
  }
  // render_element only appends, so text from the previous call would make the comparison fail.
  scratch.clear();
  render_element(parsed.op, el, scratch);
  // This byte comparison is what makes the structured form lossless. Every looser step before it
  // depends on it, so it must cover the whole block.
  if (scratch != block_text) return std::nullopt;
  return el;
}

}  // namespace qv7::osm
