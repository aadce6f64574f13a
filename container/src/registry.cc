/*
 * Maps domain names to codec factories and lets scoped overrides replace them. A fixed table holds
 * an entry for each known domain, with a null factory where the codec's library is not part of the
 * build. make_codec checks the name against the table first, then looks for an override, and falls
 * back to the table's factory. Overrides live in a shared list behind a reader-writer lock, with
 * an atomic counter that spares the lock while the list is empty.
 */
#include "qv7/container/registry.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "qv7/common/errors.h"
#include "qv7/container/constants.h"
#include "qv7/container/standin_codecs.h"
#include "qv7/ssh/lossless_ssh.h"

// Codec libraries other than codec_ssh are linked in when their target is
// part of the build (container/CMakeLists.txt defines QV7_HAVE_<TARGET>).
// Each one registers by its header and one factory line below; until its
// library exists the domain reports that it is not available.
#if defined(QV7_HAVE_CODEC_LOG)
#if __has_include("qv7/log/log_codec.h")
#include "qv7/log/log_codec.h"
// Set only when the library is linked and its header is found. With the header missing the build
// still succeeds with a warning, and the table entry below keeps its null factory. The blocks that
// follow work the same way.
#define QV7_REG_LOG 1
#else
#warning "codec_log is linked but qv7/log/log_codec.h was not found: domain 'log' stays unavailable"
#endif
#endif

#if defined(QV7_HAVE_CODEC_JSON3)
#if __has_include("qv7/json3/shred_derive_json.h")
#include "qv7/json3/shred_derive_json.h"
#define QV7_REG_JSON 1
#else
#warning "codec_json3 is linked but its header was not found: domain 'json' stays unavailable"
#endif
#endif

#if defined(QV7_HAVE_CODEC_OSM2)
#if __has_include("qv7/osm2/columnar_osm.h")
#include "qv7/osm2/columnar_osm.h"
#define QV7_REG_OSM 1
#else
#warning "codec_osm2 is linked but its header was not found: domain 'osm' stays unavailable"
#endif
#endif

#if defined(QV7_HAVE_CODEC_TABULAR)
#if __has_include("qv7/tabular/columnar_delimited.h")
#include "qv7/tabular/columnar_delimited.h"
#define QV7_REG_COLUMNAR 1
#else
#warning "codec_tabular is linked but its header was not found: domain 'columnar' stays unavailable"
#endif
#endif

#if defined(QV7_HAVE_CODEC_VCF)
#if __has_include("qv7/vcf/lossless_vcf.h")
#include "qv7/vcf/lossless_vcf.h"
#define QV7_REG_VCF 1
#else
#warning "codec_vcf is linked but its header was not found: domain 'vcf' stays unavailable"
#endif
#endif

#if defined(QV7_HAVE_CODEC_QTABULAR)
#if __has_include("qv7/qtabular/queryable_columnar.h")
#include "qv7/qtabular/queryable_columnar.h"
#define QV7_REG_QCOLUMNAR 1
#else
#warning "codec_qtabular is linked but its header was not found: domain 'qcolumnar' stays unavailable"
#endif
#endif

#if defined(QV7_HAVE_CODEC_QJSON)
#if __has_include("qv7/qjson/queryable_json.h")
#include "qv7/qjson/queryable_json.h"
#define QV7_REG_QJSON 1
#else
#warning "codec_qjson is linked but its header was not found: domain 'qjson' stays unavailable"
#endif
#endif

#if defined(QV7_HAVE_CODEC_QJSON2)
#if __has_include("qv7/qjson2/multi_template_json.h")
#include "qv7/qjson2/multi_template_json.h"
#define QV7_REG_QJSON2 1
#else
#warning "codec_qjson2 is linked but its header was not found: domain 'qjson2' stays unavailable"
#endif
#endif

#if defined(QV7_HAVE_CODEC_DICOM)
#if __has_include("qv7/dicom/lossless_dicom.h")
#include "qv7/dicom/lossless_dicom.h"
#define QV7_REG_DICOM 1
#else
#warning "codec_dicom is linked but its header was not found: domain 'dicom' stays unavailable"
#endif
#endif

