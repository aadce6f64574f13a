// Attestation of an appendable table: what its manifest records, checked
// against the segment files, the event chain and (on request) the decoded
// bytes, condensed into one root hash; the HTML report of an attestation;
// an RFC 3161 time-stamp token for the root hash.
//
// An attestation is evidence anyone can reproduce, not a signature: it
// holds no key. The root hash depends only on the recorded segment digests
// (in manifest order) and the chain head, so two attestations of an
// unchanged table give the same root hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv7/common/workdir.h"

namespace qv7::attest {

// One layer of an attestation: "contents", "history" or "bytes"; the status
// is absent when the layer was not run.
struct Check {
  std::string layer;
  std::optional<bool> status;
  std::string detail;
};

struct Attestation {
  std::string dir;  // the table directory, absolute and lexically normalised
  std::string at;   // UTC time text of the result
  int64_t segments = 0;
  int64_t rows = 0;
  int64_t events = 0;
  std::vector<Check> checks;  // contents, history, bytes
  std::string root_hash;      // 64 lower-case hex digits
  bool verdict = false;       // every layer that ran passed
};

// `path` made absolute against the working directory and normalised
// lexically (no symbolic link is resolved).
using ::qv7::abspath;

// The document whose SHA-256 is the root hash:
// {"chain_head": <head>, "segments": [<sha256>, ...]}.
std::string root_document(std::string_view chain_head, const std::vector<std::string>& segment_digests);

// Attests the table in `table_dir`. A directory that does not exist is a
// FileNotFoundError (nothing is created); a manifest that is not JSON, or
// lacks what the layers read, fails with the table's or a KeyError. With
// `deep`, every segment is decoded again (the decoder prints its lines) into
// a private temporary file that is removed afterwards.
Attestation attest(const std::string& table_dir, bool deep = false);

// The report page of an attestation. Every value shown is HTML-escaped.
std::string report_html(const Attestation& r);
// Writes report_html(r) to `path` (replaced whole, atomically).
void render(const Attestation& r, const std::string& path);

// The 59-byte DER TimeStampReq for a SHA-256 digest (version 1, the SHA-256
// imprint, certReq TRUE, no policy, no nonce). ValueError unless `digest32`
// holds exactly 32 bytes.
std::string _build_tsq(std::string_view digest32);

// The authority asked when none is given: $QV7_TSA_URL when set and not
// empty, else DEFAULT_TSA_URL.
inline constexpr std::string_view DEFAULT_TSA_URL = "https://freetsa.org/tsr";
std::string default_tsa_url();
// The longest reply accepted from an authority.
inline constexpr uint64_t MAX_TSA_REPLY = 1 << 20;

// Posts the request for the digest `root_hash_hex` to `tsa` (the default
// authority when absent) and saves the reply unchanged at `out_path`.
// Returns whether the reply looks like a granted token for the digest
// (longer than 200 bytes, a DER SEQUENCE, the digest inside, PKIStatus 0
// within the first 12 bytes) and the reply's length. Every failure (bad
// hex, the connection, a 30-second silence, an error status, a reply over
// MAX_TSA_REPLY, the file) is an error, and then no file is written.
std::pair<bool, uint64_t> rfc3161_timestamp(const std::string& root_hash_hex, const std::string& out_path,
                                            const std::optional<std::string>& tsa = std::nullopt);

// The qv7_attest command line; `args` are the words after the program name.
// Returns the exit status: 0 verdict true, 1 verdict false or an error, 2 an
// argument error.
int main_cli(const std::vector<std::string>& args);

}  // namespace qv7::attest
