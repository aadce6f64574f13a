// The codec registry: the one place that turns a codec name (a domain of
// CODEC_ID) into a codec object.
//
// make_codec returns a new object on every call; nothing is cached or
// shared, so calls may run on any number of threads. The pipeline drives the
// object only through the codec protocol (qv7/common/codec.h). Decoding
// needs nothing but the domain: everything else travels in the streams, so
// make_codec(domain) with default options decodes any container of that
// domain.
//
// Domains are tested in the order ssh, json, osm, log, columnar, vcf,
// jsondoc, qcolumnar, qjson, qjson2, dicom, embed, by exact comparison. A
// name outside that list is ValueError "unknown domain: <name>". A domain
// whose codec library is not part of this build is ValueError
// "codec '<domain>' is not available in this build (library <lib> missing)".
// Options a codec does not take are ignored for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv7/common/codec.h"

namespace qv7 {

struct CodecOptions {
  std::optional<std::string> template_csv;  // "ssh": event-template CSV
  std::string delimiter = ",";              // "columnar", "qcolumnar"
  bool quote_aware = false;                 // "columnar", "qcolumnar": RFC 4180 fields
  std::optional<int64_t> row_group;         // "qcolumnar", "qjson", "qjson2"; absent: codec default
  bool bloom = false;                       // "qcolumnar": bloom filters on text columns
  std::string block_backend = "auto";       // "qcolumnar", "qjson", "qjson2": "auto" or "zstd"
};

std::unique_ptr<Codec> make_codec(const std::string& domain, const CodecOptions& options = {});

// Whether make_codec can build `domain` in this build.
bool codec_available(const std::string& domain);

// The registry's domains in the order make_codec tests them.
const std::vector<std::string>& registry_domains();

using CodecFactory = std::function<std::unique_ptr<Codec>(const CodecOptions&)>;

// Test hook: while an object of this class lives, make_codec(domain) builds
// its codecs with `factory` instead of the registered class, for every
// caller (the pipeline's encoder, its verification and decompress alike).
// `domain` must be a key of CODEC_ID (ValueError otherwise). Overrides nest;
// the most recent one for a domain wins. Meant for tests that need a codec
// that misbehaves on purpose; guarded by a lock, so other threads keep
// working while one is installed.
class ScopedCodecOverride {
 public:
  ScopedCodecOverride(const std::string& domain, CodecFactory factory);
  ~ScopedCodecOverride();
  ScopedCodecOverride(const ScopedCodecOverride&) = delete;
  ScopedCodecOverride& operator=(const ScopedCodecOverride&) = delete;

 private:
  uint64_t token_;  // identifies this override in the registry
};

}  // namespace qv7