namespace qv7 {

namespace {

// A new entry also needs a container id for its domain: compress dereferences codec_id_of(domain)
// without a check once make_codec has succeeded.
struct Entry {
  const char* domain;
  const char* library;  // named in the "not available" error
  // A factory takes from the options what its codec uses and silently ignores the rest. Decoding
  // builds the codec with default options, so whatever an option changes in the encoding has to be
  // recoverable from the streams.
  std::unique_ptr<Codec> (*make)(const CodecOptions&);  // null: not in this build
};

// The setter is called on the concrete type T, before the pointer is converted to Codec, so T has
// to provide set_block_backend.
template <typename T>
std::unique_ptr<Codec> with_block_backend(std::unique_ptr<T> c, const CodecOptions& o) {
  // Always set, the default "auto" included.
  c->set_block_backend(o.block_backend);
  return c;
}

// The registry in the order make_codec tests it.
const Entry kRegistry[] = {
    {"ssh", "codec_ssh",
     [](const CodecOptions& o) -> std::unique_ptr<Codec> { return std::make_unique<ssh::LosslessSSH>(o.template_csv); }},
    {"json", "codec_json3",
#ifdef QV7_REG_JSON
     [](const CodecOptions&) -> std::unique_ptr<Codec> { return std::make_unique<json3::ShredDeriveJSON>(); }
#else
     nullptr
#endif
    },
    {"osm", "codec_osm2",
#ifdef QV7_REG_OSM
     [](const CodecOptions&) -> std::unique_ptr<Codec> { return std::make_unique<osm2::ColumnarOSM>(); }
#else
     nullptr
#endif
    },
    {"log", "codec_log",
#ifdef QV7_REG_LOG
     [](const CodecOptions&) -> std::unique_ptr<Codec> { return std::make_unique<log::LosslessLog>(); }
#else
     nullptr
#endif
    },
    {"columnar", "codec_tabular",
#ifdef QV7_REG_COLUMNAR
     [](const CodecOptions& o) -> std::unique_ptr<Codec> {
       // The row_group, bloom and block_backend options have no effect on this domain.
       return std::make_unique<tabular::ColumnarDelimited>(o.delimiter, o.quote_aware);
     }
#else
     nullptr
#endif
    },
    {"vcf", "codec_vcf",
#ifdef QV7_REG_VCF
     [](const CodecOptions&) -> std::unique_ptr<Codec> { return std::make_unique<vcf::LosslessVCF>(); }
#else
     nullptr
#endif
    },
    {"jsondoc", "codec_jsondoc",
     [](const CodecOptions&) -> std::unique_ptr<Codec> { return std::make_unique<standin::JSONDoc>(); }},
    {"qcolumnar", "codec_qtabular",
#ifdef QV7_REG_QCOLUMNAR
     [](const CodecOptions& o) -> std::unique_ptr<Codec> {
       return with_block_backend(
           std::make_unique<qtabular::QueryableColumnar>(o.delimiter, o.row_group, o.bloom, o.block_backend,
                                                         o.quote_aware),
           o);
     }
#else
     nullptr
#endif
    },
    {"qjson", "codec_qjson",
#ifdef QV7_REG_QJSON
     [](const CodecOptions& o) -> std::unique_ptr<Codec> {
       return with_block_backend(std::make_unique<qjson::QueryableJSON>(o.row_group), o);
     }
#else
     nullptr
#endif
    },
    {"qjson2", "codec_qjson2",
#ifdef QV7_REG_QJSON2
     [](const CodecOptions& o) -> std::unique_ptr<Codec> {
       return with_block_backend(std::make_unique<qjson2::MultiTemplateJSON>(o.row_group), o);
     }
#else
     nullptr
#endif
    },
    {"dicom", "codec_dicom",
#ifdef QV7_REG_DICOM
     [](const CodecOptions&) -> std::unique_ptr<Codec> { return std::make_unique<dicom::LosslessDICOM>(); }
#else
     nullptr
#endif
    },
    {"embed", "codec_embed",
     [](const CodecOptions&) -> std::unique_ptr<Codec> { return std::make_unique<standin::LosslessEmbed>(); }},
};

// Test overrides, newest last. Read on every make_codec call under a shared
// lock; written only by ScopedCodecOverride.
struct Override {
  // Identifies the entry to its owner, since several overrides may name the same domain.
  uint64_t token;
  std::string domain;
  CodecFactory factory;
};

// Function-local statics are built on first use, so an override created during static
// initialization of another source finds the lock and the list ready.
std::shared_mutex& override_mutex() {
  static std::shared_mutex m;
  return m;
}
std::vector<Override>& overrides() {
  static std::vector<Override> v;
  return v;
}
std::atomic<uint64_t> next_token{1};
std::atomic<size_t> override_count{0};  // lets make_codec skip the lock

const Entry* find_entry(const std::string& domain) {
  for (const auto& e : kRegistry)
    if (domain == e.domain) return &e;
  return nullptr;
}

}  // namespace

// An unknown domain fails before the overrides are consulted, so an override can replace a table
// entry but not add a domain. It can, however, supply a codec whose library is absent, because the
// null factory is tested last.
std::unique_ptr<Codec> make_codec(const std::string& domain, const CodecOptions& options) {
  const Entry* e = find_entry(domain);
  if (!e) throw ValueError("unknown domain: " + domain);
  if (override_count.load(std::memory_order_acquire) != 0) {
    CodecFactory f;
    {
      std::shared_lock lock(override_mutex());
      // Searched from the back, so the newest override for a domain wins.
      for (auto it = overrides().rbegin(); it != overrides().rend(); ++it)
        if (it->domain == domain) {
          // Copied under the lock and called after its release, so a factory may itself build
          // another domain's codec or create an override without deadlocking.
          f = it->factory;
          break;
        }
    }
    // An empty factory counts as no override: the search has already stopped at it, so the table
    // entry is used even if an older override exists.
    if (f) return f(options);
  }
  if (!e->make)
    throw ValueError("codec '" + domain + "' is not available in this build (library " + e->library + " missing)");
  return e->make(options);
}

// Looks at the table alone: a domain that exists only through an override still reports false, and
// an unknown name gives false instead of an exception.
bool codec_available(const std::string& domain) {
  const Entry* e = find_entry(domain);
  return e && e->make;
}

// Lists the domains in table order, including those whose codec is not in this build. The list is
// built once, and the reference stays valid until static destruction.
const std::vector<std::string>& registry_domains() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> d;
    for (const auto& e : kRegistry) d.emplace_back(e.domain);
    return d;
  }();
  return v;
}

ScopedCodecOverride::ScopedCodecOverride(const std::string& domain, CodecFactory factory) {
  // Thrown before anything is registered; the destructor does not run for an object whose
  // constructor threw, so there is nothing to undo.
  if (!codec_id_of(domain)) throw ValueError("unknown domain: " + domain);
  std::unique_lock lock(override_mutex());
  token_ = next_token++;
  overrides().push_back(Override{token_, domain, std::move(factory)});
  // Raised after the entry is in the list and still under the lock, so a reader that sees the new
  // count also finds the entry.
  override_count.fetch_add(1, std::memory_order_release);
}

// Removal goes by token, so overrides may end in any order: with tokens 1 and 2 both on "log",
// ending 1 first leaves 2 in force.
ScopedCodecOverride::~ScopedCodecOverride() {
  std::unique_lock lock(override_mutex());
  auto& v = overrides();
  for (auto it = v.begin(); it != v.end(); ++it)
    if (it->token == token_) {
      v.erase(it);
      break;
    }
  // Lowered after the removal. A make_codec call that still sees the old count merely takes the
  // lock, finds no match and uses the table.
  override_count.fetch_sub(1, std::memory_order_release);
}

}  // namespace qv7
