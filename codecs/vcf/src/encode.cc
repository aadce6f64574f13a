#include <algorithm>
#include <cstring>

#include "qv7/common/errors.h"
#include "qv7/common/lines.h"
#include "qv7/core/varint.h"
#include "qv7/vcf/lossless_vcf.h"

namespace qv7::vcf {
namespace {

// Cuts `line` at every tab into `fields` (cleared first).
void split_tabs(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  const char* p = line.data();
  const char* end = p + line.size();
  for (;;) {
    const void* hit = p < end ? std::memchr(p, '\t', static_cast<size_t>(end - p)) : nullptr;
    if (hit == nullptr) {
      fields.emplace_back(p, static_cast<size_t>(end - p));
      return;
    }
    const char* t = static_cast<const char*>(hit);
    fields.emplace_back(p, static_cast<size_t>(t - p));
    p = t + 1;
  }
}

uint64_t hash_bytes(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (s.size() * 0xFF51AFD7ED558CCDull);
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 32;
  return h;
}

// Sample-field texts with their counts, in order of first sight. The texts
// are views into the caller's lines.
class TokenCounter {
 public:
  struct Token {
    std::string_view text;
    uint64_t count;
  };

  TokenCounter() : slots_(1024, 0) {}

  // Index of `text` among the tokens (added with count 0 when new).
  size_t intern(std::string_view text) {
    // Neighbouring fields mostly repeat one another.
    if (last_ < tokens_.size() && tokens_[last_].text == text) return last_;
    size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(hash_bytes(text)) & mask;
    for (;;) {
      uint32_t s = slots_[i];
      if (s == 0) break;
      if (tokens_[s - 1].text == text) return last_ = s - 1;
      i = (i + 1) & mask;
    }
    tokens_.push_back({text, 0});
    slots_[i] = static_cast<uint32_t>(tokens_.size());
    if (tokens_.size() * 2 > slots_.size()) grow();
    return last_ = tokens_.size() - 1;
  }

  // Index of a text already interned.
  size_t find(std::string_view text) { return intern(text); }

  void count(std::string_view text) { ++tokens_[intern(text)].count; }

  const std::vector<Token>& tokens() const { return tokens_; }

 private:
  void grow() {
    std::vector<uint32_t> bigger(slots_.size() * 2, 0);
    size_t mask = bigger.size() - 1;
    for (size_t t = 0; t < tokens_.size(); ++t) {
      size_t i = static_cast<size_t>(hash_bytes(tokens_[t].text)) & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = static_cast<uint32_t>(t + 1);
    }
    slots_.swap(bigger);
  }

  std::vector<Token> tokens_;
  std::vector<uint32_t> slots_;  // token index + 1, 0 for an empty slot
  size_t last_ = SIZE_MAX;
};

// Joins entries with 0x0A as they arrive.
struct Joined {
  std::string bytes;
  bool any = false;
  void add(std::string_view entry) {
    if (any) bytes.push_back('\n');
    bytes.append(entry);
    any = true;
  }
};

// True when `pos` is a POS text the "pos" stream can hold as a delta: ASCII
// digits only, at least one, no leading zero unless it is "0", and a value
// below 2^63, so that every delta and every running sum fits a signed 64-bit
// integer (and its zigzag varint the readers' ten bytes). Sets `value`.
bool delta_codable_pos(std::string_view pos, int64_t& value) {
  if (pos.empty() || (pos[0] == '0' && pos.size() > 1)) return false;
  // 2^63 - 1 has 19 digits; anything longer is out of range.
  if (pos.size() > 19) return false;
  uint64_t v = 0;
  for (char c : pos) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  value = static_cast<int64_t>(v);
  return true;
}

}  // namespace

EncodeResult LosslessVCF::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return encode_file_lines(*this, input_path, max_lines);
}

