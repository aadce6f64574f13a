// The decoder: rebuilds the exact bytes from an SSH stream set.
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"
#include "qv7/ssh/lossless_ssh.h"
#include "qv7/ssh/streams.h"
#include "qv7/ssh/varint.h"

namespace qv7::ssh {
namespace {

// Entries of a text stream; an empty stream is one empty entry.
std::vector<std::string_view> split_entries(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Sequential reader of the entries of one text stream.
class Entries {
 public:
  explicit Entries(std::string_view s) : items_(split_entries(s, '\n')) {}
  std::string_view next() {
    if (i_ >= items_.size()) throw IndexError("list index out of range");
    return items_[i_++];
  }

 private:
  std::vector<std::string_view> items_;
  size_t i_ = 0;
};

std::string_view need(const StreamMap& streams, const char* name) {
  return streams.at(name);  // KeyError naming the stream
}

}  // namespace

std::string LosslessSSH::decode(const StreamMap& streams) {
  if (const std::string* t = streams.find("templates")) {
    std::vector<std::string> strs;
    for (std::string_view e : split_entries(*t, '\n')) strs.emplace_back(e);
    set_template_strs(std::move(strs));
  }

  std::string_view meta = need(streams, "meta");
  Varint count = decode_varint(meta, 0);
  if (count.next >= meta.size()) throw IndexError("index out of range");
  const unsigned __int128 n = count.value;
  const bool trailing = static_cast<unsigned char>(meta[count.next]) == 1;

  std::string_view flags = need(streams, "flags");
  Entries months(need(streams, "months"));
  Entries days(need(streams, "days"));
  Entries times(need(streams, "times"));
  Entries hosts(need(streams, "hosts"));
  Entries vars(need(streams, "vars"));
  Entries rawmsgs(need(streams, "rawmsgs"));
  Entries verbatim(need(streams, "verbatim"));
  std::string_view pids = need(streams, "pids");
  std::string_view template_ids = need(streams, "template_ids");

  // Every line takes one flag byte, so the loop never runs past "flags";
  // the output grows only as far as the streams' contents carry it.
  std::string out;
  size_t pid_pos = 0, tid_pos = 0;
  std::vector<std::string_view> values;
  for (unsigned __int128 i = 0; i < n; ++i) {
    if (i >= flags.size()) throw IndexError("index out of range");
    if (i > 0) out += '\n';
    const unsigned char f = static_cast<unsigned char>(flags[static_cast<size_t>(i)]);
    if (f == kFlagVerbatim) {
      out += verbatim.next();
    } else {
      std::string_view month = months.next(), day = days.next(), time = times.next(), host = hosts.next();
      Varint pid = decode_varint(pids, pid_pos);
      pid_pos = pid.next;
      out += month;
      out += ' ';
      out += day;
      out += ' ';
      out += time;
      out += ' ';
      out += host;
      out += " sshd[";
      out += u128_to_string(pid.value);
      out += "]: ";
      if (f == kFlagTemplated) {
        Varint tid = decode_varint(template_ids, tid_pos);
        tid_pos = tid.next;
        std::string_view entry = vars.next();
        values.clear();
        if (!entry.empty()) values = split_entries(entry, '\0');
        if (tid.value >= template_strs_.size()) throw IndexError("list index out of range");
        append_filled(out, static_cast<size_t>(tid.value), values);
      } else {
        out += rawmsgs.next();
      }
    }
    if (out.size() > kDecodeCeiling) throw QV7Error("ssh output exceeds decode ceiling");
  }
  if (trailing) out += '\n';
  return out;
}

}  // namespace qv7::ssh
