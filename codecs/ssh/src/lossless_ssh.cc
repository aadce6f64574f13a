// Construction, template matching and refilling, and the encoder.
#include "qv7/ssh/lossless_ssh.h"

#include <cstring>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/core/varint.h"
#include "qv7/ssh/streams.h"
#include "fill.h"

namespace qv7::ssh {

LosslessSSH::LosslessSSH(const std::optional<std::string>& template_csv) {
  // With no path or an empty one there are no templates, and every line with a usable prefix keeps
  // its raw message.
  if (template_csv && !template_csv->empty()) templates_ = load_templates(*template_csv);
  template_strs_.reserve(templates_.size());
  // Same order as templates_, so the index of a match also selects the text to refill.
  for (const auto& t : templates_) template_strs_.push_back(t.text);
}

const std::string& LosslessSSH::template_text(size_t tindex) const {
  if (tindex >= template_strs_.size()) throw IndexError("list index out of range");
  return template_strs_[tindex];
}

// With too few values the result ends at the first slot left unfilled: "a <*> b <*> c" with the
// single value "X" gives "a X b ". Surplus values are ignored.
std::string LosslessSSH::fill_template(size_t tindex, const std::vector<std::string_view>& vars) const {
  std::string out;
  size_t next = 0;
  internal::walk_template(
      template_text(tindex), [&](std::string_view piece) { out += piece; },
      [&] {
        if (next >= vars.size()) return false;
        out += vars[next++];
        return true;
      });
  return out;
}

// Compares without building the filled text: each literal and value is taken off the front of msg,
// a view passed by value. Bytes left at the end also count as a mismatch, so "a <*>" with "X" does
// not refill to "a Xy".
bool LosslessSSH::refills_to(size_t tindex, const std::vector<std::string_view>& vars, std::string_view msg) const {
  bool same = true;
  size_t next = 0;
  auto eat = [&](std::string_view part) {
    if (same && msg.starts_with(part))
      msg.remove_prefix(part.size());
    else
      same = false;
  };
  internal::walk_template(template_text(tindex), eat, [&] {
    if (next >= vars.size() || !same) return false;
    eat(vars[next++]);
    return true;
  });
  return same && msg.empty();
}

std::optional<TemplateMatch> LosslessSSH::match_template(std::string_view msg) const {
  std::vector<std::string_view> values;
  // The first template that matches and refills exactly wins, so the order of the templates
  // decides between several candidates.
  for (size_t i = 0; i < templates_.size(); ++i) {
    if (!templates_[i].pattern.match(msg, values)) continue;
    // The refill uses the texts in template_strs(), which a decode may have
    // replaced; only a message they give back exactly is accepted.
    if (refills_to(i, values, msg)) return TemplateMatch{i, std::move(values)};
  }
  return std::nullopt;
}

namespace {

// A text column: entries joined with "\n" as they arrive.
class Column {
 public:
  void add(std::string_view entry) {
    // Tests any_ and not whether data_ is empty, because the first entry may itself be empty: ""
    // followed by "a" must give "\na".
    if (any_) data_ += '\n';
    data_ += entry;
    any_ = true;
  }
  // Opens a new entry; the caller appends its bytes to the returned buffer.
  std::string& open_entry() {
    if (any_) data_ += '\n';
    any_ = true;
    return data_;
  }
  std::string take() { return std::move(data_); }

 private:
  std::string data_;
  bool any_ = false;
};

// The value of a pid written without leading zeros, or nothing when its
// prefix would not be rebuilt exactly or the value exceeds kMaxPid.
std::optional<unsigned __int128> pid_value(std::string_view digits) {
  // The decoder prints the pid as a plain number, so "007" would come back as "7". A lone "0" is
  // fine.
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  // The length cap also keeps the sum below from overflowing, as any 22-digit number fits easily
  // in 128 bits.
  if (digits.size() > 22) return std::nullopt;  // kMaxPid has 22 digits
  unsigned __int128 v = 0;
  for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v > kMaxPid) return std::nullopt;
  return v;
}

bool any_nul(const std::vector<std::string_view>& values) {
  for (auto v : values)
    if (std::memchr(v.data(), '\0', v.size()) != nullptr) return true;
  return false;
}

}  // namespace

