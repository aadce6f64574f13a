/*
 * Splits lines of JSON into named streams that hold like data together. A line is shredded only if
 * it is an object whose compact re-serialization equals its bytes; other lines are kept verbatim.
 * Shredding puts structure and ids on a tape, and leaf texts into one column per path. A leaf
 * whose path has a rule is first compared with a text built from the latest source leaves, and a
 * match costs only the rule number. Key, column and source state lasts for one encode_lines call,
 * and ids follow the order of first use.
 */
#include <unordered_set>

#include "qv7/common/errors.h"
#include "qv7/common/lines.h"
#include "qv7/core/varint.h"
#include "qv7/json3/tape_writer.h"
#include "qv7/json3/shred_derive_json.h"

namespace qv7::json3 {
namespace {

static_assert(T_OBJECT == kTapeObject && T_ARRAY == kTapeArray, "tape tokens");

// A rule with n sources has n+1 literals, which _derive interleaves: literal, source, literal, and
// so on. The position in this list is the number written to the tape. No source path is itself a
// target; emit_leaf depends on that, because a derived leaf does not refresh last_content_.
std::vector<Rule> make_rules() {
  const std::string api(kApiBase), avatar(kAvatarBase), web(kWebBase);
  const std::string repos = api + "repos/";
  const std::string name = "/repo/name", pr = "/payload/pull_request/number";
  const std::string links = "/payload/pull_request/_links/";
  return {
      {"/repo/url", {repos, ""}, {name}},
      {"/actor/url", {api + "users/", ""}, {"/actor/login"}},
      {"/actor/avatar_url", {avatar + "u/", "?"}, {"/actor/id"}},
      {"/actor/display_login", {"", ""}, {"/actor/login"}},
      {"/org/url", {api + "orgs/", ""}, {"/org/login"}},
      {"/org/avatar_url", {avatar + "u/", "?"}, {"/org/id"}},
      {"/payload/commits/*/url", {repos, "/commits/", ""}, {name, "/payload/commits/*/sha"}},
      {links + "self/href", {repos, "/pulls/", ""}, {name, pr}},
      {links + "html/href", {web, "/pull/", ""}, {name, pr}},
      {links + "issue/href", {repos, "/issues/", ""}, {name, pr}},
      {links + "comments/href", {repos, "/issues/", "/comments"}, {name, pr}},
      {links + "review_comments/href", {repos, "/pulls/", "/comments"}, {name, pr}},
      {links + "review_comment/href", {repos, "/pulls/comments{/number}"}, {name}},
      {links + "commits/href", {repos, "/pulls/", "/commits"}, {name, pr}},
      {links + "statuses/href", {repos, "/statuses/", ""}, {name, "/payload/pull_request/head/sha"}},
  };
}

const std::unordered_set<std::string>& source_paths() {
  static const std::unordered_set<std::string> paths = [] {
    std::unordered_set<std::string> s;
    for (const Rule& r : rules())
      for (const auto& p : r.sources) s.insert(p);
    return s;
  }();
  return paths;
}

}  // namespace

const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = make_rules();
  return table;
}

const std::unordered_map<std::string, size_t>& rule_by_path() {
  static const std::unordered_map<std::string, size_t> index = [] {
    std::unordered_map<std::string, size_t> m;
    // With emplace, the first rule would win if two named the same target.
    for (size_t i = 0; i < rules().size(); ++i) m.emplace(rules()[i].target, i);
    return m;
  }();
  return index;
}

// Text that does not start with a quote is copied unchecked. Otherwise it must be one string
// followed by nothing but whitespace: "ab" with a trailing space gives ab and true, while "ab"x
// gives false. A failed read leaves end at npos, which never equals the size.
bool leaf_content_into(std::string_view text, std::string& out, bool& wide) {
  out.clear();
  wide = false;
  if (text.empty() || text[0] != '"') {
    out.assign(text);
    return true;
  }
  size_t end = read_json_string(text, 0, out, wide);
  while (end != std::string_view::npos && end < text.size() &&
         (text[end] == ' ' || text[end] == '\t' || text[end] == '\n' || text[end] == '\r'))
    ++end;
  return end == text.size();
}

std::string leaf_content(std::string_view text) {
  std::string out;
  bool wide = false;
  if (!leaf_content_into(text, out, wide)) throw ValueError("leaf text is not one JSON string");
  // Wide content is UTF-8 instead of one byte per character, so returning it would mix two
  // encodings.
  if (wide) throw UnicodeEncodeError("'latin-1' codec can't encode a character of the leaf content");
  return out;
}

std::string ShredDeriveJSON::_derive(size_t rule_id, const std::vector<size_t>& source_cols) const {
  if (rule_id >= rules().size()) throw IndexError("list index out of range");
  const auto& lit = rules()[rule_id].literals;
  // There must be fewer sources than literals, so lit[i] stays in range and lit.back() is still
  // there to close the text.
  if (source_cols.size() >= lit.size()) throw IndexError("list index out of range");
  std::string out = "\"";
  for (size_t i = 0; i < source_cols.size(); ++i) {
    out += lit[i];
    auto it = last_content_.find(source_cols[i]);
    // A source not yet seen contributes a raw NUL. Compact leaf text escapes control characters,
    // so such a prediction can never match and the leaf is stored normally.
    if (it != last_content_.end()) out += it->second;
    else out += '\0';
  }
  out += lit.back();
  out += '"';
  return out;
}

