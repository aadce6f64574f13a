#include "qv7/ssh/templates.h"

#include <cstddef>
#include <cstring>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/text.h"
#include "qv7/ssh/csv.h"

namespace qv7::ssh {

std::vector<std::string> split_slots(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find("<*>", start);
    if (at == std::string_view::npos) break;
    pieces.emplace_back(text.substr(start, at - start));
    start = at + 3;
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

SlotPattern::SlotPattern(std::string_view text) : pieces_(split_slots(text)) {
  for (const auto& p : pieces_) literal_len_ += p.size();
}

bool SlotPattern::match(std::string_view msg, std::vector<std::string_view>& values) const {
  values.clear();
  const size_t k = slots();
  const std::string& first = pieces_.front();
  const std::string& last = pieces_.back();
  if (k == 0) return msg == first;
  // Each value is at least one character long.
  if (msg.size() < literal_len_ + k) return false;
  if (!msg.starts_with(first) || !msg.ends_with(last)) return false;
  if (std::memchr(msg.data(), '\n', msg.size()) != nullptr) return false;

  // Without line feeds a slot may take any characters, so whether slots
  // j..k can be completed from a start position s is a threshold: it holds
  // exactly for s <= limit[j]. Computed from the back, each limit is the
  // last place where the following piece fits before the next limit.
  using ssize = std::ptrdiff_t;
  const ssize end_last = static_cast<ssize>(msg.size() - last.size());  // end of the last value
  std::vector<ssize> limit(k + 1);
  limit[k] = end_last - 1;
  for (size_t j = k - 1; j >= 1; --j) {
    const std::string& piece = pieces_[j];
    ssize latest = limit[j + 1] - static_cast<ssize>(piece.size());
    if (latest < 0) return false;
    size_t at = msg.rfind(piece, static_cast<size_t>(latest));
    if (at == std::string_view::npos) return false;
    limit[j] = static_cast<ssize>(at) - 1;
  }
  size_t pos = first.size();
  if (static_cast<ssize>(pos) > limit[1]) return false;

  // Forward: each value ends at the first place where its piece fits; the
  // limits guarantee that the rest can still be completed from there.
  values.reserve(k);
  for (size_t j = 1; j < k; ++j) {
    const std::string& piece = pieces_[j];
    size_t at = msg.find(piece, pos + 1);
    values.push_back(msg.substr(pos, at - pos));
    pos = at + piece.size();
  }
  values.push_back(msg.substr(pos, static_cast<size_t>(end_last) - pos));
  return true;
}

std::vector<Template> load_templates(const std::string& csv_path) {
  std::string data = read_file(csv_path);
  if (!utf8_valid(data)) (void)utf8_decode(data);  // throws with the position
  std::vector<Template> out;
  std::string latin1;
  for (const CsvRecord& rec : parse_csv(data)) {
    if (rec.size() < 2 || rec[0].empty() || rec[0][0] != 'E') continue;
    std::string text = py_strip_utf8(rec[1]);
    // Such a text never matches a Latin-1 line, and one with a line feed
    // would split into two entries of the "templates" stream.
    if (!try_utf8_to_latin1(text, latin1)) continue;
    if (latin1.find('\n') != std::string::npos) continue;
    out.push_back(Template{latin1, SlotPattern(latin1)});
  }
  return out;
}

namespace {

inline bool upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<PrefixMatch> PrefixPattern::match(std::string_view line) const {
  // "Mmm dd hh:mm:ss " is sixteen characters.
  if (line.size() < 16) return std::nullopt;
  const char* s = line.data();
  if (!upper(s[0]) || !lower(s[1]) || !lower(s[2]) || s[3] != ' ') return std::nullopt;
  if (!(s[4] == ' ' || digit(s[4])) || !digit(s[5]) || s[6] != ' ') return std::nullopt;
  if (!digit(s[7]) || !digit(s[8]) || s[9] != ':' || !digit(s[10]) || !digit(s[11]) || s[12] != ':' ||
      !digit(s[13]) || !digit(s[14]) || s[15] != ' ')
    return std::nullopt;
  size_t pos = 16;
  // The host run cannot hold the blank that starts " sshd[", so no shorter
  // host could be followed by it either.
  while (pos < line.size() && !is_latin1_space(static_cast<unsigned char>(line[pos]))) ++pos;
  if (pos == 16) return std::nullopt;
  size_t host_end = pos;
  if (line.substr(pos, 6) != " sshd[") return std::nullopt;
  pos += 6;
  size_t pid_start = pos;
  while (pos < line.size() && digit(line[pos])) ++pos;
  if (pos == pid_start) return std::nullopt;
  size_t pid_end = pos;
  if (line.substr(pos, 3) != "]: ") return std::nullopt;
  pos += 3;
  std::string_view message = line.substr(pos);
  if (message.find('\n') != std::string_view::npos) return std::nullopt;
  return PrefixMatch{line.substr(0, 3),
                     line.substr(4, 2),
                     line.substr(7, 8),
                     line.substr(16, host_end - 16),
                     line.substr(pid_start, pid_end - pid_start),
                     message};
}

}  // namespace qv7::ssh