LinesResult LosslessVCF::encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl) {
  // Pass 1: classify every line and count the sample fields of the rows.
  std::string flags(lines.size(), '\x00');
  std::optional<size_t> nsamp;
  bool pos_delta = true;
  TokenCounter counter;
  std::vector<std::string_view> fields;
  uint64_t n_structured = 0;
  size_t total = 0;
  for (size_t li = 0; li < lines.size(); ++li) {
    std::string_view line = lines[li];
    total += line.size();
    if (!line.empty() && std::memchr(line.data(), '\n', line.size()) != nullptr)
      throw ValueError("line holds a line feed");
    if (line.empty() || line[0] == '#' || std::memchr(line.data(), '\t', line.size()) == nullptr) continue;
    split_tabs(line, fields);
    if (fields.size() <= FIXED) continue;
    if (!nsamp) nsamp = fields.size() - FIXED;
    if (fields.size() - FIXED != *nsamp) continue;
    flags[li] = '\x01';
    ++n_structured;
    for (size_t f = FIXED; f < fields.size(); ++f) counter.count(fields[f]);
    int64_t v;
    if (pos_delta && !delta_codable_pos(fields[POS_COL], v)) pos_delta = false;
  }

  // The reference token and the ids: by count, highest first, ties in order
  // of first sight (a stable sort of the tokens, which are in that order).
  const auto& toks = counter.tokens();
  std::vector<size_t> order(toks.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return toks[a].count > toks[b].count; });
  std::string_view ref_tok = order.empty() ? std::string_view("0|0") : toks[order[0]].text;
  std::vector<uint64_t> id_of(toks.size(), 0);
  for (size_t k = 1; k < order.size(); ++k) id_of[order[k]] = k - 1;
  const uint64_t vocab_size = order.empty() ? 0 : order.size() - 1;

  // Pass 2: the columns, the gt records and the verbatim lines.
  Joined cols[FIXED];
  std::string pos_deltas;
  std::string gt;
  Joined verbatim;
  gt.reserve(static_cast<size_t>(n_structured) * 4);
  for (auto& c : cols) c.bytes.reserve(total / 64);
  std::vector<std::pair<uint64_t, uint64_t>> diffs;  // (sample number, token id)
  int64_t prev_pos = 0;
  for (size_t li = 0; li < lines.size(); ++li) {
    std::string_view line = lines[li];
    if (flags[li] == '\x00') {
      verbatim.add(line);
      continue;
    }
    split_tabs(line, fields);
    for (size_t c = 0; c < FIXED; ++c) {
      if (c == POS_COL && pos_delta) {
        int64_t v = 0;
        delta_codable_pos(fields[c], v);
        // Both values lie in [0, 2^63): the difference fits.
        core::put_signed_varint(pos_deltas, v - prev_pos);
        prev_pos = v;
      } else {
        cols[c].add(fields[c]);
      }
    }
    diffs.clear();
    for (size_t f = FIXED; f < fields.size(); ++f) {
      std::string_view s = fields[f];
      if (s.size() == ref_tok.size() && std::memcmp(s.data(), ref_tok.data(), s.size()) == 0) continue;
      diffs.emplace_back(f - FIXED, id_of[counter.find(s)]);
    }
    core::put_varint(gt, diffs.size());
    uint64_t prev = 0;
    for (const auto& [sample, id] : diffs) {
      core::put_varint(gt, sample - prev);
      prev = sample;
      core::put_varint(gt, id);
    }
  }

  std::string meta;
  core::put_varint(meta, static_cast<uint64_t>(lines.size()));
  meta.push_back(trailing_nl ? '\x01' : '\x00');
  core::put_varint(meta, static_cast<uint64_t>(nsamp.value_or(0)));
  meta.push_back(pos_delta ? '\x01' : '\x00');
  core::put_varint(meta, ref_tok.size());
  meta.append(ref_tok);
  core::put_varint(meta, vocab_size);
  for (size_t k = 1; k < order.size(); ++k) {
    std::string_view t = toks[order[k]].text;
    core::put_varint(meta, t.size());
    meta.append(t);
  }

  LinesResult r;
  r.streams.set("meta", std::move(meta));
  r.streams.set("flags", std::move(flags));
  for (size_t c = 0; c < FIXED; ++c)
    r.streams.set(kColumnNames[c], c == POS_COL && pos_delta ? std::move(pos_deltas) : std::move(cols[c].bytes));
  r.streams.set("gt", std::move(gt));
  r.streams.set("verbatim", std::move(verbatim.bytes));
  r.stats = Json::object();
  r.stats["lines"] = static_cast<uint64_t>(lines.size());
  r.stats["structured"] = n_structured;
  r.stats["verbatim"] = static_cast<uint64_t>(lines.size()) - n_structured;
  r.stats["samples"] = static_cast<uint64_t>(nsamp.value_or(0));
  r.stats["vocab"] = vocab_size;
  return r;
}

}  // namespace qv7::vcf
