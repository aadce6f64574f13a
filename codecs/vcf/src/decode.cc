#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "qv7/common/errors.h"
#include "qv7/common/lines.h"
#include "qv7/common/pyfmt.h"
#include "qv7/osm/values.h"
#include "qv7/ssh/varint.h"
#include "qv7/vcf/lossless_vcf.h"

namespace qv7::vcf {
namespace {

using ssh::uint128;

// The bytes a meta length field names, cut at the end of the record; the
// position moves past them (to the end at most, where the next read fails).
std::string_view take(std::string_view meta, size_t& pos, uint128 len) {
  size_t avail = meta.size() - pos;
  size_t n = len < avail ? static_cast<size_t>(len) : avail;
  std::string_view out = meta.substr(pos, n);
  pos += n;
  return out;
}

// The token vocabulary of the meta record, read in place. Working memory
// stays a fraction of the record however many entries it holds: the first
// entries are indexed directly, the rest through the offset of every 16th
// entry.
class Vocabulary {
 public:
  // Reads the count and every entry from `pos`, with the errors of a full
  // read; `pos` ends after the last entry.
  Vocabulary(std::string_view meta, size_t& pos) : meta_(meta) {
    ssh::Varint n = ssh::decode_varint(meta, pos);
    pos = n.next;
    // Every entry takes at least its length byte, so the loop ends within
    // the record whatever the count claims.
    for (uint128 i = 0; i < n.value; ++i) {
      if (i % kStride == 0) marks_.push_back(pos);
      std::string_view entry = read(pos);
      if (i < kDirect) direct_.push_back(entry);
    }
    size_ = static_cast<uint64_t>(n.value);
  }

  uint64_t size() const { return size_; }

  // REQUIRES: id < size().
  std::string_view at(uint64_t id) const {
    if (id < direct_.size()) return direct_[static_cast<size_t>(id)];
    size_t pos = marks_[static_cast<size_t>(id / kStride)];
    for (uint64_t k = id % kStride; k > 0; --k) read(pos);
    return read(pos);
  }

 private:
  static constexpr uint64_t kStride = 16;
  static constexpr uint64_t kDirect = 4096;

  std::string_view read(size_t& pos) const {
    ssh::Varint len = ssh::decode_varint(meta_, pos);
    pos = len.next;
    return take(meta_, pos, len.value);
  }
  std::string_view meta_;
  std::vector<std::string_view> direct_;
  std::vector<size_t> marks_;  // offset of entries 0, 16, 32, ...
  uint64_t size_ = 0;
};

// The POS values of a delta-coded "pos" stream, one after another.
class PosCursor {
 public:
  explicit PosCursor(std::string_view s) : s_(s) {}
  bool next(int64_t& value) {
    if (pos_ >= s_.size()) return false;
    osm::SignedVarint d = osm::decode_signed_varint(s_, pos_);
    pos_ = d.next;
    if (__builtin_add_overflow(last_, d.value, &last_)) throw ValueError("vcf POS value out of range");
    value = last_;
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  int64_t last_ = 0;
};

// Output with a hard size cap.
class CappedOutput {
 public:
  explicit CappedOutput(uint64_t cap) : cap_(cap) {}
  uint64_t room() const { return cap_ - out_.size(); }
  void append(std::string_view s) {
    if (s.size() > room()) fail();
    out_.append(s);
  }
  void push_back(char c) {
    if (room() == 0) fail();
    out_.push_back(c);
  }
  [[noreturn]] static void fail() { throw QV7Error("vcf output exceeds decode ceiling"); }
  std::string& str() { return out_; }

