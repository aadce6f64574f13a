/*
 * Turns NDJSON text into streams that group similar data: structure on a tape, names in a
 * vocabulary, values in one column per path. A line is shredded only if parsing it and writing it
 * back gives the same bytes; otherwise it is kept verbatim. encode reads and checks the file,
 * applies the line limit and passes views of the lines to shred, which resets the tables and fills
 * the streams. Ids are given out by first sight, so the order of the lines decides them.
 */
#include <algorithm>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/text.h"
#include "qv7/core/varint.h"
#include "qv7/json3/tape_writer.h"
#include "qv7/json2/shred_json.h"

namespace qv7::json2 {
namespace {

// json3::write_tape writes the tape but the decoder here reads it with these constants, so the two
// sets must agree.
static_assert(T_OBJECT == json3::kTapeObject && T_ARRAY == json3::kTapeArray, "tape tokens");

using json3::Value;

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text, bool& trailing_nl) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // The piece after a final line feed is not a line, so it is dropped and remembered as a flag.
  // "a\n" gives one line and true, "a" one line and false, and an empty text one empty line and
  // false.
  trailing_nl = !text.empty() && text.back() == '\n';
  if (trailing_nl) lines.pop_back();
  return lines;
}

void require_utf8(std::string_view s, std::string_view what) {
  if (!utf8_valid(s)) throw UnicodeError("'utf-8' codec can't decode " + std::string(what) + ": invalid UTF-8");
}

// Names and key texts correspond one to one, so the vocabulary is looked up
// by name and the key text is written only for a new name.
size_t ShredJSON::key_id(const std::string& name) {
  auto [it, fresh] = key_vocab_.try_emplace(name, key_list_.size());
  if (fresh) {
    key_list_.emplace_back();
    json3::cdump_string(name, key_list_.back());
  }
  return it->second;
}

size_t ShredJSON::col_id(const std::string& path) {
  // The size is read before the column is added, so the new id is its index in columns_.
  auto [it, fresh] = path_map_.try_emplace(path, columns_.size());
  if (fresh) columns_.emplace_back();
  return it->second;
}

void ShredJSON::emit(const Value& v, std::string& tape) {
  auto key = [this](const std::string& k) { return key_id(k); };
  auto leaf = [&](const Value& scalar) { emit_leaf(scalar, tape); };
  json3::write_tape(v, tape, path_, key, leaf);
}

// A scalar, with path_ naming it.
void ShredJSON::emit_leaf(const Value& v, std::string& tape) {
  const size_t c = col_id(path_);
  tape += static_cast<char>(T_LEAF);
  core::put_varint(tape, c);
  std::string text;
  json3::cdump_into(v, text);  // the whole line was written, so every leaf can be
  // JSON text escapes line feeds, so entries can be joined with them and split again.
  columns_[c].push_back(std::move(text));
}

LinesResult ShredJSON::shred(const std::vector<std::string_view>& lines, bool trailing_nl) {
  // Tables left from an earlier call would shift the ids of this one.
  key_vocab_.clear();
  key_list_.clear();
  path_map_.clear();
  columns_.clear();
  path_.clear();

  std::string flags, tape;
  std::vector<std::string_view> verbatim;
  uint64_t structured = 0;
  flags.reserve(lines.size());
  Value v;
  std::string back;
  for (std::string_view line : lines) {
    // A line nested beyond the reader's cap is refused like a malformed one.
    bool shred = false;
    if (!line.empty() && line[0] == '{' && json3::read_json(line, v) && v.kind == Value::kObject) {
      back.clear();
      // Equal bytes are the test, not equal meaning: {"a": 1} parses, but comes back without the
      // space and so stays verbatim.
      shred = json3::cdump_into(v, back) && back == line;
    }
    if (shred) {
      emit(v, tape);
      flags += '\1';
      ++structured;
    } else {
      // A line feed inside a line would split it in two on the way back.
      if (line.find('\n') != std::string_view::npos) throw ValueError("a line holds a line feed");
      flags += '\0';
      verbatim.push_back(line);
    }
  }

  StreamMap out;
  std::string meta;
  core::put_varint(meta, lines.size());
  meta += trailing_nl ? '\1' : '\0';
  out.set("meta", std::move(meta));
  out.set("flags", std::move(flags));
  out.set("tape", std::move(tape));
  out.set("keyvocab", json3::join_texts(key_list_, '\n'));

  json3::put_columns_and_verbatim(out, columns_, verbatim);

  Stats stats = Json::object();
  stats["lines"] = lines.size();
  stats["structured"] = structured;
  stats["verbatim"] = verbatim.size();
  stats["columns"] = columns_.size();
  stats["keys"] = key_list_.size();
  return {std::move(out), std::move(stats)};
}

EncodeResult ShredJSON::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  std::string data = read_file(input_path);
  require_utf8(data, "the input");
  bool trailing = false;
  std::vector<std::string_view> lines = split_lines(data, trailing);
  std::string original;
  if (max_lines) {
    const int64_t n = static_cast<int64_t>(lines.size());
    // A negative limit drops lines from the end: of three lines, -1 keeps two and -5 keeps none.
    const int64_t keep = *max_lines >= 0 ? std::min(*max_lines, n) : std::max<int64_t>(0, n + *max_lines);
    lines.resize(static_cast<size_t>(keep));
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) original += '\n';
      original += lines[i];
    }
    // The final line feed is kept even when the last line was cut, to agree with the flag given to
    // shred.
    if (trailing) original += '\n';
  }
  LinesResult r = shred(lines, trailing);
  // The lines are views into data, so it may be moved only once shred is done with them.
  if (!max_lines) original = std::move(data);
  return {std::move(r.streams), std::move(r.stats), std::move(original)};
}

}  // namespace qv7::json2
