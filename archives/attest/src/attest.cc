// The three layers of an attestation and its root hash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qv7/attest/attest.h"
#include "qv7/common/errors.h"
#include "qv7/common/files.h"
#include "qv7/common/hex.h"
#include "qv7/common/pyfmt.h"
#include "qv7/common/workdir.h"
#include "qv7/container/integrity.h"
#include "qv7/container/pipeline.h"
#include "qv7/table/table.h"

namespace qv7::attest {

namespace {

// Returns a reference into `obj`, not a copy, so the result is good only while the manifest it
// came from lives unchanged. A record that is no object is told apart from one that merely lacks
// the key: the first is a TypeError, the second a KeyError naming the key.
const Json& member(const Json& obj, const char* key) {
  if (!obj.is_object()) throw TypeError(std::string("manifest entry is not an object (looking for '") + key + "')");
  auto it = obj.find(key);
  if (it == obj.end()) throw KeyError(key);
  return *it;
}

const std::string& text_member(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  if (!v.is_string()) throw TypeError(std::string("'") + key + "' is not a text");
  return v.get_ref<const std::string&>();
}

// Only the container is checked here; the elements are checked one by one when a layer reads them
// through member().
const Json& list_member(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  if (!v.is_array()) throw TypeError(std::string("'") + key + "' is not a list");
  return v;
}

// "t" and "t/" both give "t/seg" for the name "seg". A name that starts with a slash still lands
// under `dir`.
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// stat follows symbolic links, so a dangling link counts as absent, as does a path that cannot be
// examined for another reason.
bool entry_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The text itself is hashed, so a change in spacing or key order would change the root hash of
// unchanged tables. With no segments and the head "genesis" it reads {"chain_head": "genesis",
// "segments": []}.
std::string root_document(std::string_view chain_head, const std::vector<std::string>& segment_digests) {
  Json doc = Json::object();
  doc["chain_head"] = std::string(chain_head);
  doc["segments"] = Json::array();
  for (const auto& d : segment_digests) doc["segments"].push_back(d);
  JsonDumpOptions opt;
  opt.sort_keys = true;
  return json_dumps(doc, opt);
}

Attestation attest(const std::string& table_dir, bool deep) {
  // A mistyped path must not pass for an attested empty table.
  if (!entry_exists(table_dir)) throw table::FileNotFoundError(errno_message(ENOENT, table_dir));
  // `manifest`, `segments` and `events` below all point into `t`, which therefore has to stay
  // alive until the result is filled in.
  table::AppendableTable t(table_dir);
  const Json& manifest = t.manifest;
  const Json& segments = list_member(manifest, "segments");
  // An absent or null event list counts as no events, so that `events` can be read below without a
  // null test.
  static const Json kNoEvents = Json::array();
  const Json* events = &kNoEvents;
  if (manifest.is_object() && manifest.contains("events") && !manifest["events"].is_null())
    events = &list_member(manifest, "events");
  const int64_t n_seg = int64_t(segments.size());
  bool verdict = true;
  Attestation r;

  // contents: every live segment file against its recorded digest.
  std::vector<std::string> flagged;
  // A missing file is flagged without reading its recorded digest; the root hash loop reads that
  // digest later, so a record without one is still an error.
  for (const Json& rec : segments) {
    const std::string& file = text_member(rec, "file");
    const std::string path = join(table_dir, file);
    bool ok = false;
    if (entry_exists(path)) ok = sha256_file_hex(path) == text_member(rec, "sha256");
    if (!ok) flagged.push_back(file);
  }
  {
    const bool ok = flagged.empty();
    std::string detail = std::to_string(n_seg) + " segment(s) re-hashed against the manifest";
    if (!ok) detail += "; MISMATCH: " + repr_str_list(flagged);
    // A failed layer lowers the verdict but does not stop the layers after it, so one run reports
    // all the damage.
    verdict = verdict && ok;
    r.checks.push_back({"contents", ok, detail});
  }

  // history: the event chain recomputed.
  {
    const bool ok = t.verify_chain();
    std::string detail =
        "hash chain recomputed across " + std::to_string(events->size()) + " event(s) (appends/compactions)";
    if (!ok) detail += " -- CHAIN BROKEN";
    verdict = verdict && ok;
    r.checks.push_back({"history", ok, detail});
  }

  // bytes: every segment decoded again against its integrity trailer.
  if (deep) {
    std::vector<std::string> failed;
    // Each segment gets its own temporary file, gone before the next one is decoded. A decoder
    // failure, even its request to exit, marks only that segment; a record without a file name is
    // read outside the try and ends the attestation.
    for (const Json& rec : segments) {
      const std::string& file = text_member(rec, "file");
      TempFile tmp(".decoded");
      tmp.close();
      try {
        decompress(join(table_dir, file), tmp.path());
      } catch (const std::exception&) {
        failed.push_back(file);
      } catch (const ExitRequest&) {
        failed.push_back(file);
      }
      // TempFile removes the file; one the decoder already removed is fine.
    }
    const bool ok = failed.empty();
    std::string detail =
        std::to_string(n_seg) + " segment(s) decompressed; embedded SHA-256 trailer verified decode == original";
    if (!ok) detail += "; FAILED: " + repr_str_list(failed);
    verdict = verdict && ok;
    r.checks.push_back({"bytes", ok, detail});
  } else {
    // No status is recorded and `verdict` is left alone: a layer that did not run neither passes
    // nor fails.
    r.checks.push_back(
        {"bytes", std::nullopt, "NOT CHECKED (run with --deep to decompress and re-verify every segment byte-for-byte)"});
  }

  // The root hash: what the manifest records, not what the files hold.
  std::vector<std::string> digests;
  int64_t rows = 0;
  // A deleted or edited segment file leaves the root hash as it was, because only the records are
  // read here. Their order matters: the same digests in another order give another hash.
  for (const Json& rec : segments) {
    const Json& d = member(rec, "sha256");
    if (!d.is_string()) throw TypeError("'sha256' is not a text");
    digests.push_back(d.get<std::string>());
    const Json& n = member(rec, "rows");
    if (!n.is_number_integer()) throw TypeError("'rows' is not an integer");
    rows += n.get<int64_t>();
  }
  // Only the last event's chain value enters the root hash; a table without events uses the
  // chain's start value.
  std::string head(table::CHAIN_START);
  if (!events->empty()) head = text_member(events->back(), "chain");
  const std::string doc = root_document(head, digests);

  r.dir = abspath(table_dir);
  r.at = table::utc_now_text();
  r.segments = n_seg;
  r.rows = rows;
  r.events = int64_t(events->size());
  r.root_hash = to_hex(sha256(doc), "", false);
  r.verdict = verdict;
  return r;
}

}  // namespace qv7::attest
