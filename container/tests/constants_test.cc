/*
 * Pins the container constants and the codec table, then checks how a codec id is read from a
 * file's first bytes. The probe tests write small files through a fixture and expect an absent id,
 * not an exception, for input that can't be identified. Containers carry these values, so a
 * failure here means a change of format.
 */
#include "qv7/container/constants.h"

#include <gtest/gtest.h>

#include <set>

#include "qv7/common/files.h"
#include "qv7/common/pyfmt.h"

namespace qv7 {
namespace {

TEST(Constants, TablesAndSizes) {
  EXPECT_EQ(MAGIC, std::string_view("QV7\x02", 4));
  EXPECT_EQ(MAGIC_STREAM, std::string_view("QV7\x03", 4));
  EXPECT_EQ(INTEG_MAGIC, std::string_view("\xA1\x53\x36\x01", 4));
  EXPECT_EQ(INTEG_LEN, 36u);
  EXPECT_EQ(MAX_BACKEND_OUT, 17179869184ull);
  EXPECT_EQ(AUTO_SLICE, 4194304u);
  EXPECT_EQ(QV7_VERSION, "0.2.3");

  const char* order[] = {"ssh", "json", "osm", "log", "columnar", "vcf",
                         "jsondoc", "qcolumnar", "qjson", "dicom", "embed", "qjson2"};
  std::set<int> ids;
  for (size_t i = 0; i < CODEC_ID.size(); ++i) {
    EXPECT_EQ(CODEC_ID[i].domain, order[i]);
    // An id equals its table position, so a new domain has to go at the end; inserting one earlier
    // would renumber those after it.
    EXPECT_EQ(CODEC_ID[i].id, i);
    EXPECT_EQ(domain_of(CODEC_ID[i].id), CODEC_ID[i].domain);
    ids.insert(CODEC_ID[i].id);
  }
  EXPECT_EQ(ids.size(), 12u);
  EXPECT_FALSE(domain_of(BUNDLE_ID));
  EXPECT_FALSE(domain_of(RAW_ID));
  // Lookup is exact: neither case nor surrounding space is normalised.
  EXPECT_FALSE(codec_id_of("SSH"));
  EXPECT_FALSE(codec_id_of(" ssh"));
  for (auto d : STREAMABLE) EXPECT_TRUE(codec_id_of(d)) << d;
  EXPECT_TRUE(is_streamable("vcf"));
  EXPECT_FALSE(is_streamable("qcolumnar"));
}

class CodecIdProbe : public ::testing::Test {
 protected:
  std::string file(std::string_view bytes) {
    files_.emplace_back(std::make_unique<TempFile>(".probe"));
    files_.back()->write(bytes);
    files_.back()->close();
    return files_.back()->path();
  }
  // Keeps each TempFile alive until the test ends, so the paths returned by file stay usable.
  std::vector<std::unique_ptr<TempFile>> files_;
};

TEST_F(CodecIdProbe, ReadsByteFourOfEitherMagic) {
  struct Case {
    std::string bytes;
    std::optional<int> id;
    bool queryable;
  };
  // The id is reported as stored, even when no domain has it, as with 12 and 255. Four bytes of
  // valid magic alone give no id, and only 7 and 8 of the ids tried are queryable.
  const Case cases[] = {
      {std::string("QV7\x02\x07", 5), 7, true},
      {std::string("QV7\x02\x0b", 5), 11, false},
      {std::string("QV7\x03\x04", 5), 4, false},
      {std::string("QV7\x03\x08", 5), 8, true},
      {std::string("QV7\x02\xff\x00garbage", 12), 255, false},
      {std::string("QV7\x02\x0c", 5), 12, false},
      {std::string("QV7\x02", 4), std::nullopt, false},
      {std::string(), std::nullopt, false},
      {std::string("QV7\x04\x01", 5), std::nullopt, false},
      {std::string("PK\x03\x04\x00", 5), std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::string p = file(c.bytes);
    EXPECT_EQ(qv7_codec_id(p), c.id) << repr_bytes(c.bytes);
    EXPECT_EQ(is_queryable_qv7(p), c.queryable) << repr_bytes(c.bytes);
  }
}

TEST_F(CodecIdProbe, UnreadablePathsAreAbsent) {
  EXPECT_FALSE(qv7_codec_id("/nonexistent/dir/file.qv7"));
  EXPECT_FALSE(qv7_codec_id(system_temp_dir()));  // a directory
  EXPECT_FALSE(is_queryable_qv7(system_temp_dir()));
}

}  // namespace
}  // namespace qv7
