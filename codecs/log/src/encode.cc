/*
 * Turns lines of text into the six log streams in a single pass. Each line is templatized, rebuilt
 * and compared; a line that rebuilds exactly goes to the template, id and variable streams, and
 * the others are stored verbatim. The decoder walks the streams in step with the flags, so each
 * line must append to them in line order. The vocabulary and buffers are local to one call.
 */
#include <cstring>
#include <functional>
#include <unordered_map>

#include "qv7/common/lines.h"
#include "qv7/core/varint.h"
#include "qv7/log/log_codec.h"
#include "qv7/log/templates.h"

namespace qv7::log {
namespace {

// Together with std::equal_to<>, is_transparent lets the vocabulary be searched with a
// string_view, so a known template costs no temporary string.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Joins entries with 0x0A as they arrive.
void append_entry(std::string& stream, bool& any, std::string_view entry) {
  // The flag is needed because an entry may itself be empty: an empty line has an empty template.
  // Testing the stream for emptiness would lose the separator after such a first entry and shift
  // the ids that follow.
  if (any) stream.push_back('\n');
  stream.append(entry);
  any = true;
}

}  // namespace

EncodeResult LosslessLog::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return encode_file_lines(*this, input_path, max_lines);
}

LinesResult LosslessLog::encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl) {
  std::unordered_map<std::string, uint64_t, ViewHash, std::equal_to<>> tmpl_vocab;
  std::string templates, flags, tids, vars, verbatim;
  bool any_template = false, any_var = false, any_verbatim = false;
  uint64_t n_t = 0, n_v = 0;

  size_t total = 0;
  for (std::string_view line : lines) total += line.size();
  flags.reserve(lines.size());
  tids.reserve(lines.size());
  vars.reserve(total / 4);

  std::string text;                    // template of the current line
  std::vector<std::string_view> toks;  // its variable tokens
  std::string rebuilt;                 // the line rebuilt from both, for the check
  for (std::string_view line : lines) {
    // 0x0A separates entries in the joined streams, so a line holding one would read back as two
    // entries.
    if (!line.empty() && std::memchr(line.data(), '\n', line.size()) != nullptr)
      throw ValueError("line holds a line feed");
    bool templated = false;
    // A 0x00 byte in the line would be taken for a marker on decoding. An empty line passes and
    // gets the empty template.
    if (line.empty() || std::memchr(line.data(), MARK, line.size()) == nullptr) {
      templatize_into(line, text, toks);
      rebuilt.clear();
      fill_into(rebuilt, text, toks);
      templated = rebuilt == line;
    }
    if (!templated) {
      flags.push_back('\x00');
      append_entry(verbatim, any_verbatim, line);
      ++n_v;
      continue;
    }
    auto it = tmpl_vocab.find(std::string_view(text));
    uint64_t id;
    if (it == tmpl_vocab.end()) {
      // Ids are dense and follow first use, so an id equals the template's position in
      // "templates". Lines "a 1", "b 2", "a 3" give ids 0, 1, 0 and variables 1, 2, 3.
      id = tmpl_vocab.size();
      tmpl_vocab.emplace(text, id);
      append_entry(templates, any_template, text);
    } else {
      id = it->second;
    }
    flags.push_back('\x01');
    core::put_varint(tids, id);
    // No token count is stored: the decoder takes one token per marker, so exactly one must be
    // written for each.
    for (std::string_view tok : toks) append_entry(vars, any_var, tok);
    ++n_t;
  }

  std::string meta;
  core::put_varint(meta, static_cast<uint64_t>(lines.size()));
  meta.push_back(trailing_nl ? '\x01' : '\x00');

  LinesResult r;
  r.streams.set("meta", std::move(meta));
  r.streams.set("templates", std::move(templates));
  r.streams.set("flags", std::move(flags));
  r.streams.set("tids", std::move(tids));
  r.streams.set("vars", std::move(vars));
  r.streams.set("verbatim", std::move(verbatim));
  r.stats = Json::object();
  r.stats["lines"] = n_t + n_v;
  r.stats["templated"] = n_t;
  r.stats["verbatim"] = n_v;
  r.stats["templates"] = static_cast<uint64_t>(tmpl_vocab.size());
  return r;
}

}  // namespace qv7::log
