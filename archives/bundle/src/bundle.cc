/*
 * Packs files into one bundle and takes them out again, with a manifest tying entry i to the
 * stream "e<i>". Creation compresses each input with a codec chosen for it, checks the result
 * against a second read of the source, and writes the bundle in one atomic step at the end.
 * Reading goes through open_bundle, which checks the header and the manifest's outer shape;
 * individual fields are checked when they are used. Extraction is the core of the rest: verify
 * runs it into a scratch directory, and subset extracts the chosen entries there before packing
 * them again.
 */
#include "qv7/bundle/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/common/text.h"
#include "qv7/container/autoselect.h"
#include "qv7/container/integrity.h"
#include "qv7/container/pipeline.h"
#include "qv7/container/streamset.h"

namespace qv7::bundle {

namespace fs = std::filesystem;

namespace {

// The manifest text is not JSON.
class JSONDecodeError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "JSONDecodeError"; }
};

// The key-not-found error whose text is given as is (not quoted again).
class NoSuchEntry : public KeyError {
 public:
  // The base class gets the text as well, but what() returns the copy held here, so the message
  // appears without the quoting KeyError would add.
  explicit NoSuchEntry(const std::string& text) : KeyError(text), text_(text) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Flushes after every call, so progress shows as entries finish, not when a buffer fills.
void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string hex_digest(std::string_view raw) { return to_hex(raw, "", false); }

// The codecs for which create_named sets keep_queryable when compressing.
bool queryable_codec(const std::string& c) { return c == "qcolumnar" || c == "qjson" || c == "qjson2" || c == "qlog"; }

// Entry name of `src`: its path relative to the working directory, worked
// out lexically, or its base name when it lies outside.
std::string entry_name(const std::string& src) {
  // With /w as working directory, "a/../b.txt" becomes "b.txt". "/etc/x" gives "../etc/x", whose
  // first component is "..", so the base name "x" is used. If the working directory cannot be
  // read, the base name is used too.
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) {
    cwd = cwd.lexically_normal();
    fs::path abs = (cwd / fs::path(src)).lexically_normal();
    fs::path rel = abs.lexically_relative(cwd);
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return rel.generic_string();
  }
  return base_name(src);
}

// --- reading ----------------------------------------------------------------

struct Opened {
  // Both halves are needed together: the manifest's order is what links an entry to its stream, so
  // an index into it must not be shifted by filtering.
  Json manifest;
  StreamMap streams;
};

const Json& field(const Json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end()) throw KeyError(key);
  return *it;
}

std::string text_field(const Json& e, const char* key) {
  const Json& v = field(e, key);
  if (!v.is_string()) throw QV7Error(std::string("bundle manifest: '") + key + "' is not a text");
  return v.get<std::string>();
}

// An unsigned value beyond the signed range is clamped, so 2^63 reads as 2^63 - 1 instead of
// turning negative. Booleans and floating-point numbers such as 5.0 are refused.
int64_t int_field(const Json& e, const char* key) {
  const Json& v = field(e, key);
  if (!v.is_number_integer()) throw QV7Error(std::string("bundle manifest: '") + key + "' is not an integer");
  return v.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX))
                                : v.get<int64_t>();
}

Opened open_bundle(const std::string& path) {
  const std::string blob = read_file(path);
  // The magic is tested before the codec byte is read. A 3-byte file is therefore "not a bundle",
  // while a file of exactly the four magic bytes raises IndexError.
  if (blob.size() < 4 || std::string_view(blob).substr(0, 4) != MAGIC)
    throw QV7Error(repr_str(path) + " is not an QV-7 bundle");
  if (blob.size() < 5) throw IndexError("index out of range");
  if (static_cast<unsigned char>(blob[4]) != BUNDLE_ID) throw QV7Error(repr_str(path) + " is not an QV-7 bundle");
  Opened o;
  // The stream set starts at offset 5, after four magic bytes and the codec byte.
  o.streams = unpack(blob, 5);
  const std::string& text = o.streams.at("manifest");
  try {
    o.manifest = Json::parse(text);
  } catch (const Json::exception& e) {
    throw JSONDecodeError(std::string("bundle manifest: ") + e.what());
  }
  if (!o.manifest.is_array()) throw QV7Error("bundle manifest is not a list");
  // Once this loop has passed, field() can look up keys in any entry. Missing or mistyped keys are
  // not noticed here; they raise when text_field or int_field reads them.
  for (const Json& e : o.manifest)
    if (!e.is_object()) throw QV7Error("bundle manifest entry is not an object");
  return o;
}

