// The decoder: rebuilds the exact bytes from an SSH stream set.
#include <string>
#include <string_view>
#include <vector>

#include "qv7/common/errors.h"
#include "qv7/common/pyfmt.h"
#include "qv7/ssh/lossless_ssh.h"
#include "qv7/ssh/streams.h"
#include "qv7/ssh/varint.h"
#include "fill.h"

namespace qv7::ssh {
namespace {

// Sequential reader of the entries of a text stream, split at "\n" as it
// goes: an empty stream is one empty entry.
class Entries {
 public:
  explicit Entries(std::string_view s) : s_(s) {}
  std::string_view next() {
    if (done_) throw IndexError("list index out of range");
    size_t at = s_.find('\n', pos_);
    if (at == std::string_view::npos) {
      done_ = true;
      return s_.substr(pos_);
    }
    std::string_view e = s_.substr(pos_, at - pos_);
    pos_ = at + 1;
    return e;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  bool done_ = false;
};

std::string_view need(const StreamMap& streams, const char* name) {
  return streams.at(name);  // KeyError naming the stream
}

}  // namespace

std::string LosslessSSH::decode(const StreamMap& streams) {
  if (const std::string* t = streams.find("templates")) {
    std::vector<std::string> strs;
    for (size_t start = 0;;) {
      size_t at = t->find('\n', start);
      if (at == std::string::npos) {
        strs.emplace_back(*t, start);
        break;
      }
      strs.emplace_back(*t, start, at - start);
      start = at + 1;
    }
    template_strs_ = std::move(strs);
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
        // Values are split off the entry only as far as the slots need
        // them; an empty entry holds no value.
        std::string_view entry = vars.next();
        bool more = !entry.empty();
        if (tid.value >= template_strs_.size()) throw IndexError("list index out of range");
        internal::walk_template(
            template_strs_[static_cast<size_t>(tid.value)], [&](std::string_view piece) { out += piece; },
            [&] {
              if (!more) return false;
              size_t z = entry.find('\0');
              out += entry.substr(0, z);
              if (z == std::string_view::npos)
                more = false;
              else
                entry.remove_prefix(z + 1);
              return true;
            });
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