// Names and key texts correspond one to one, so the vocabulary is looked up
// by name and the key text is written only for a new name.
size_t ShredDeriveJSON::key_id(const std::string& name) {
  // The id is the index the new key text is about to take in key_list_, so the map and the list
  // must grow together.
  auto [it, fresh] = key_vocab_.try_emplace(name, key_list_.size());
  if (fresh) {
    key_list_.emplace_back();
    cdump_string(name, key_list_.back());
  }
  return it->second;
}

size_t ShredDeriveJSON::col_id(const std::string& path) {
  auto [it, fresh] = path_map_.try_emplace(path, columns_.size());
  if (fresh) {
    columns_.emplace_back();
    // is_source_ runs parallel to columns_ and is indexed by the same id; push to both or neither.
    is_source_.push_back(source_paths().count(path) != 0);
  }
  return it->second;
}

void ShredDeriveJSON::emit(const Value& v, std::string& tape) {
  auto key = [this](const std::string& k) { return key_id(k); };
  auto leaf = [&](const Value& scalar) { emit_leaf(scalar, tape); };
  write_tape(v, tape, path_, key, leaf);
}

// A scalar, with path_ naming it.
void ShredDeriveJSON::emit_leaf(const Value& v, std::string& tape) {
  // A scalar. The reader only made texts whose compact form exists.
  std::string text;
  // The result can be ignored because encode_lines has already dumped the whole line successfully.
  cdump_into(v, text);

  auto rule = rule_by_path().find(path_);
  if (rule != rule_by_path().end()) {
    std::vector<size_t> srcs;
    // This gives every source a column id, even one with no leaf so far, so a column may stay
    // empty.
    for (const auto& p : rules()[rule->second].sources) srcs.push_back(col_id(p));
    // Sources are not cleared between lines. A target that comes before its source in a line is
    // therefore tested against an earlier value, and a wrong guess only means the leaf is stored
    // in full.
    if (_derive(rule->second, srcs) == text) {
      tape += static_cast<char>(T_DERIVED);
      core::put_varint(tape, rule->second);
      ++derived_count_;
      return;
    }
  }
  const size_t c = col_id(path_);
  tape += static_cast<char>(T_LEAF);
  core::put_varint(tape, c);
  // Strings are remembered without quotes or escapes so they can be embedded in a longer text: a
  // login "octo" is kept as octo, an id 7 as 7. This must precede the move of text below.
  if (is_source_[c]) last_content_[c] = v.kind == Value::kString ? v.text : text;
  columns_[c].push_back(std::move(text));
}

LinesResult ShredDeriveJSON::encode_lines(const std::vector<std::string_view>& lines, bool trailing_nl) {
  key_vocab_.clear();
  key_list_.clear();
  path_map_.clear();
  columns_.clear();
  last_content_.clear();
  is_source_.clear();
  derived_count_ = 0;
  path_.clear();

  std::string flags, tape;
  std::vector<std::string_view> verbatim;
  uint64_t structured = 0;
  flags.reserve(lines.size());
  Value v;
  std::string back;
  for (std::string_view line : lines) {
    bool shred = false;
    if (!line.empty() && line[0] == '{' && read_json(line, v) && v.kind == Value::kObject) {
      back.clear();
      // The byte comparison is what makes shredding lossless. A space after a colon, 1.50 (written
      // back as 1.5) or a repeated key sends the line to verbatim.
      shred = cdump_into(v, back) && back == line;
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
  // A line feed can separate the key texts because cdump_string writes one inside a key as an
  // escape.
  out.set("keyvocab", join_texts(key_list_, '\n'));

  // Written after the lines because column ids are known only now. Literals are length-prefixed,
  // and target paths are not stored.
  std::string rs;
  core::put_varint(rs, rules().size());
  for (const Rule& r : rules()) {
    core::put_varint(rs, r.literals.size());
    for (const auto& l : r.literals) {
      core::put_varint(rs, l.size());
      rs += l;
    }
    core::put_varint(rs, r.sources.size());
    for (const auto& p : r.sources) {
      auto it = path_map_.find(p);
      // A source without a column is written as 0, which is also a real id. That is harmless, as
      // emit_leaf gives all of a rule's sources ids before it can put the rule on the tape.
      core::put_varint(rs, it == path_map_.end() ? 0 : it->second);
    }
  }
  out.set("rules", std::move(rs));

  put_columns_and_verbatim(out, columns_, verbatim);

  Stats stats = Json::object();
  stats["lines"] = lines.size();
  stats["structured"] = structured;
  stats["verbatim"] = verbatim.size();
  stats["columns"] = columns_.size();
  stats["keys"] = key_list_.size();
  stats["derived"] = derived_count_;
  return {std::move(out), std::move(stats)};
}

EncodeResult ShredDeriveJSON::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return encode_file_lines(*this, input_path, max_lines);
}

}  // namespace qv7::json3
