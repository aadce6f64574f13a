// The DICOM codec inside the pipeline: the image-coded "pix" stream is
// written unchanged, the other streams through the backend.
#include <gtest/gtest.h>

#include "qv7/common/files.h"
#include "qv7/container/constants.h"
#include "qv7/container/pipeline.h"
#include "qv7/dicom/image.h"
#include "qv7/dicom/lossless_dicom.h"
#include "qv7/ssh/varint.h"
#include "test_util.h"

namespace qv7::dicom {
namespace {

using namespace testing;

struct Packed {
  std::string name;
  uint8_t backend;
  std::string payload;
};

// Walks the container by hand: the magic, one codec byte, a varint stream count, then per stream a
// varint name length, the name, a backend byte, a varint payload length and the payload. Payloads
// are returned as stored, with no backend undone.
std::vector<Packed> streams_of(const std::string& container) {
  std::vector<Packed> out;
  size_t pos = MAGIC.size() + 1;
  auto n = ssh::decode_varint64(container, pos);
  // Each varint result carries the position after it, from which the next field is read.
  pos = n.next;
  for (uint64_t i = 0; i < n.value; ++i) {
    Packed p;
    auto len = ssh::decode_varint64(container, pos);
    p.name = container.substr(len.next, len.value);
    pos = len.next + len.value;
    p.backend = static_cast<uint8_t>(container.at(pos++));
    auto plen = ssh::decode_varint64(container, pos);
    p.payload = container.substr(plen.next, plen.value);
    pos = plen.next + plen.value;
    out.push_back(std::move(p));
  }
  return out;
}

TEST(Pipeline, ImageCodedPixelsAreStoredUnchanged) {
  if (!have_j2k() && !have_jls()) GTEST_SKIP() << "no image codec in this build";
  // The variable is unset again before encode_bytes runs, so the object must take the setting when
  // it is constructed.
  setenv("QV7_DICOM_IMAGE_CODECS", "1", 1);
  LosslessDICOM reference;
  unsetenv("QV7_DICOM_IMAGE_CODECS");
  const std::string raw = data("CT_small.dcm");
  const LinesResult r = reference.encode_bytes(raw);
  ASSERT_EQ(r.stats["decode_class"], DC_IMAGE);

  TempFile out(".qv7");
  out.close();
  // compress is given only the codec's name, so the setting has to reach it through the
  // environment for the length of the call.
  setenv("QV7_DICOM_IMAGE_CODECS", "1", 1);
  ::testing::internal::CaptureStdout();
  compress("dicom", data_path("CT_small.dcm"), out.path());
  ::testing::internal::GetCapturedStdout();
  unsetenv("QV7_DICOM_IMAGE_CODECS");
  const std::string container = read_file(out.path());
  ASSERT_EQ(static_cast<uint8_t>(container.at(MAGIC.size())), 9) << "the dicom container, not the whole-file fallback";
  const std::vector<Packed> packed = streams_of(container);
  ASSERT_EQ(packed.size(), 4u);
  for (const Packed& p : packed) {
    SCOPED_TRACE(p.name);
    if (p.name == "pix") {
      EXPECT_EQ(p.backend, B_STORED);
      // Equality with the reference stream needs both encodes to give the same bytes for the same
      // file and setting.
      EXPECT_EQ(p.payload, r.streams.at("pix"));
    } else {
      EXPECT_NE(p.backend, B_STORED);
    }
  }
}

}  // namespace
}  // namespace qv7::dicom
