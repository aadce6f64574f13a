/*
 * Pins how domain names turn into codec objects, and checks the codecs behind jsondoc and embed.
 * Construction goes through make_codec, whose errors the value_error helper turns into text for
 * comparison, while codec_available decides which outcome is expected in the current build.
 * Overrides replace a domain's factory for the lifetime of a scoped object, so tests that use one
 * confine it to a block.
 */
#include "qv7/container/registry.h"

#include <gtest/gtest.h>

#include "qv7/container/constants.h"
#include "qv7/container/standin_codecs.h"
#include "qv7/container/streamset.h"
#include "qv7/ssh/lossless_ssh.h"
#include "test_util.h"

namespace qv7 {
namespace {

const std::string kData = QV7_TEST_DATA_DIR;

// Builds the codec and reports the outcome as text. A QV7Error gets a prefix, so comparing with
// the bare message also checks that a different error type was raised.
std::string value_error(const std::string& domain) {
  try {
    make_codec(domain);
  } catch (const QV7Error& e) {
    return std::string("QV7Error: ") + e.what();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<built>";
}

TEST(Registry, DomainsInRegistryOrder) {
  // The comparison includes order, so adding or moving a domain means changing this list as well.
  EXPECT_EQ(registry_domains(), (std::vector<std::string>{"ssh", "json", "osm", "log", "columnar", "vcf", "jsondoc",
                                                          "qcolumnar", "qjson", "qjson2", "dicom", "embed"}));
  for (const auto& d : registry_domains()) EXPECT_TRUE(codec_id_of(d)) << d;
}

TEST(Registry, UnknownDomainsArePlainValueErrors) {
  // Names match exactly: case is not folded, spaces are not trimmed, and an empty name selects no
  // default.
  for (std::string d : {"qlog", "auto", "SSH", " ssh", "ssh ", ""}) EXPECT_EQ(value_error(d), "unknown domain: " + d);
}

TEST(Registry, MissingCodecLibrariesAreNamed) {
  const std::pair<const char*, const char*> libs[] = {
      {"json", "codec_json3"},  {"osm", "codec_osm2"},       {"log", "codec_log"},     {"columnar", "codec_tabular"},
      {"vcf", "codec_vcf"},     {"qcolumnar", "codec_qtabular"}, {"qjson", "codec_qjson"}, {"qjson2", "codec_qjson2"},
      {"dicom", "codec_dicom"}};
  // Both outcomes are valid, depending on the build. What matters is that codec_available and
  // make_codec agree, and that a missing library is named in the message.
  for (auto [domain, lib] : libs) {
    if (codec_available(domain)) {
      EXPECT_EQ(value_error(domain), "<built>") << domain;
    } else {
      EXPECT_EQ(value_error(domain), std::string("codec '") + domain + "' is not available in this build (library " +
                                         lib + " missing)");
    }
  }
  for (const char* always : {"ssh", "jsondoc", "embed"}) EXPECT_TRUE(codec_available(always)) << always;
}

TEST(Registry, SshTemplatesOnlyWhenAsked) {
  auto plain = make_codec("ssh");
  // The cast pointer is borrowed; plain owns the codec and must outlive p.
  auto* p = dynamic_cast<ssh::LosslessSSH*>(plain.get());
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->templates().empty());
  CodecOptions o;
  o.template_csv = kData + "/OpenSSH_2k.log_templates.csv";
  auto with = make_codec("ssh", o);
  auto* w = dynamic_cast<ssh::LosslessSSH*>(with.get());
  ASSERT_NE(w, nullptr);
  EXPECT_GT(w->templates().size(), 10u);
  // A template file that cannot be read fails the construction unchanged.
  o.template_csv = kData + "/no-such-templates.csv";
  EXPECT_THROW(make_codec("ssh", o), IOError);
}

TEST(Registry, EveryCallBuildsAFreshObject) {
  for (const char* d : {"ssh", "jsondoc", "embed"}) {
    auto a = make_codec(d);
    auto b = make_codec(d);
    // Both objects are still alive here, so differing addresses prove separate objects; a freed
    // one could have had its address reused.
    EXPECT_NE(a.get(), b.get());
  }
  if (codec_available("log")) {
    CodecOptions semi;
    semi.delimiter = ";";  // ignored by codecs that take no delimiter
    EXPECT_TRUE(make_codec("log", semi)->has_encode_lines());
  }
}

TEST(Registry, OverrideReplacesADomainWhileAlive) {
  struct Fake : Codec {
    EncodeResult encode(const std::string&, std::optional<int64_t>) override { return {}; }
    std::string decode(const StreamMap&) override { return "fake"; }
  };
  EXPECT_THROW(ScopedCodecOverride("nope", nullptr), ValueError);
  {
    ScopedCodecOverride o("embed", [](const CodecOptions&) { return std::make_unique<Fake>(); });
    EXPECT_EQ(make_codec("embed")->decode({}), "fake");
    EXPECT_NE(dynamic_cast<Fake*>(make_codec("embed").get()), nullptr);
  }
  // The temporary codec lives until the end of the full expression, so the cast result is compared
  // before the object is destroyed.
  EXPECT_EQ(dynamic_cast<Fake*>(make_codec("embed").get()), nullptr);
}

TEST(StandinCodecs, RebuildAnyBytesThroughAStreamSet) {
  testutil::ScratchDir dir;
  // The explicit length of 8 keeps the final zero byte, where construction from a plain literal
  // would stop.
  const std::string inputs[] = {"", "{\"a\": [1, 2, 3]}\n", std::string("\x93NUMPY\x01\x00", 8) + testutil::noise(5000)};
  for (const char* domain : {"jsondoc", "embed"}) {
    for (const auto& in : inputs) {
      std::string path = dir.put("in", in);
      EncodeResult r = make_codec(domain)->encode(path);
      EXPECT_EQ(r.original, in);
      EXPECT_EQ(r.streams.size(), 1u);
      // A new codec object decodes, so everything needed must travel in the packed streams and not
      // in the encoder's state.
      EXPECT_EQ(make_codec(domain)->decode(unpack(pack(r.streams).body)), in) << domain;
      EXPECT_FALSE(make_codec(domain)->has_encode_lines());
      EXPECT_FALSE(make_codec(domain)->has_encode_streaming());
    }
    // A set without the expected stream is an error, not an empty result.
    EXPECT_THROW(make_codec(domain)->decode(StreamMap{{"other", "x"}}), QV7Error);
  }
}

TEST(StandinCodecs, MaxLinesKeepsTheFirstLines) {
  struct Case {
    std::string in;
    std::optional<int64_t> n;
    std::string out;
  };
  // No count keeps everything, and an unterminated last line counts as a line. A negative count
  // drops lines from the end, like a Python slice: -1 on the three lines a, b, c leaves a and b,
  // and -5 on two lines leaves nothing.
  const Case cases[] = {
      {"a\nb\nc\n", std::nullopt, "a\nb\nc\n"}, {"a\nb\nc\n", 2, "a\nb\n"}, {"a\nb\nc", 5, "a\nb\nc"},
      {"a\nb\nc", 3, "a\nb\nc"},               {"a\nb\nc", -1, "a\nb\n"}, {"a\nb\n", -5, ""},
      {"a\nb\n", 0, ""},                       {"", 3, ""},               {"\n\n", 1, "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(standin::first_lines(c.in, c.n), c.out) << repr_bytes(c.in);
}

}  // namespace
}  // namespace qv7