// Absolute, lexically normal form without a trailing separator.
fs::path normal_abs(const fs::path& p) {
  // Works on the text of the path alone and resolves no symbolic links; prepare_parents deals with
  // those. The trailing separator goes so that the caller can append exactly one, and a bare "/"
  // is kept.
  fs::path a = p.is_absolute() ? p : fs::current_path() / p;
  a = a.lexically_normal();
  std::string s = a.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

[[noreturn]] void unsafe(const std::string& name) { throw QV7Error("unsafe entry path " + repr_str(name)); }

// Creates the directories between `root` and the file `rel` names, refusing
// any that is a symbolic link (or not a directory), so that writing the
// file never leaves `root`. Returns the file's absolute path.
fs::path prepare_parents(const fs::path& root, const fs::path& rel, const std::string& name) {
  // For "a/b/c.txt" the loop visits a and then a/b; the last component is joined without being
  // created or examined. `rel` must not be empty because of parts.back(), which extract ensures by
  // demanding a path longer than its prefix.
  fs::path cur = root;
  std::vector<fs::path> parts(rel.begin(), rel.end());
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    cur /= parts[k];
    // lstat reports on a link itself where stat would follow it, and that is what lets the test
    // below recognise one.
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) throw IOError(errno_message(errno, cur.string()));
      // EEXIST is tolerated because another process may have made the directory in between. The
      // second lstat then judges what is really there, so a link that appeared meanwhile is still
      // refused.
      if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) throw IOError(errno_message(errno, cur.string()));
      if (::lstat(cur.c_str(), &st) != 0) throw IOError(errno_message(errno, cur.string()));
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) unsafe(name);
  }
  return cur / parts.back();
}

}  // namespace

// --- creation ---------------------------------------------------------------

