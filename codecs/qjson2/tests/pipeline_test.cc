/*
 * Runs a full compress and decompress round trip over two generated templates plus one odd line,
 * once per block backend, and takes the container apart in between. A small reader cuts the
 * container into its streams, so the test can see which were kept as stored and how their blocks
 * are tagged. A last step builds the codec through the registry and checks the options that
 * reached it.
 */
#include <gtest/gtest.h>

#include "qv7/container/constants.h"
#include "qv7/container/pipeline.h"
#include "qv7/container/registry.h"
#include "qv7/ssh/varint.h"
#include "test_util.h"

using namespace qjson2_test;

namespace {

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

struct StoredStream {
  std::string name;
  // The container's method for the whole stream, separate from the tag byte that opens a block
  // inside the payload.
  int backend;
  std::string payload;
};

// The stream set of a structured container: after MAGIC and the codec
// byte, up to the integrity trailer.
std::vector<StoredStream> streams_of(const std::string& container) {
  std::vector<StoredStream> out;
  // The container must hold at least 5 + INTEG_LEN bytes, or the unsigned length would wrap.
  const std::string_view body(container.data() + 5, container.size() - 5 - qv7::INTEG_LEN);
  auto n = qv7::ssh::decode_varint64(body, 0);
  size_t p = n.next;
  for (uint64_t i = 0; i < n.value; ++i) {
    // An entry is name length, name, one backend byte, payload length, payload; p has to pass
    // every part in this order to land on the next entry.
    auto len = qv7::ssh::decode_varint64(body, p);
    StoredStream s;
    s.name = std::string(body.substr(len.next, len.value));
    p = len.next + len.value;
    s.backend = static_cast<unsigned char>(body[p++]);
    auto plen = qv7::ssh::decode_varint64(body, p);
    s.payload = std::string(body.substr(plen.next, plen.value));
    p = plen.next + plen.value;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

TEST(Pipeline, CompressesThroughTheRegistryWithStoredBlocks) {
  std::vector<std::string> l = template_rows(0, 30);
  for (const std::string& row : template_rows(1, 20)) l.push_back(row);
  // 30 + 20 template rows and this line make the 51 rows of the expected report; 50 / 51 is
  // printed as 0.98.
  l.push_back("{\"odd\": true}");
  const std::string text = join(l);
  Scratch dir;
  const std::string in = dir.put("in.ndjson", text);
  for (const char* backend : {"auto", "zstd"}) {
    SCOPED_TRACE(backend);
    qv7::CompressOptions o;
    o.keep_queryable = true;
    o.block_backend = backend;
    o.row_group = 8;
    const std::string out = dir.dir() + "/out.qv7";
    testing::internal::CaptureStdout();
    qv7::compress("qjson2", in, out, o);
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_NE(report.find("  stats    : {'rows': 51, 'templates': 2, 'verbatim': 1, 'structured': 50, "
                          "'coverage': 0.98}\n"),
              std::string::npos)
        << report;
    const std::string c = slurp(out);
    ASSERT_EQ(c.substr(0, 4), qv7::MAGIC);
    EXPECT_EQ(static_cast<unsigned char>(c[4]), 11);
    size_t stored = 0;
    for (const StoredStream& s : streams_of(c)) {
      const bool blocks = s.name == "t0:blocks" || s.name == "t1:blocks";
      // Checked in both directions: the two block streams must be stored, and no other stream may
      // be.
      EXPECT_EQ(s.backend == qv7::B_STORED, blocks) << s.name;
      if (blocks) {
        ++stored;
        ASSERT_FALSE(s.payload.empty());
        const uint8_t tag = static_cast<uint8_t>(s.payload[0]);
        if (std::string(backend) == "zstd") {
          EXPECT_EQ(tag, qv7::qtabular::B_BLK_ZSTD);
        } else {
          EXPECT_TRUE(tag == qv7::qtabular::B_BLK_XZ || tag == qv7::qtabular::B_BLK_ZSTD);
        }
      }
    }
    EXPECT_EQ(stored, 2u);
    testing::internal::CaptureStdout();
    qv7::decompress(out, dir.dir() + "/back");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(slurp(dir.dir() + "/back"), text);
  }
  // The registry hands over the row group and the block backend.
  qv7::CodecOptions co;
  co.row_group = 5;
  co.block_backend = "zstd";
  auto codec = qv7::make_codec("qjson2", co);
  auto* m = dynamic_cast<qv7::qjson2::MultiTemplateJSON*>(codec.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->row_group, 5);
  EXPECT_EQ(m->block_backend, "zstd");
}
