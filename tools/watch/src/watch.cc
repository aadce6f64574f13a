/*
 * Finds cold files in a directory tree, runs each through the compression pipeline and writes what
 * happened to the ledger. A scan goes from the walk, which filters by name, age and remembered
 * size, to tier, which stages the container, renames it into place, logs it and may then delete
 * the original. The sizes map is the state carried between scans: a file is handed on only when an
 * earlier walk stored the same size. The ledger is not cached: _log reads its last record each
 * time to link the next one, and verify_ledger recomputes the chain with the same chain_digest.
 * Include patterns are compiled to items and matched character by character.
 */
#include "qv7/watch/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/common/numparse.h"
#include "qv7/common/pyfmt.h"
#include "qv7/common/text.h"
#include "qv7/common/workdir.h"
#include "qv7/container/autoselect.h"
#include "qv7/container/integrity.h"
#include "qv7/container/pipeline.h"

namespace qv7::watch {

namespace {

// Flushes after each line, so progress shows at once even when standard output is a pipe or a
// file.
void say(const std::string& line) {
  std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void throw_errno(const std::string& path) {
  // errno is copied first because building the message may change it. Callers come here straight
  // after the failed call, or put errno back if they closed a descriptor in between.
  int e = errno;
  throw IOError(errno_message(e, path));
}

// Follows symbolic links, and throws when the file has vanished, so callers can use the result
// without a check.
struct stat must_stat(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) throw_errno(p);
  return st;
}

double mtime_of(const struct stat& st) {
  // Adds the nanoseconds as a fraction: 10 s and 500000000 ns give 10.5.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Text as the ledger stores it: valid UTF-8 unchanged, otherwise every byte
// that is not part of a valid sequence as the Latin-1 character of its
// value (the form the JSON writer gives it), so that the digest and the
// stored line always agree.
std::string ledger_text(const std::string& s) {
  if (utf8_valid(s)) return s;
  return utf8_encode(utf8_decode_lenient(s));
}

std::string path_join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Splits off the extension the way posixpath.splitext does: from the last
// '.' that has something other than dots before it.
std::string extension_of(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  size_t first = name.find_first_not_of('.');
  // Leading dots belong to the name: ".bashrc" has its only dot before the first other character
  // and gives "", while "a.tar.gz" gives ".gz".
  if (first == std::string::npos || first > dot) return "";
  return name.substr(dot);
}

// Changes only the bytes A to Z, so multi-byte UTF-8 characters pass through unaltered.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The text of a member that the checker hashes; the writer only produces
// strings, anything else hashes as its JSON form (never a correct digest).
std::string member_text(const nlohmann::json& rec, const char* key) {
  const auto& v = rec.at(key);
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

nlohmann::json parse_json_line(const std::string& line) {
  try {
    return nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(std::string("invalid ledger line: ") + e.what());
  }
}

// The reference points into rec and is valid only as long as rec lives.
const nlohmann::json& member(const nlohmann::json& rec, const char* key) {
  if (!rec.is_object()) throw TypeError("ledger record is not an object");
  auto it = rec.find(key);
  if (it == rec.end()) throw KeyError(key);
  return *it;
}

}  // namespace

const std::set<std::string>& SKIP_EXT() {
  // Entries carry the dot and are lower case, to match what the walk looks up: extension_of passed
  // through ascii_lower. Having ".qv7" here keeps containers from being tiered themselves.
  static const std::set<std::string> s = {".qv7", ".gz", ".zst", ".xz",  ".zip", ".bz2",
                                          ".7z",  ".png", ".jpg", ".jpeg", ".mp4", ".pdf"};
  return s;
}

double parse_age(std::string_view s) {
  if (s.empty()) throw IndexError("string index out of range");
  static const std::pair<char, double> units[] = {{'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};
  std::string_view num = s;
  double mult = 1;
  // "12h" splits into "12" and 3600 and gives 43200; "90" ends in no unit, keeps the factor 1 and
  // gives 90.
  for (auto [u, secs] : units)
    if (s.back() == u) {
      num = s.substr(0, s.size() - 1);
      mult = secs;
      break;
    }
  std::optional<double> v = parse_py_float(num);
  if (!v) throw ValueError("could not convert string to float: " + repr_str(num));
  return *v * mult;
}

// ---------------------------------------------------------------- matching

namespace {

// One code point per character; an invalid byte stands for itself as a
// character of its own (in the range U+DC80..U+DCFF, where no valid UTF-8
// character lies), so undecodable names still match '?' and '*' sensibly.
std::u32string chars_of(std::string_view s) {
  if (utf8_valid(s)) return utf8_decode(s);
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
    // three; 0xF0 >> 3 is 30, so four. A continuation byte such as 0x80 fits none and gets 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length is only a promise of the lead byte; a sequence cut short or with wrong
    // continuation bytes fails here, and just its first byte is consumed below.
    if (len && i + len <= s.size() && utf8_valid(s.substr(i, len))) {
      out += utf8_decode(s.substr(i, len));
      i += len;
    } else {
      // Byte 0xFF becomes U+DCFF. Name and pattern go through the same mapping, so equal invalid
      // bytes still match each other.
      out += static_cast<char32_t>(0xDC00 + c);
      ++i;
    }
  }
  return out;
}

struct CharSet {
  bool negate = false;
  bool never = false;  // a set that lost all its members
  bool any = false;    // "[!]"-like remains: any one character
  std::vector<std::pair<char32_t, char32_t>> ranges;
  // Range ends are inclusive, and a single member is stored as a range from itself to itself. The
  // never and any cases are decided before negate is looked at.
  bool has(char32_t c) const {
    if (never) return false;
    if (any) return true;
    bool in = false;
    for (auto [lo, hi] : ranges)
      if (c >= lo && c <= hi) in = true;
    return in != negate;
  }
};

struct Item {
  enum Kind { kLit, kAny, kStar, kSet } kind;
  char32_t c = 0;
  // Index into Pattern::sets, used only by kSet. An index stays valid when the vector reallocates
  // as sets are added.
  int set = -1;
};

struct Pattern {
  std::vector<Item> items;
  std::vector<CharSet> sets;
};

// The bracket expression pat[i..j) (i just after '[', pat[j] == ']'), read
// with the chunk rules of the fnmatch translator: '-' between chunks makes a
// range, reversed ranges are dropped, a '-' inside a chunk is literal.
CharSet read_set(const std::u32string& pat, size_t i, size_t j) {
  // Lies above the last Unicode code point, so it can't collide with a pattern character.
  constexpr char32_t kSep = 0xFFFFFFFF;  // a range operator between chunks
  std::u32string stuff;
  std::u32string body = pat.substr(i, j - i);
  if (body.find(U'-') == std::u32string::npos) {
    stuff = body;
  } else {
    std::vector<std::u32string> chunks;
    // The search starts past the first member, after a leading '!' if there is one, so a '-' in
    // first place is literal.
    size_t k = (pat[i] == U'!') ? i + 2 : i + 1;
    while (true) {
      size_t f = k < j ? pat.substr(0, j).find(U'-', k) : std::u32string::npos;
      if (f == std::u32string::npos) break;
      chunks.push_back(pat.substr(i, f - i));
      i = f + 1;
      // Skips the range's upper end and the character after it, so a '-' right behind a range is
      // literal: "a-c-e" is cut once, into "a" and "c-e", and means a to c, '-' and 'e'.
      k = f + 3;
    }
    // An empty rest means the body ended in '-', as in "a-"; the '-' goes back on the last chunk
    // as a literal. The rest can only be empty after a cut, so there is a last chunk to append to.
    std::u32string chunk = pat.substr(i, j - i);
    if (!chunk.empty())
      chunks.push_back(chunk);
    else
      chunks.back() += U'-';
    // Goes from the back so that erasing a chunk doesn't shift those still to be looked at. A
    // reversed range loses both its ends: "xz-ay" is cut into "xz" and "ay", and since z > a they
    // merge to "xy".
    for (size_t k2 = chunks.size() - 1; k2 > 0; --k2) {
      if (chunks[k2 - 1].empty() || chunks[k2].empty()) continue;
      if (chunks[k2 - 1].back() > chunks[k2][0]) {
        chunks[k2 - 1] = chunks[k2 - 1].substr(0, chunks[k2 - 1].size() - 1) + chunks[k2].substr(1);
        chunks.erase(chunks.begin() + static_cast<long>(k2));
      }
    }
    for (size_t n = 0; n < chunks.size(); ++n) {
      if (n) stuff += kSep;
      stuff += chunks[n];
    }
  }
  CharSet cs;
  // A lone reversed range such as "[z-a]" ends up here with no members and matches nothing.
  if (stuff.empty()) {
    cs.never = true;
    return cs;
  }
  // The negated form, "[!z-a]", shrinks to just "!": excluding nothing means that one character of
  // whatever kind matches.
  if (stuff.size() == 1 && stuff[0] == U'!') {
    cs.any = true;
    return cs;
  }
  size_t p = 0;
  if (stuff[0] == U'!') {
    cs.negate = true;
    p = 1;
  }
  // Class syntax: x SEP y is a range; a SEP with nothing usable beside it
  // is a literal '-'.
  while (p < stuff.size()) {
    char32_t a = stuff[p] == kSep ? U'-' : stuff[p];
    if (stuff[p] != kSep && p + 2 < stuff.size() + 0 && stuff[p + 1] == kSep && stuff[p + 2] != kSep) {
      char32_t b = stuff[p + 2];
      if (a <= b) cs.ranges.push_back({a, b});
      p += 3;
    } else {
      cs.ranges.push_back({a, a});
      ++p;
    }
  }
  return cs;
}

Pattern compile(const std::u32string& pat) {
  Pattern out;
  size_t i = 0, n = pat.size();
  while (i < n) {
    char32_t c = pat[i++];
    if (c == U'*') {
      // Runs of '*' collapse into one item, since "a**b" matches the same names as "a*b".
      if (out.items.empty() || out.items.back().kind != Item::kStar) out.items.push_back({Item::kStar});
    } else if (c == U'?') {
      out.items.push_back({Item::kAny});
    } else if (c == U'[') {
      size_t j = i;
      if (j < n && pat[j] == U'!') ++j;
      // A ']' in first place, or right after '!', is a member and doesn't close the set: "[]a]"
      // holds ']' and 'a'. The body given to read_set is therefore never empty, and "[]" alone
      // counts as unclosed.
      if (j < n && pat[j] == U']') ++j;
      while (j < n && pat[j] != U']') ++j;
      if (j >= n) {
        // i still points just after the '[', so the characters that follow are read as ordinary
        // pattern text.
        out.items.push_back({Item::kLit, U'['});
      } else {
        out.sets.push_back(read_set(pat, i, j));
        out.items.push_back({Item::kSet, 0, static_cast<int>(out.sets.size() - 1)});
        i = j + 1;
      }
    } else {
      out.items.push_back({Item::kLit, c});
    }
  }
  return out;
}

bool item_matches(const Pattern& p, const Item& it, char32_t c) {
  switch (it.kind) {
    case Item::kLit: return it.c == c;
    case Item::kAny: return true;
    case Item::kSet: return p.sets[static_cast<size_t>(it.set)].has(c);
    // A star never gets here from fnmatch, which handles it before asking for a single-character
    // match.
    default: return false;
  }
}

}  // namespace

bool fnmatch(std::string_view name, std::string_view pattern) {
  const std::u32string s = chars_of(name);
  const Pattern p = compile(chars_of(pattern));
  // Greedy matching with a single backtrack point per star: every item but
  // '*' consumes exactly one character, so this is exact and linear-ish.
  size_t si = 0, pi = 0;
  // star is the position of the latest '*' and mark the first name character not yet given to it;
  // npos means there is nothing to fall back to.
  size_t star = std::string::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.items.size() && p.items[pi].kind == Item::kStar) {
      star = pi++;
      mark = si;
    } else if (pi < p.items.size() && item_matches(p, p.items[pi], s[si])) {
      ++pi;
      ++si;
    } else if (star != std::string::npos) {
      // Lets the star take one more character and retries what follows it. With "*.log" on
      // "a.log.log" the items run out after the first ".log", so the star grows until the second
      // one ends the name.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.items.size() && p.items[pi].kind == Item::kStar) ++pi;
  // Only trailing stars can match nothing; other items left over mean the name was too short, as
  // with "a" against "ab".
  return pi == p.items.size();
}

// ---------------------------------------------------------------- paths, digests

std::string chain_digest(std::string_view prev, std::string_view op, std::string_view detail,
                         std::string_view at) {
  // The order and the bars are part of the ledger format: verify_ledger rebuilds this same text,
  // so changing them would break the chain of existing ledgers.
  std::string in;
  in.reserve(prev.size() + op.size() + detail.size() + at.size() + 3);
  in.append(prev).append("|").append(op).append("|").append(detail).append("|").append(at);
  return to_hex(sha256(in), "", false);
}

std::string utc_now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string file_sha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(path);
  Sha256 h;
  // Reads in pieces of 1 MiB, so memory use doesn't depend on the file's size.
  std::string buf(1 << 20, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is kept and put back for throw_errno.
      int e = errno;
      ::close(fd);
      errno = e;
      throw_errno(path);
    }
    if (n == 0) break;
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return to_hex(h.digest(), "", false);
}

std::string tier_detail(const TierRecord& r) {
  Json j = Json::object();
  // Converted before it is put into the JSON, so that a path with invalid UTF-8 can still be
  // stored as text.
  j["file"] = ledger_text(r.file);
  j["codec"] = r.codec;
  j["in_bytes"] = r.in_bytes;
  j["out_bytes"] = r.out_bytes;
  j["sha256"] = r.sha256;
  JsonDumpOptions o;
  // A fixed key order gives equal records equal text. The whole JSON then becomes one string
  // inside the ledger record.
  o.sort_keys = true;
  return json_dumps(j, o);
}

// ---------------------------------------------------------------- watcher

Watcher::Watcher(const std::string& root_arg, double older_than, const std::optional<std::string>& include_arg,
                 bool delete_original, bool dry_run)
    : root(abspath(root_arg)), older(older_than), del(delete_original), dry(dry_run) {
  std::string text = include_arg.value_or("");
  size_t i = 0;
  // The bound is inclusive, so the empty piece after a trailing comma or in an empty text is
  // visited and then dropped. "*.log, ,*.csv" gives two patterns; a missing argument gives none,
  // which the walk takes as every file.
  while (i <= text.size()) {
    size_t e = text.find(',', i);
    if (e == std::string::npos) e = text.size();
    std::string piece = py_strip_utf8(text.substr(i, e - i));
    if (!piece.empty()) include.push_back(piece);
    i = e + 1;
  }
  // Derived once from the normalised root; assigning to root later doesn't move the ledger.
  lpath = path_join(root, std::string(LEDGER));
}

// ---- ledger

void Watcher::_log(const std::string& op, const std::string& detail) {
  std::string prev(CHAIN_START);
  bool need_newline = false;
  int fd = ::open(lpath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only an absent ledger starts a new chain. Other failures throw, since starting again from
    // CHAIN_START would break the chain of a ledger that does exist.
    if (errno != ENOENT) throw_errno(lpath);
  } else {
    // Only the tail is read: back from the end until the start of the last
    // line (lines end at LF, CR or CR LF).
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      throw_errno(lpath);
    }
    off_t pos = st.st_size;
    std::string tail;
    std::optional<std::string> last;
    // Reads backwards in blocks of up to 4096 bytes until a whole last line is in tail. A last
    // line of 10000 bytes after other records takes three blocks. An empty ledger skips the loop
    // and keeps CHAIN_START.
    while (pos > 0 && !last) {
      size_t want = static_cast<size_t>(std::min<off_t>(pos, 4096));
      std::string chunk(want, '\0');
      ssize_t n = ::pread(fd, chunk.data(), want, pos - static_cast<off_t>(want));
      if (n != static_cast<ssize_t>(want)) {
        // A short read sets no errno, so EIO stands in for it.
        if (n >= 0) errno = EIO;
        int e = errno;
        ::close(fd);
        errno = e;
        throw_errno(lpath);
      }
      pos -= static_cast<off_t>(want);
      tail.insert(0, chunk);
      if (tail.size() < 2 && pos > 0) continue;
      // end leaves out the terminator of the last line, counting CR LF as one, so the search below
      // finds the terminator of the line before it.
      size_t end = tail.size();
      if (end >= 2 && tail.compare(end - 2, 2, "\r\n") == 0)
        end -= 2;
      else if (tail[end - 1] == '\n' || tail[end - 1] == '\r')
        end -= 1;
      size_t k = tail.find_last_of("\r\n", end == 0 ? std::string::npos : end - 1);
      if (end == 0) k = std::string::npos;
      // With no earlier terminator in tail, the line is complete only once the start of the file
      // has been reached; otherwise another block is read.
      if (k != std::string::npos)
        last = tail.substr(k + 1, end - k - 1);
      else if (pos == 0)
        last = tail.substr(0, end);
    }
    ::close(fd);
    // Without this, a ledger whose last line lacks a terminator would get the new record glued
    // onto that line.
    if (!tail.empty()) need_newline = tail.back() != '\n' && tail.back() != '\r';
    if (last) {
      // A last line that is empty or isn't valid JSON throws here, before the append, so the
      // ledger stays as it was.
      nlohmann::json rec = parse_json_line(*last);
      const auto& chain = member(rec, "chain");
      if (!chain.is_string()) throw TypeError("ledger record's chain is not a text");
      prev = chain.get<std::string>();
    }
  }
  const std::string at = utc_now_text();
  // Converted before hashing, so the digest covers exactly the text that is stored.
  const std::string op_t = ledger_text(op), detail_t = ledger_text(detail);
  Json rec = Json::object();
  rec["op"] = op_t;
  rec["detail"] = detail_t;
  rec["prev"] = prev;
  rec["chain"] = chain_digest(prev, op_t, detail_t, at);
  rec["at"] = at;
  std::string line = (need_newline ? "\n" : "") + json_dumps(rec) + "\n";
  int wfd = ::open(lpath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (wfd < 0) throw_errno(lpath);
  // The record goes out in one write on an append descriptor. A partial write isn't continued but
  // reported as EIO.
  ssize_t n = ::write(wfd, line.data(), line.size());
  int e = errno;
  ::close(wfd);
  if (n != static_cast<ssize_t>(line.size())) {
    errno = n < 0 ? e : EIO;
    throw_errno(lpath);
  }
}

bool Watcher::verify_ledger() const {
  std::string prev(CHAIN_START);
  int fd = ::open(lpath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means a part of the path is not a directory, so there can be no ledger there either.
    if (errno == ENOENT || errno == ENOTDIR) return true;
    throw_errno(lpath);
  }
  // Closes the descriptor on each way out, including the exceptions that check and throw_errno
  // raise.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string buf;
  bool eof = false;
  std::string chunk(1 << 16, '\0');
  // A wrong link or digest returns false, while a line that is not UTF-8, not JSON or lacks a
  // member throws. prev moves on only after both tests pass.
  auto check = [&](const std::string& line) -> bool {
    if (!utf8_valid(line)) throw UnicodeError("ledger line is not valid UTF-8");
    nlohmann::json rec = parse_json_line(line);
    const auto& p = member(rec, "prev");
    // Each record must name the chain value of the one before it, so a record removed from the
    // middle or moved breaks the link.
    if (!p.is_string() || p.get<std::string>() != prev) return false;
    const auto& chain = member(rec, "chain");
    std::string digest = chain_digest(prev, member_text(rec, "op"), member_text(rec, "detail"),
                                      member_text(rec, "at"));
    if (!chain.is_string() || chain.get<std::string>() != digest) return false;
    prev = chain.get<std::string>();
    return true;
  };
  size_t start = 0;
  while (true) {
    // Hand out every complete line in the buffer; a CR at the very end may
    // be the first half of CR LF, so it waits for more data.
    size_t k;
    while ((k = buf.find_first_of("\r\n", start)) != std::string::npos) {
      // At end of file nothing more can follow, so the waiting CR then counts as a full
      // terminator.
      if (buf[k] == '\r' && k + 1 == buf.size() && !eof) break;
      std::string line = buf.substr(start, k - start);
      size_t next = (buf[k] == '\r' && k + 1 < buf.size() && buf[k + 1] == '\n') ? k + 2 : k + 1;
      start = next;
      if (!check(line)) return false;
    }
    if (eof) break;
    // Drops the lines already checked, so the buffer holds only the unfinished one and memory
    // stays small for a long ledger.
    buf.erase(0, start);
    start = 0;
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(lpath);
    }
    // End of file doesn't leave the loop at once: one more round hands out a line held back by a
    // final CR.
    if (n == 0)
      eof = true;
    else
      buf.append(chunk.data(), static_cast<size_t>(n));
  }
  // What remains is a last line without a terminator; it must pass like the others.
  if (start < buf.size() && !check(buf.substr(start))) return false;
  return true;
}

// ---- candidates

namespace {

// Returns false when the consumer stopped the walk.
bool walk(Watcher& w, const std::string& dir, double now, const std::function<bool(const std::string&)>& yield) {
  DIR* d = ::opendir(dir.c_str());
  // A directory that can't be opened is skipped, and the walk goes on with the rest.
  if (!d) return true;
  std::vector<std::string> dirs, files;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    std::string full = path_join(dir, n);
    // stat follows links, so a link to a directory lands in dirs and is dropped before the
    // descent. Entries that stat can't resolve land in files, where the lstat test sorts them out.
    if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      dirs.push_back(n);
    else
      files.push_back(n);
  }
  ::closedir(d);
  // Sorting makes the order of files within a directory repeatable; subdirectories follow in the
  // order readdir gave them.
  std::sort(files.begin(), files.end());
  for (const std::string& n : files) {
    if (n == LEDGER) continue;
    if (SKIP_EXT().count(ascii_lower(extension_of(n)))) continue;
    const std::string p = path_join(dir, n);
    // Only regular files themselves: a symbolic link may lead out of the
    // tree, so it is left alone whatever it points at.
    struct stat lst;
    if (::lstat(p.c_str(), &lst) != 0 || !S_ISREG(lst.st_mode)) continue;
    struct stat cst;
    // An entry with the container's name marks the file as already tiered, so later scans pass it
    // by.
    if (::stat((p + ".qv7").c_str(), &cst) == 0) continue;
    if (must_stat(p).st_size == 0) continue;
    if (!w.include.empty() &&
        std::none_of(w.include.begin(), w.include.end(), [&](const std::string& pat) { return fnmatch(n, pat); }))
      continue;
    // With a threshold of 604800 s, a file last changed 600000 s ago is still too young. Files
    // stopped here don't get their size recorded.
    if (now - mtime_of(must_stat(p)) < w.older) continue;
    uint64_t size = static_cast<uint64_t>(must_stat(p).st_size);
    auto it = w.sizes.find(p);
    // A first sighting or a new size is stored and the file waits for the next walk. Sizes 100,
    // 120, 120 at three walks let it through at the third.
    if (it == w.sizes.end() || it->second != size) {
      w.sizes[p] = size;
      continue;
    }
    if (!yield(p)) return false;
  }
  for (const std::string& n : dirs) {
    const std::string sub = path_join(dir, n);
    struct stat lst;
    // Not following links keeps the walk inside the tree and stops a link to a parent directory
    // from making it endless.
    if (::lstat(sub.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) continue;
    // A stop requested deep in the tree is passed up through each level.
    if (!walk(w, sub, now, yield)) return false;
  }
  return true;
}

}  // namespace

void Watcher::candidates(const std::function<bool(const std::string&)>& yield) {
  // The time is taken once, so all files of a walk are measured against the same moment.
  auto tp = std::chrono::system_clock::now().time_since_epoch();
  double now = std::chrono::duration<double>(tp).count();
  walk(*this, root, now, yield);
}

std::vector<std::string> Watcher::candidates() {
  std::vector<std::string> out;
  candidates([&](const std::string& p) {
    out.push_back(p);
    return true;
  });
  return out;
}

// ---- tiering

namespace {

// A private directory beside the target: the container is written and
// given its final permissions there, then renamed into place, so it is
// never readable by anyone the source was not readable by.
class PrivateDir {
 public:
  explicit PrivateDir(const std::string& parent) {
    // Lying in the target's own directory keeps the staged file on the same file system, which
    // rename needs. mkdtemp replaces the X's in place and creates the directory with mode 0700.
    std::string tmpl = path_join(parent.empty() ? "." : parent, ".qv7_watch_tmp.XXXXXX");
    if (!::mkdtemp(tmpl.data())) throw_errno(tmpl);
    path_ = tmpl;
  }
  ~PrivateDir() {
    // Clears whatever an interrupted step left behind, then removes the directory. Errors are
    // ignored because a destructor may run while an exception is in flight. After a successful
    // rename there is nothing left to unlink.
    if (DIR* d = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") ::unlink(path_join(path_, n).c_str());
      }
      ::closedir(d);
    }
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Inode and device are compared as well, so a file replaced by another of equal size and time
// counts as changed.
bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

}  // namespace

std::optional<TierRecord> Watcher::tier(const std::string& p) {
  if (dry) {
    // A dry run ends here: no container, no ledger record, and no result for scan_once to collect.
    say("  would tier " + p + " (" + grouped(must_stat(p).st_size) + " B)");
    return std::nullopt;
  }
  // Taken before the hash and the compression, so that a change made during either shows up in the
  // check before deletion.
  const struct stat before = must_stat(p);
  const std::string digest = file_sha256(p);
  const std::string out = p + ".qv7";

  AutoChoice choice;
  try {
    choice = auto_select(p, "query");
  } catch (const std::exception&) {
    // A failed selection doesn't stop the tiering; the file goes through the "log" codec with a
    // comma as delimiter.
    choice = AutoChoice{"log", std::string(",")};
  }
  const std::string& domain = choice.codec;
  const bool keep = domain == "qcolumnar" || domain == "qjson" || domain == "qjson2" || domain == "qlog";

  CompressOptions opt;
  opt.delimiter = (choice.delimiter && !choice.delimiter->empty()) ? *choice.delimiter : ",";
  opt.quiet = true;
  opt.keep_queryable = keep;
  {
    PrivateDir priv(dir_name(out));
    const std::string staged = path_join(priv.path(), base_name(out));
    try {
      // Writes to the staged path, so a failure part of the way never leaves a container under the
      // final name, which the walk would take as done.
      compress(domain, p, staged, opt);
    } catch (const ExitRequest&) {
      // An ExitRequest from the pipeline counts as a refusal: it is logged, the staging directory
      // is cleared and the original is not touched. Other exceptions leave tier.
      _log("refused", p + ":gate");
      say("  !! gate refused " + p + " (left untouched)");
      return std::nullopt;
    }
    // Gives the container the source's permission bits while it is still hidden in the private
    // directory; the mask drops set-id and sticky bits.
    if (::chmod(staged.c_str(), before.st_mode & 0777) != 0) throw_errno(staged);
    if (::rename(staged.c_str(), out.c_str()) != 0) throw_errno(out);
  }

  TierRecord rec;
  // Cuts the root and the slash after it: with root "/data", "/data/a/b.log" becomes "a/b.log". A
  // root of "/" already ends in the slash, so nothing more is skipped.
  rec.file = root == "/" || root == "//" ? p.substr(root.size()) : p.substr(root.size() + 1);
  rec.codec = domain;
  rec.in_bytes = static_cast<uint64_t>(must_stat(p).st_size);
  rec.out_bytes = static_cast<uint64_t>(must_stat(out).st_size);
  rec.sha256 = digest;
  // Logged before the original may be deleted, so the ledger holds the file's digest by then.
  _log("tier", tier_detail(rec));

  bool deleted = false;
  if (del) {
    // The decoded copy lies in a directory of the system temporary
    // directory that only the owner can enter, since the pipeline writes
    // its outputs with the usual permissions for a new file.
    bool ok = false;
    {
      PrivateDir scratch(system_temp_dir());
      const std::string tmp = path_join(scratch.path(), "restored.qv7watch");
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) throw_errno(tmp);
      ::close(fd);
      decompress(out, tmp);
      // Compares with the digest of the source as read at the start, so the decoded container must
      // reproduce those bytes exactly.
      ok = file_sha256(tmp) == digest;
      if (::unlink(tmp.c_str()) != 0) throw_errno(tmp);
    }
    if (ok) {
      if (before_delete_check) before_delete_check(p);
      // The container holds the bytes read before the compression; bytes
      // written to the original since then exist nowhere else.
      struct stat now;
      // Unchanged metadata settles it cheaply. If the metadata differs, as after a touch, the
      // content is hashed, and equal bytes still allow deletion. A file that has vanished or is no
      // longer regular is refused.
      bool unchanged = ::stat(p.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
                       (same_state(before, now) || file_sha256(p) == digest);
      if (unchanged) {
        if (::unlink(p.c_str()) != 0) throw_errno(p);
        // Written only after unlink succeeded, so the record never claims a deletion that failed.
        _log("delete-original", rec.file + ":" + digest);
        deleted = true;
      } else {
        _log("delete-refused", rec.file + ":source-changed");
        say("  !! " + p + " changed while it was tiered; original KEPT");
      }
    } else {
      _log("delete-refused", rec.file + ":verify-mismatch");
      say("  !! re-verify failed for " + p + "; original KEPT");
    }
  }
  say("  tiered " + rec.file + ": " + grouped(static_cast<int64_t>(rec.in_bytes)) + " -> " +
      grouped(static_cast<int64_t>(rec.out_bytes)) + " B (" +
      fixed(static_cast<double>(rec.in_bytes) / static_cast<double>(rec.out_bytes), 1) + "x, " + domain +
      (deleted ? ", original deleted" : "") + ")");
  // Returned even when the deletion was refused, since the container was written and stays.
  return rec;
}

std::vector<TierRecord> Watcher::scan_once() {
  // The walk finishes before the first file is tiered, so containers created on the way can't
  // affect it.
  std::vector<std::string> paths = candidates();
  std::vector<TierRecord> out;
  for (const std::string& p : paths)
    if (auto r = tier(p)) out.push_back(std::move(*r));
  return out;
}

std::string Watcher::banner(int64_t interval) const {
  // Dry run comes first because tier returns before it looks at del.
  const char* mode = dry ? "DRY RUN" : del ? "delete-original" : "keep originals";
  return "qv7_watch: " + root + " (older than " + fixed(older, 0) + "s, every " + std::to_string(interval) + "s, " +
         mode + ")";
}

std::string scan_summary(const std::vector<TierRecord>& recs) {
  int64_t in = 0, out = 0;
  for (const auto& r : recs) {
    in += static_cast<int64_t>(r.in_bytes);
    out += static_cast<int64_t>(r.out_bytes);
  }
  return "  scan: tiered " + std::to_string(recs.size()) + " file(s), " + grouped(in) + " -> " + grouped(out) + " B";
}

void Watcher::run(int64_t interval) {
  say(banner(interval));
  while (true) {
    // The same Watcher serves each round, so sizes recorded in one scan are compared in the next,
    // and a file is tiered in the second scan that finds it cold at the earliest.
    std::vector<TierRecord> recs = scan_once();
    if (!recs.empty()) say(scan_summary(recs));
    if (interval < 0) throw ValueError("sleep length must be non-negative");
    // The pause starts when the scan ends, so rounds lie the interval plus the scan's own time
    // apart; an interval of 0 rescans at once.
    std::this_thread::sleep_for(std::chrono::seconds(interval));
  }
}

}  // namespace qv7::watch
