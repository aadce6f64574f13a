#include <algorithm>
#include <cstring>

#include "qv7/common/errors.h"
#include "qv7/common/lines.h"
#include "qv7/common/pyfmt.h"
#include "qv7/log/log_codec.h"
#include "qv7/log/templates.h"
#include "qv7/ssh/varint.h"

namespace qv7::log {
namespace {

// The template table, indexed as far as ids have been asked for: every
// template is located once, however many lines use it.
class TemplateTable {
 public:
  explicit TemplateTable(std::string_view s) : s_(s) { starts_.push_back(0); }

  std::string_view at(ssh::uint128 id) {
    while (id >= known() && !done_) index_next();
    if (id >= known())
      throw IndexError("template id " + u128_to_string(id) + " out of range (" + std::to_string(known()) +
                       " templates)");
    size_t i = static_cast<size_t>(id);
    return s_.substr(starts_[i], starts_[i + 1] - 1 - starts_[i]);
  }

 private:
  // Number of templates located so far.
  uint64_t known() const { return starts_.size() - 1; }

  void index_next() {
    size_t pos = starts_.back();
    const void* hit = pos < s_.size() ? std::memchr(s_.data() + pos, '\n', s_.size() - pos) : nullptr;
    if (hit) {
      starts_.push_back(static_cast<size_t>(static_cast<const char*>(hit) - s_.data()) + 1);
    } else {
      starts_.push_back(s_.size() + 1);  // the last template runs to the end
      done_ = true;
    }
  }

  std::string_view s_;
  std::vector<size_t> starts_;  // starts_[i]: offset of template i; one past the last known
  bool done_ = false;
};

// Output with a hard size cap.
class CappedOutput {
 public:
  explicit CappedOutput(uint64_t cap) : cap_(cap) {}
  void reserve(uint64_t n) { out_.reserve(static_cast<size_t>(std::min(n, cap_))); }
  void append(std::string_view s) {
    if (s.size() > cap_ - out_.size()) throw QV7Error("log output exceeds decode ceiling");
    out_.append(s);
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  std::string& str() { return out_; }

 private:
  uint64_t cap_;
  std::string out_;
};

// An upper bound of the decoded size, from the streams alone, so that the
// output is allocated once: every verbatim and variable byte, a newline per
// line and each templated line's template without its markers. 0 when the
// streams are malformed (decoding reports how) or the bound is out of
// proportion to the streams (a template with markers and no tokens left
// writes only its first part, so the bound may be far too high): then the
// output grows as it is written.
uint64_t size_bound(std::string_view flags, size_t n_lines, std::string_view templates, std::string_view tids,
                    uint64_t stream_bytes) {
  const uint64_t limit = stream_bytes * 64 + (uint64_t{1} << 20);
  uint64_t bound = n_lines + 1;
  try {
    TemplateTable table(templates);
    std::vector<uint64_t> literal;  // literal[id] + 1, 0 while unknown
    size_t tpos = 0;
    for (size_t line = 0; line < n_lines; ++line) {
      if (flags[line] == '\x00') continue;
      ssh::Varint id = ssh::decode_varint(tids, tpos);
      tpos = id.next;
      std::string_view tmpl = table.at(id.value);  // bounds the id by the templates present
      size_t i = static_cast<size_t>(id.value);
      if (i >= literal.size()) literal.resize(i + 1, 0);
      if (literal[i] == 0) literal[i] = tmpl.size() - std::count(tmpl.begin(), tmpl.end(), MARK) + 1;
      bound += literal[i] - 1;
      if (bound > limit) return 0;
    }
  } catch (const Error&) {
    return 0;
  }
  return bound;
}

}  // namespace

std::string LosslessLog::decode(const StreamMap& streams) { return decode(streams, kMaxDecodedBytes); }

std::string LosslessLog::decode(const StreamMap& streams, uint64_t max_output) {
  // "meta" is read before the other streams are looked up, so a damaged
  // "meta" is reported as such even when later streams are missing.
  const std::string& meta = streams.at("meta");
  ssh::Varint count = ssh::decode_varint(meta, 0);
  if (count.next >= meta.size()) throw IndexError("meta stream has no final-newline flag");
  const bool trailing_nl = static_cast<unsigned char>(meta[count.next]) == 1;

  const std::string& templates = streams.at("templates");
  const std::string& flags = streams.at("flags");
  const std::string& tids = streams.at("tids");
  const std::string& vars = streams.at("vars");
  const std::string& verbatim = streams.at("verbatim");
  // One flag byte per line: a line count beyond "flags" can never decode.
  if (count.value > flags.size())
    throw IndexError("flags stream holds " + std::to_string(flags.size()) + " bytes for " +
                     u128_to_string(count.value) + " lines");
  const size_t n_lines = static_cast<size_t>(count.value);

  TemplateTable table(templates);
  EntryCursor var_cursor(vars);
  EntryCursor verbatim_cursor(verbatim);
  CappedOutput out(max_output);
  uint64_t stream_bytes = templates.size() + flags.size() + tids.size() + vars.size() + verbatim.size();
  if (uint64_t bound = size_bound(flags, n_lines, templates, tids, stream_bytes))
    out.reserve(bound + vars.size() + verbatim.size());
  size_t tpos = 0;
  std::string_view entry;
  // pieces[id]: template id cut at its markers (empty until first used).
  constexpr size_t kCutOnce = 1 << 16;
  std::vector<std::vector<std::string_view>> pieces;
  std::vector<std::string_view> scratch;

  for (size_t line = 0; line < n_lines; ++line) {
    if (line > 0) out.push_back('\n');
    if (flags[line] == '\x00') {
      if (!verbatim_cursor.next(entry))
        throw IndexError("verbatim stream runs out at line " + std::to_string(line));
      out.append(entry);
      continue;
    }
    ssh::Varint id = ssh::decode_varint(tids, tpos);
    tpos = id.next;
    std::string_view tmpl = table.at(id.value);
    // The template cut at its markers, once per template for the first
    // ones (a log has a few hundred), for every line beyond them.
    size_t i = static_cast<size_t>(id.value);
    if (i < kCutOnce && i >= pieces.size()) pieces.resize(i + 1);
    std::vector<std::string_view>& cut = i < kCutOnce ? pieces[i] : scratch;
    if (i >= kCutOnce) cut.clear();
    if (cut.empty()) {
      size_t pos = 0;
      for (;;) {
        const void* hit = pos < tmpl.size() ? std::memchr(tmpl.data() + pos, MARK, tmpl.size() - pos) : nullptr;
        size_t m = hit ? static_cast<size_t>(static_cast<const char*>(hit) - tmpl.data()) : tmpl.size();
        cut.push_back(tmpl.substr(pos, m - pos));
        if (!hit) break;
        pos = m + 1;
      }
    }
    // Each marker takes the next token; once the tokens run out, the line
    // ends at its first unfilled marker (and so does every later one).
    out.append(cut[0]);
    for (size_t k = 1; k < cut.size(); ++k) {
      if (!var_cursor.next(entry)) break;
      out.append(entry);
      out.append(cut[k]);
    }
  }
  if (trailing_nl) out.push_back('\n');
  return std::move(out.str());
}

}  // namespace qv7::log