// Each line adds one flag, and that flag tells the decoder which streams to take the line's next
// entries from. Entries carry no line number, so every stream must be filled in line order and
// exactly when the flag implies it.
LinesResult LosslessSSH::encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl) {
  std::string flags;
  flags.reserve(lines.size());
  Column months, days, times, hosts, vars, rawmsgs, verbatim;
  std::string pids, template_ids;
  int64_t templated = 0, structured_raw = 0, verbatim_count = 0;

  for (std::string_view line : lines) {
    std::optional<PrefixMatch> m = PREFIX_RE.match(line);
    std::optional<unsigned __int128> pid;
    if (m) pid = pid_value(m->pid);
    // Covers both a line without the prefix and one whose pid was refused; nothing has been added
    // to the other columns yet.
    if (!pid) {
      flags += static_cast<char>(kFlagVerbatim);
      verbatim.add(line);
      ++verbatim_count;
      continue;
    }
    months.add(m->month);
    days.add(m->day);
    times.add(m->time);
    hosts.add(m->host);
    core::put_varint128(pids, *pid);
    std::optional<TemplateMatch> t = match_template(m->message);
    // A value holding 0x00 could not be told from the value separator.
    if (t && !any_nul(t->values)) {
      flags += static_cast<char>(kFlagTemplated);
      core::put_varint(template_ids, t->id);
      // A template without slots still opens an entry, left empty, because the decoder takes one
      // from "vars" for each templated line.
      std::string& out = vars.open_entry();
      for (size_t j = 0; j < t->values.size(); ++j) {
        if (j) out += '\0';
        out += t->values[j];
      }
      ++templated;
    } else {
      flags += static_cast<char>(kFlagRawMessage);
      rawmsgs.add(m->message);
      ++structured_raw;
    }
  }

  std::string meta;
  // The line count as a varint, then one byte for the final line feed: 2,000 lines give two bytes
  // plus one, three in all.
  core::put_varint(meta, lines.size());
  meta += static_cast<char>(trailing_nl ? 1 : 0);
  Column templates;
  // These are the texts that match_template checked its refills against, so the stored ids point
  // at the right ones.
  for (const auto& s : template_strs_) templates.add(s);

  LinesResult r;
  r.streams.set("meta", std::move(meta));
  r.streams.set("templates", templates.take());
  r.streams.set("flags", std::move(flags));
  r.streams.set("months", months.take());
  r.streams.set("days", days.take());
  r.streams.set("times", times.take());
  r.streams.set("hosts", hosts.take());
  r.streams.set("pids", std::move(pids));
  r.streams.set("template_ids", std::move(template_ids));
  r.streams.set("vars", vars.take());
  r.streams.set("rawmsgs", rawmsgs.take());
  r.streams.set("verbatim", verbatim.take());
  r.stats = Json::object();
  r.stats["lines"] = static_cast<int64_t>(lines.size());
  r.stats["templated"] = templated;
  r.stats["structured_raw"] = structured_raw;
  r.stats["verbatim"] = verbatim_count;
  return r;
}

EncodeResult LosslessSSH::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  std::string data = read_file(input_path);
  std::string_view text(data);
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  const bool trailing = text.ends_with('\n');
  // Splitting "a\n" gives "a" and an empty piece that is no line; the flag stands in for it. An
  // empty file keeps its single empty piece and counts as one line.
  if (trailing) pieces.pop_back();

  const size_t total = pieces.size();
  size_t keep = total;
  if (max_lines) {
    int64_t m = *max_lines;
    // A negative limit drops that many lines from the end: -3 of 10 lines keeps 10 - 2 - 1 = 7.
    // Negating m + 1 instead of m avoids overflow at the lowest int64_t.
    if (m >= 0)
      keep = static_cast<uint64_t>(m) < total ? static_cast<size_t>(m) : total;
    else
      keep = static_cast<uint64_t>(-(m + 1)) + 1 < total ? total - static_cast<size_t>(-(m + 1)) - 1 : 0;
  }

  std::string original;
  if (keep < total) {
    // The kept lines are a leading part of the file.
    size_t end = keep == 0 ? 0 : static_cast<size_t>(pieces[keep - 1].data() - data.data()) + pieces[keep - 1].size();
    original.assign(data, 0, end);
    // The decoder adds the final line feed whatever the number of lines, so the shortened original
    // needs it too, even when no line is kept.
    if (trailing) original += '\n';
    pieces.resize(keep);
  }
  LinesResult lr = encode_lines(pieces, trailing);
  EncodeResult r;
  r.streams = std::move(lr.streams);
  r.stats = std::move(lr.stats);
  // The pieces are views into data, so it may be moved only now that encode_lines is done with
  // them.
  r.original = keep < total ? std::move(original) : std::move(data);
  return r;
}

}  // namespace qv7::ssh