 private:
  uint64_t cap_;
  std::string out_;
};

}  // namespace

std::string LosslessVCF::decode(const StreamMap& streams) { return decode(streams, kMaxDecodedBytes); }

std::string LosslessVCF::decode(const StreamMap& streams, uint64_t max_output) {
  // The meta record is read whole before any other stream is looked up.
  const std::string& meta = streams.at("meta");
  ssh::Varint n_lines = ssh::decode_varint(meta, 0);
  size_t p = n_lines.next;
  if (p >= meta.size()) throw IndexError("vcf meta record ends before the trailing-newline byte");
  const bool trailing_nl = static_cast<unsigned char>(meta[p++]) == 1;
  ssh::Varint nsamp_v = ssh::decode_varint(meta, p);
  p = nsamp_v.next;
  const uint128 nsamp = nsamp_v.value;
  if (p >= meta.size()) throw IndexError("vcf meta record ends before the POS delta flag");
  const bool pos_delta = static_cast<unsigned char>(meta[p++]) == 1;
  ssh::Varint len = ssh::decode_varint(meta, p);
  p = len.next;
  const std::string_view ref_tok = take(meta, p, len.value);
  const Vocabulary vocab(meta, p);

  const std::string& flags = streams.at("flags");
  std::string_view cols[FIXED];
  for (size_t c = 0; c < FIXED; ++c) {
    cols[c] = streams.at(kColumnNames[c]);
    // The POS deltas are read through once up front, so a damaged delta
    // stream fails the call even where no row would reach the damage. A sum
    // beyond the signed 64-bit range is refused rather than wrapped.
    if (c == POS_COL && pos_delta) {
      PosCursor check(cols[c]);
      for (int64_t v; check.next(v);) {
      }
    }
  }
  const std::string& verbatim_s = streams.at("verbatim");
  const std::string& gt = streams.at("gt");

  EntryCursor col_cursor[FIXED] = {EntryCursor(cols[0]), EntryCursor(cols[1]), EntryCursor(cols[2]),
                                   EntryCursor(cols[3]), EntryCursor(cols[4]), EntryCursor(cols[5]),
                                   EntryCursor(cols[6]), EntryCursor(cols[7]), EntryCursor(cols[8])};
  PosCursor positions(cols[POS_COL]);
  EntryCursor verbatim(verbatim_s);
  CappedOutput out(max_output);
  size_t ci = 0, gp = 0;
  std::string_view fixed[FIXED];
  char pos_text[24];
  std::string ref_run;  // "\t" + ref_tok, repeated: appended in blocks
  uint64_t per_block = 0;

  for (uint128 li = 0; li < n_lines.value; ++li) {
    if (li >= flags.size())
      throw IndexError("vcf flags stream holds " + std::to_string(flags.size()) + " bytes for " +
                       u128_to_string(n_lines.value) + " lines");
    if (li > 0) out.push_back('\n');
    std::string_view entry;
    if (flags[static_cast<size_t>(li)] == '\x00') {
      if (!verbatim.next(entry)) throw IndexError("vcf verbatim stream runs out at line " + u128_to_string(li));
      out.append(entry);
      continue;
    }

    for (size_t c = 0; c < FIXED; ++c) {
      int64_t v;
      if (c == POS_COL && pos_delta) {
        if (!positions.next(v)) throw IndexError("vcf pos stream runs out at row " + std::to_string(ci));
        auto res = std::to_chars(pos_text, pos_text + sizeof pos_text, v);
        fixed[c] = std::string_view(pos_text, static_cast<size_t>(res.ptr - pos_text));
      } else if (!col_cursor[c].next(fixed[c])) {
        throw IndexError(std::string("vcf ") + kColumnNames[c] + " stream runs out at row " + std::to_string(ci));
      }
    }
    ++ci;

    // The row holds at least its fixed values, their tabs and nsamp fields
    // of the reference token: refuse it before building anything when that
    // alone would pass the cap.
    uint128 least = nsamp * (uint128{ref_tok.size()} + 1) + (FIXED - 1);
    for (std::string_view f : fixed) least += f.size();
    if (least > out.room()) CappedOutput::fail();
    const uint64_t n = static_cast<uint64_t>(nsamp);
    if (n > 0 && ref_run.empty()) {
      // About 4 KiB of the reference token at a time, never more copies
      // than one row holds.
      per_block = std::min<uint64_t>(n, 4096 / (ref_tok.size() + 1) + 1);
      ref_run.reserve(static_cast<size_t>(per_block * (ref_tok.size() + 1)));
      for (uint64_t i = 0; i < per_block; ++i) {
        ref_run.push_back('\t');
        ref_run.append(ref_tok);
      }
    }
    auto append_refs = [&](uint64_t count) {
      while (count > 0) {
        uint64_t k = std::min(count, per_block);
        out.append(std::string_view(ref_run).substr(0, static_cast<size_t>(k * (ref_tok.size() + 1))));
        count -= k;
      }
    };

    for (size_t c = 0; c < FIXED; ++c) {
      if (c > 0) out.push_back('\t');
      out.append(fixed[c]);
    }
    // Overrides arrive in sample order (gaps never go back) and are written
    // as they come; a gap of 0 sets the same sample again and the later
    // token wins, so each one waits until the next moves on.
    ssh::Varint nz = ssh::decode_varint(gt, gp);
    gp = nz.next;
    uint128 idx = 0;
    uint64_t done = 0;  // samples written so far
    std::optional<std::pair<uint64_t, std::string_view>> pending;
    for (uint128 k = 0; k < nz.value; ++k) {
      ssh::Varint gap = ssh::decode_varint(gt, gp);
      ssh::Varint tid = ssh::decode_varint(gt, gap.next);
      gp = tid.next;
      idx += gap.value;
      if (tid.value >= vocab.size())
        throw IndexError("vcf token id " + u128_to_string(tid.value) + " out of range (" +
                         std::to_string(vocab.size()) + " tokens)");
      if (idx >= nsamp)
        throw IndexError("vcf sample " + u128_to_string(idx) + " out of range (" + u128_to_string(nsamp) +
                         " samples)");
      const uint64_t sample = static_cast<uint64_t>(idx);
      const std::string_view tok = vocab.at(static_cast<uint64_t>(tid.value));
      if (pending && pending->first != sample) {
        append_refs(pending->first - done);
        out.push_back('\t');
        out.append(pending->second);
        done = pending->first + 1;
      }
      pending.emplace(sample, tok);
    }
    if (pending) {
      append_refs(pending->first - done);
      out.push_back('\t');
      out.append(pending->second);
      done = pending->first + 1;
    }
    append_refs(n - done);
  }
  if (trailing_nl) out.push_back('\n');
  return std::move(out.str());
}

}  // namespace qv7::vcf