Json create_named(const std::string& out_path, const std::vector<std::pair<std::string, std::string>>& inputs,
                  bool quiet) {
  StreamMap streams;
  Json manifest = Json::array();
  std::vector<std::string> stored;
  int64_t total = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& [src, name] = inputs[i];
    std::error_code ec;
    // With the error_code overload, a path whose status cannot be read counts as not a regular
    // file and gets the same error as a missing one.
    if (!fs::is_regular_file(src, ec)) throw FileNotFoundError(src);
    // Names go into JSON text, which has to be valid UTF-8, and extract refuses a name containing
    // a NUL.
    if (!utf8_valid(name) || name.find('\0') != std::string::npos)
      throw QV7Error("entry name " + repr_bytes(name) + " is not valid text");
    std::string inner;
    AutoChoice choice;
    {
      TempFile tmp(".qv7");
      tmp.close();
      // Failing to pick a codec is not fatal: the file is packed with "log" instead. Errors from
      // compress itself are not caught and end the whole call.
      try {
        choice = auto_select(src, "query");
      } catch (const std::exception&) {
        choice = AutoChoice{"log", std::string(",")};
      }
      CompressOptions co;
      co.preset = 9;
      co.delimiter = choice.delimiter && !choice.delimiter->empty() ? *choice.delimiter : std::string(",");
      co.backend = B_XZ;
      co.quiet = true;
      co.keep_queryable = queryable_codec(choice.codec);
      co.block_backend = "auto";
      compress(choice.codec, src, tmp.path(), co);
      inner = read_file(tmp.path());
    }
    // The manifest describes what was compressed: the inner trailer's
    // digest. A second read that disagrees means the file changed meanwhile.
    const SplitBlob split = _split_integrity(inner);
    const std::string data = read_file(src);
    const std::string digest = sha256(data);
    // A missing trailer counts as a mismatch. Once this passes, the bytes just read are those that
    // were compressed, so their size can go into the manifest beside the trailer's digest.
    if (!split.expected || *split.expected != digest)
      throw QV7Error(repr_str(src) + " changed while it was being bundled");
    // The key comes from the position, not the name, and extract rebuilds it the same way;
    // reordering the manifest alone would pair entries with the wrong data.
    const std::string key = "e" + std::to_string(i);
    streams.set(key, inner);
    // Collects the streams pack is to leave as they are, since they are compressed containers
    // already. The manifest is not listed and gets compressed.
    stored.push_back(key);
    Json e = Json::object();
    e["name"] = name;
    e["size"] = static_cast<int64_t>(data.size());
    e["sha256"] = hex_digest(*split.expected);
    e["codec"] = choice.codec;
    e["qv7_bytes"] = static_cast<int64_t>(inner.size());
    manifest.push_back(std::move(e));
    total += static_cast<int64_t>(data.size());
    if (!quiet)
      out("  + " + name + ": " + grouped(static_cast<int64_t>(data.size())) + " -> " +
          grouped(static_cast<int64_t>(inner.size())) + " B (" + choice.codec + ")\n");
  }
  // Added after the loop because it records the packed size of every entry.
  streams.set("manifest", json_dumps(manifest));
  PackResult packed = pack(streams, 9, B_XZ, stored);
  std::string blob(MAGIC);
  blob += static_cast<char>(BUNDLE_ID);
  blob += packed.body;
  write_file_atomic(out_path, blob);
  if (!quiet)
    out("bundle: " + std::to_string(inputs.size()) + " entries, " + grouped(total) + " -> " +
        grouped(static_cast<int64_t>(file_size(out_path))) + " B\n");
  return manifest;
}

Json create(const std::string& out_path, const std::vector<std::string>& inputs, bool quiet) {
  std::vector<std::pair<std::string, std::string>> named;
  named.reserve(inputs.size());
  for (const auto& src : inputs) named.emplace_back(src, entry_name(src));
  return create_named(out_path, named, quiet);
}

// --- reading ----------------------------------------------------------------

Json list_entries(const std::string& path) { return open_bundle(path).manifest; }

