/*
 * Rebuilds the original text from the streams that the encoder wrote. The small tables are
 * unpacked first: line count, keys, verbatim lines and one list of value texts per column. A
 * single pass over the flags then takes each line either from the verbatim list or from the next
 * token tree on the tape. The tape position and column cursors carry over from line to line, so
 * lines can only be decoded in order from the first. Keys and values are views into the streams,
 * which must outlive the decoding.
 */
#include <algorithm>
#include <cstring>

#include "qv7/common/errors.h"
#include "qv7/json2/shred_json.h"
#include "qv7/json3/decode_output.h"
#include "qv7/ssh/varint.h"

namespace qv7::json2 {
namespace {

using ssh::uint128;

// Splits `s` at every 0x0A; an empty text is one empty entry.
std::vector<std::string_view> split_nl(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    // The size check keeps memchr away from an empty range. For "a\n" the start reaches 2 after
    // the first cut, and the rest is pushed as a final empty entry.
    const void* hit = start < s.size() ? std::memchr(s.data() + start, '\n', s.size() - start) : nullptr;
    if (!hit) {
      out.push_back(s.substr(start));
      return out;
    }
    const size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<std::string_view> utf8_lines(std::string_view s, std::string_view what) {
  // One check of the whole text covers every piece, because the byte 0x0A never occurs inside a
  // multi-byte UTF-8 sequence.
  require_utf8(s, what);
  return split_nl(s);
}

using Output = json3::DecodeOutput;

// Walks token trees with an explicit stack, so any depth the tape can
// spell (two bytes per level) decodes without touching the call stack.
class Walker {
 public:
  Walker(std::string_view tape, const std::vector<std::string_view>& keys,
         const std::vector<std::vector<std::string_view>>& cols, Output& out)
      : tape_(tape), keys_(keys), cols_(cols), cursors_(cols.size(), 0), out_(out) {}

  // Writes one line's value, starting where the previous tree ended. With the key "y" and a column
  // holding 2, the tape 01 01 00 00 00 opens an object of one member, reads key 0, then a leaf of
  // column 0, and gives {"y":2}.
  void tree() {
    open_value();
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.remaining == 0) {
        out_.put(f.object ? '}' : ']');
        stack_.pop_back();
        continue;
      }
      if (f.started) out_.put(',');
      f.started = true;
      // Counted down before the child opens, since pushing the child's frame may move this one.
      --f.remaining;
      if (f.object) {
        const uint128 k = varint();
        // Compared at full 128-bit width before the cast, so a huge id cannot wrap round to a
        // valid one.
        if (k >= keys_.size()) throw IndexError("key id out of range");
        out_.append(keys_[static_cast<size_t>(k)]);
        out_.put(':');
      }
      open_value();  // may grow the stack: `f` is not used after this
    }
  }

 private:
  struct Frame {
    uint128 remaining;
    bool object;
    bool started;
  };

  uint128 varint() {
    const ssh::Varint v = ssh::decode_varint(tape_, pos_);
    pos_ = v.next;
    return v.value;
  }

  // Reads one token: a leaf is written whole, an object or array is opened.
  void open_value() {
    if (pos_ >= tape_.size()) throw IndexError("tape index out of range");
    const uint8_t tok = static_cast<uint8_t>(tape_[pos_++]);
    if (tok == T_LEAF) {
      const uint128 c = varint();
      if (c >= cols_.size()) throw IndexError("column id out of range");
      const size_t ci = static_cast<size_t>(c);
      if (cursors_[ci] >= cols_[ci].size()) throw IndexError("column has no more leaves");
      // Leaves carry no index of their own: the nth leaf token of a column takes its nth entry,
      // which is the order the encoder appended them in.
      out_.append(cols_[ci][cursors_[ci]++]);
      return;
    }
    const bool object = tok == T_OBJECT;  // every other token is an array
    // The count is taken as it stands. An array that claims more elements than the tape holds ends
    // in the index error above.
    const uint128 n = varint();
    out_.put(object ? '{' : '[');
    stack_.push_back({n, object, false});
  }

  std::string_view tape_;
  size_t pos_ = 0;
  const std::vector<std::string_view>& keys_;
  const std::vector<std::vector<std::string_view>>& cols_;
  std::vector<size_t> cursors_;
  std::vector<Frame> stack_;
  Output& out_;
};

}  // namespace

std::string ShredJSON::decode(const StreamMap& streams, uint64_t max_out) const {
  const std::string& meta = streams.at("meta");
  const ssh::Varint lc = ssh::decode_varint(meta, 0);
  if (lc.next >= meta.size()) throw IndexError("meta has no trailing line feed byte");
  const uint128 n_lines = lc.value;
  // The byte after the line count says whether the text ends in a line feed: 03 01 is three lines
  // and a final line feed.
  const bool trailing_nl = meta[lc.next] == 1;

  const std::string& flags = streams.at("flags");
  const std::string& tape = streams.at("tape");
  const std::vector<std::string_view> keys = utf8_lines(streams.at("keyvocab"), "keyvocab");
  const std::vector<std::string_view> verbatim = utf8_lines(streams.at("verbatim"), "verbatim");

  const std::string& index = streams.at("value_index");
  ssh::Varint v = ssh::decode_varint(index, 0);
  const uint128 ncol = v.value;
  std::vector<uint128> lens;
  for (uint128 i = 0; i < ncol; ++i) {  // each length takes a byte: bounded by the stream
    v = ssh::decode_varint(index, v.next);
    lens.push_back(v.value);
  }

  const std::string_view values = streams.at("values");
  std::vector<std::vector<std::string_view>> cols;
  cols.reserve(lens.size());
  // One separator byte stands between column blobs and is not part of their lengths. With lengths
  // 3 and 7 over 11 bytes, the first blob is bytes 0 to 2, the offset moves to 4, and the second
  // is bytes 4 to 10.
  size_t off = 0;
  for (size_t k = 0; k < lens.size(); ++k) {
    const size_t start = std::min(off, values.size());
    const size_t avail = values.size() - start;
    const size_t len = lens[k] < avail ? static_cast<size_t>(lens[k]) : avail;
    cols.push_back(utf8_lines(values.substr(start, len), "a column blob"));
    // Past the end every later blob is empty; the offset saturates there.
    off = lens[k] < avail ? start + len + (k + 1 < lens.size() ? 1 : 0) : values.size();
  }

  Output out(max_out);
  Walker walker(tape, keys, cols, out);
  size_t next_verbatim = 0;
  for (uint128 li = 0; li < n_lines; ++li) {
    // Also bounds a false line count: the loop stops at the first line that has no flag.
    if (li >= flags.size()) throw IndexError("flags index out of range");
    if (li) out.put('\n');
    if (flags[static_cast<size_t>(li)] == 0) {
      if (next_verbatim >= verbatim.size()) throw IndexError("verbatim index out of range");
      out.append(verbatim[next_verbatim++]);
    } else {
      walker.tree();
    }
  }
  if (trailing_nl) out.put('\n');
  return std::move(out.str());
}

}  // namespace qv7::json2
