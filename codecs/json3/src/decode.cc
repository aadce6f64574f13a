/*
 * Turns a ShredDeriveJSON stream set back into text. decode first cuts the streams into tables of
 * views, then goes through the flags and takes each line from the verbatim list or from the
 * Walker, which writes one tree of the tape as compact JSON. The views point into the stream map's
 * strings, which must stay unchanged until the output is complete. Column cursors and last
 * contents carry over between lines, so one Walker has to rebuild the lines in order.
 */
#include <cstring>

#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"
#include "qv7/json3/decode_output.h"
#include "qv7/json3/shred_derive_json.h"
#include "qv7/ssh/varint.h"

namespace qv7::json3 {
namespace {

using ssh::uint128;

// Splits `s` at every 0x0A; an empty text is one empty entry.
std::vector<std::string_view> split_nl(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    // The guard also covers a start equal to the size, so a text ending in a line feed yields a
    // last empty entry: "a\n" gives "a" and "".
    const void* hit = start < s.size() ? std::memchr(s.data() + start, '\n', s.size() - start) : nullptr;
    if (!hit) {
      out.push_back(s.substr(start));
      return out;
    }
    size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Cuts `n` bytes at `pos`, fewer when `s` ends first; `pos` moves by n
// (saturating past the end, where the next varint read fails).
std::string_view cut(std::string_view s, size_t& pos, uint128 n) {
  // The length is compared at 128 bits before it is narrowed, so a huge value cannot wrap into a
  // small one. With 10 bytes and pos 4, n = 3 gives bytes 4 to 6 and pos 7; n = 9 gives bytes 4 to
  // 9 and pos 11.
  std::string_view piece = pos < s.size() ? s.substr(pos, n < s.size() - pos ? static_cast<size_t>(n) : s.size() - pos)
                                          : std::string_view();
  pos = pos <= s.size() && n <= s.size() - pos ? pos + static_cast<size_t>(n) : s.size() + 1;
  return piece;
}

struct DecRule {
  std::vector<std::string_view> literals;
  // Column ids as read, not checked against the column count; an id past the columns acts like a
  // column that has had no leaf.
  std::vector<uint128> sources;
};

struct Content {
  std::string text;
  bool set = false;
  bool wide = false;
};

using Output = DecodeOutput;

class Walker {
 public:
  Walker(std::string_view tape, const std::vector<std::string_view>& keys, const std::vector<DecRule>& rules,
         std::vector<std::vector<std::string_view>>& cols, Output& out)
      : tape_(tape), keys_(keys), rules_(rules), cols_(cols), out_(out) {
    cursors_.assign(cols.size(), 0);
    content_.resize(cols.size());
    needed_.assign(cols.size(), false);
    for (const DecRule& r : rules)
      for (uint128 s : r.sources)
        if (s < cols.size()) needed_[static_cast<size_t>(s)] = true;
  }

  bool unencodable() const { return unencodable_; }

  // Rebuilds the value that starts at `pos`; returns the offset after it.
  size_t emit_value(size_t pos) {
    // Each round writes one token, then closes every container that is complete. For the tape 01
    // 01 00 02 00 with key "k": the object opens, its key is written, the array opens with nothing
    // remaining, and the inner loop writes "]" and "}" and returns 5.
    stack_.clear();
    for (;;) {
      pos = one_token(pos);
      // Close finished containers and open the next member or element.
      for (;;) {
        if (stack_.empty()) return pos;
        Frame& top = stack_.back();
        if (top.remaining == 0) {
          out_.put(top.object ? '}' : ']');
          stack_.pop_back();
          continue;
        }
        // Counted down when the member is opened, not when it is finished, so 0 means that the
        // value just written was the last one.
        --top.remaining;
        if (!top.first) out_.put(',');
        top.first = false;
        if (top.object) {
          ssh::Varint k = ssh::decode_varint(tape_, pos);
          pos = k.next;
          if (k.value >= keys_.size()) throw IndexError("key id out of range");
          out_.append(keys_[static_cast<size_t>(k.value)]);
          out_.put(':');
        }
        break;
      }
    }
  }

 private:
  struct Frame {
    uint64_t remaining;
    bool object;
    bool first;
  };

  size_t one_token(size_t pos) {
    if (pos >= tape_.size()) throw IndexError("tape index out of range");
    const uint8_t tok = static_cast<uint8_t>(tape_[pos++]);
    // Each token carries exactly one varint (column, count or rule id), so it is read before the
    // token is told apart.
    ssh::Varint v = ssh::decode_varint(tape_, pos);
    pos = v.next;
    if (tok == T_LEAF) {
      if (v.value >= cols_.size()) throw IndexError("column id out of range");
      const size_t c = static_cast<size_t>(v.value);
      if (cursors_[c] >= cols_[c].size()) throw IndexError("column " + std::to_string(c) + " has no more texts");
      std::string_view text = cols_[c][cursors_[c]++];
      out_.append(text);
      // Leaves of columns no rule reads are still checked for being one JSON string, but their
      // content goes to a shared scratch slot.
      Content& slot = needed_[c] ? content_[c] : scratch_;
      if (!leaf_content_into(text, slot.text, slot.wide)) throw ValueError("stored leaf is not one JSON string");
      slot.set = true;
      return pos;
    }
    // Derived leaves neither advance a cursor nor replace a last content. With literals "a/" and
    // "/b" and a source whose last stored leaf was "me", the text is "a/me/b" in quotes.
    if (tok == T_DERIVED) {
      if (v.value >= rules_.size()) throw IndexError("rule id out of range");
      const DecRule& r = rules_[static_cast<size_t>(v.value)];
      // The loop indexes one literal per source and back() needs at least one, so both conditions
      // must hold before anything is written.
      if (r.literals.empty() || r.literals.size() < r.sources.size()) throw IndexError("rule has too few literals");
      out_.put('"');
      for (size_t i = 0; i < r.sources.size(); ++i) {
        out_.append(r.literals[i]);
        const uint128 s = r.sources[i];
        if (s < content_.size() && content_[static_cast<size_t>(s)].set) {
          const Content& ct = content_[static_cast<size_t>(s)];
          // The UTF-8 text is still appended, but the flag makes decode throw after the last line
          // instead of returning it.
          if (ct.wide) unencodable_ = true;
          out_.append(ct.text);
        } else {
          out_.put('\0');
        }
      }
      out_.append(r.literals.back());
      out_.put('"');
      return pos;
    }
    if (stack_.size() >= kMaxTapeDepth)
      throw ValueError("tape nests deeper than " + std::to_string(kMaxTapeDepth) + " levels");
    // A token other than leaf, derived or object opens an array.
    const bool object = tok == T_OBJECT;
    out_.put(object ? '{' : '[');
    // Every member or element takes at least one tape byte, so a count
    // beyond the tape fails at its end all the same.
    const uint64_t limit = static_cast<uint64_t>(tape_.size()) + 1;
    stack_.push_back({v.value > limit ? limit : static_cast<uint64_t>(v.value), object, true});
    return pos;
  }

  std::string_view tape_;
  const std::vector<std::string_view>& keys_;
  const std::vector<DecRule>& rules_;
  std::vector<std::vector<std::string_view>>& cols_;
  Output& out_;
  std::vector<size_t> cursors_;
  std::vector<Content> content_;
  std::vector<bool> needed_;  // columns that some rule reads
  Content scratch_;
  std::vector<Frame> stack_;
  bool unencodable_ = false;
};

}  // namespace

std::string ShredDeriveJSON::decode(const StreamMap& streams) { return decode(streams, kMaxDecodedBytes); }

std::string ShredDeriveJSON::decode(const StreamMap& streams, uint64_t max_output) {
  // Streams are looked up in this order, and "meta" is read first, so the
  // first problem found is the one reported.
  const std::string& meta = streams.at("meta");
  ssh::Varint nlines = ssh::decode_varint(meta, 0);
  if (nlines.next >= meta.size()) throw IndexError("meta stream has no final-newline flag");
  const bool trailing = static_cast<unsigned char>(meta[nlines.next]) == 1;

  const std::string& flags = streams.at("flags");
  const std::string& tape = streams.at("tape");
  const std::string& keyvocab = streams.at("keyvocab");
  const std::string& verbatim_s = streams.at("verbatim");
  const std::string& rules_s = streams.at("rules");
  const std::string& index = streams.at("value_index");
  const std::string& values = streams.at("values");

  const std::vector<std::string_view> keys = split_nl(keyvocab);
  const std::vector<std::string_view> verbatim = split_nl(verbatim_s);

  std::vector<DecRule> rules;
  {
    size_t pos = 0;
    ssh::Varint r = ssh::decode_varint(rules_s, pos);
    pos = r.next;
    // The count is not used to reserve memory. Each rule, literal and source takes at least one
    // byte, so an inflated count ends in a failed varint read.
    for (uint128 i = 0; i < r.value; ++i) {
      DecRule rule;
      ssh::Varint m = ssh::decode_varint(rules_s, pos);
      pos = m.next;
      for (uint128 j = 0; j < m.value; ++j) {
        ssh::Varint n = ssh::decode_varint(rules_s, pos);
        pos = n.next;
        rule.literals.push_back(cut(rules_s, pos, n.value));
      }
      ssh::Varint k = ssh::decode_varint(rules_s, pos);
      pos = k.next;
      for (uint128 j = 0; j < k.value; ++j) {
        ssh::Varint s = ssh::decode_varint(rules_s, pos);
        pos = s.next;
        rule.sources.push_back(s.value);
      }
      rules.push_back(std::move(rule));
    }
  }

  std::vector<std::vector<std::string_view>> cols;
  {
    size_t ipos = 0;
    ssh::Varint c = ssh::decode_varint(index, ipos);
    ipos = c.next;
    size_t vpos = 0;
    for (uint128 i = 0; i < c.value; ++i) {
      ssh::Varint n = ssh::decode_varint(index, ipos);
      ipos = n.next;
      std::string_view blob = cut(values, vpos, n.value);
      // Steps over the separator without looking at its value; the last column has none. Lengths 3
      // and 7 give bytes 0 to 2 and 4 to 10. Once past the end the position stays put, and each
      // further column holds one empty text.
      if (i + 1 < c.value && vpos <= values.size()) ++vpos;
      cols.push_back(split_nl(blob));
    }
  }

  Output out(max_output);
  Walker walker(tape, keys, rules, cols, out);
  size_t tpos = 0, vbi = 0;
  for (uint128 line = 0; line < nlines.value; ++line) {
    if (line >= flags.size()) throw IndexError("flags stream shorter than the line count");
    // Line feeds go before every line but the first, so zero lines give an empty text, or a single
    // line feed when the trailing flag is set.
    if (line) out.put('\n');
    if (flags[static_cast<size_t>(line)] == 0) {
      if (vbi >= verbatim.size()) throw IndexError("more verbatim lines than the verbatim stream holds");
      out.append(verbatim[vbi++]);
    } else {
      tpos = walker.emit_value(tpos);
    }
  }
  if (trailing) out.put('\n');
  // Checked last, so any damage found during the walk is reported in preference to this error.
  if (walker.unencodable()) throw UnicodeEncodeError("'latin-1' codec can't encode a character above U+00FF");
  return std::move(out.str());
}

}  // namespace qv7::json3