std::vector<std::string> extract(const std::string& path, const std::string& outdir,
                                 const std::optional<std::string>& entry, bool quiet) {
  Opened o = open_bundle(path);
  fs::create_directories(outdir);
  const fs::path root = normal_abs(outdir);
  // A root of "/" already ends in a separator; adding another would give "//", which no normalised
  // path starts with.
  const std::string root_prefix = root.string() == "/" ? "/" : root.string() + "/";
  std::vector<std::string> done;
  for (size_t i = 0; i < o.manifest.size(); ++i) {
    const Json& e = o.manifest[i];
    const std::string name = text_field(e, "name");
    // The loop goes on after a match, so when a name occurs more than once all its entries are
    // extracted, a later one replacing an earlier one.
    if (entry && name != *entry) continue;
    if (name.find('\0') != std::string::npos) unsafe(name);
    // Destination: joined as paths join, so an absolute name replaces outdir
    // (and is then refused below).
    std::string dest;
    if (!name.empty() && name[0] == '/')
      dest = name;
    else if (outdir.empty() || outdir.back() == '/')
      dest = outdir + name;
    else
      dest = outdir + "/" + name;
    // With root "/w/out" the prefix is "/w/out/". The name "a/../b" becomes "/w/out/b" and passes;
    // "../x" becomes "/w/x" and is refused. The separator in the prefix keeps "/w/outside/f" from
    // matching, and an empty name yields "/w/out", too short to pass.
    const std::string abs = normal_abs(dest).string();
    if (abs.size() <= root_prefix.size() || abs.compare(0, root_prefix.size(), root_prefix) != 0) unsafe(name);
    const std::string want = text_field(e, "sha256");
    const std::string& inner = o.streams.at("e" + std::to_string(i));
    if (inner.size() >= 5 && std::string_view(inner).substr(0, 4) == MAGIC &&
        static_cast<unsigned char>(inner[4]) == BUNDLE_ID)
      throw QV7Error("entry " + repr_str(name) + " holds a nested bundle");
    // Both checks pass before anything is written: the inner trailer, then
    // the manifest's digest.
    const SplitBlob split = _split_integrity(inner);
    DecodedContainer dec = decode_container(split.core);
    if (!integrity_matches(dec.data, split.expected)) throw QV7Error(std::string(INTEGRITY_FAILED));
    if (hex_digest(sha256(dec.data)) != want) throw QV7Error("entry " + repr_str(name) + " failed manifest sha256");
    // Directories are created only after the data has passed both checks, so a damaged entry
    // leaves no new ones behind. Entries completed earlier in the loop stay on disk when a later
    // one fails.
    const fs::path target = prepare_parents(root, fs::path(abs.substr(root_prefix.size())), name);
    {
      AtomicOutput file(target.string(), AtomicOutput::Placement::kReplaceEntry);
      file.write(dec.data);
      file.commit();
    }
    out("[" + dec.label + "] decompressed -> " + dest + " (" + grouped(static_cast<int64_t>(dec.data.size())) +
        " bytes)\n" + integrity_line(split.expected) + "\n");
    if (!quiet) out("  = " + name + " (" + grouped(int_field(e, "size")) + " B, sha256 verified)\n");
    done.push_back(dest);
  }
  // A name without a match is an error, whereas an empty bundle extracted without a name returns
  // an empty list.
  if (entry && done.empty()) throw NoSuchEntry("no entry named " + repr_str(*entry));
  return done;
}

namespace {

// A new directory in the system temporary directory, removed with its
// contents when the object dies (errors of the removal ignored).
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    std::string tmpl = system_temp_dir() + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real path afterwards.
    if (!::mkdtemp(tmpl.data())) throw IOError(errno_message(errno, tmpl));
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// The result's first member is true whenever the function returns; a damaged bundle shows up as an
// exception from open_bundle or extract. The scratch directory is removed in that case too.
std::pair<bool, std::string> verify(const std::string& path) {
  ScratchDir dir("qv7b");
  const size_t n = open_bundle(path).manifest.size();
  extract(path, dir.path(), std::nullopt, true);
  return {true, std::to_string(n) + " entries byte-exact"};
}

std::vector<std::string> subset(const std::string& in_path, const std::string& out_path,
                                const std::vector<Selector>& sel, bool quiet) {
  const Json manifest = list_entries(in_path);
  std::vector<std::string> names;
  for (const Json& e : manifest) names.push_back(text_field(e, "name"));
  std::vector<std::string> chosen;
  const int64_t n = static_cast<int64_t>(names.size());
  for (const Selector& s : sel) {
    if (const int64_t* idx = std::get_if<int64_t>(&s)) {
      // With three entries, -1 becomes 2 and -3 becomes 0, while -4 gives -1 and is refused, as is
      // 3.
      const int64_t k = *idx < 0 ? *idx + n : *idx;
      if (k < 0 || k >= n) throw IndexError("list index out of range");
      chosen.push_back(names[static_cast<size_t>(k)]);
    } else {
      // Names are not looked up here; an unknown one raises NoSuchEntry from extract below, before
      // anything is written to out_path.
      chosen.push_back(std::get<std::string>(s));
    }
  }
  ScratchDir dir("tmp");
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : chosen) {
    // Positions have been turned into names by now, so extraction goes by name in both cases.
    // Choosing an entry twice extracts it twice to the same path and packs two entries.
    extract(in_path, dir.path(), name, true);
    files.emplace_back(dir.path() + "/" + name, name);
  }
  // Has to finish before `dir` goes out of scope, since the files being packed live there. Codecs
  // are chosen afresh from the extracted data, not copied from the source bundle.
  create_named(out_path, files, quiet);
  return chosen;
}

}  // namespace qv7::bundle
