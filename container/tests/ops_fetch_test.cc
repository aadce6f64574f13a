// URL ingest: codec inference and input labels.
#include <gtest/gtest.h>

#include "qv7/container/ops_fetch.h"

namespace qv7 {
namespace {

TEST(FetchInferenceTest, PathThenContentType) {
  struct Case {
    const char* url;
    const char* content_type;
    std::optional<std::string> want;
  };
  // One .gz at the end is looked through, so data.csv.gz gives columnar. After a.csv.gz.gz loses
  // one, .gz is still the ending, and the content type has to decide: text/plain gives no codec,
  // application/x-ndjson gives json.
  const Case cases[] = {
      {"http://h/data/Access.LOG", "", "log"},
      {"http://h/x/data.csv.gz?dl=1", "", "columnar"},
      {"http://h/a.tsv", "", "columnar"},
      {"http://h/a.vcf#frag", "", "vcf"},
      {"http://h/a.ndjson", "", "json"},
      {"http://h/a.jsonl.gz", "", "json"},
      {"http://h/a.csv.gz.gz", "text/plain", std::nullopt},
      {"http://h/a.csv.gz.gz", "application/x-ndjson", "json"},
      {"http://h/export", "text/csv; charset=utf-8", "columnar"},
      {"http://h/export", "TEXT/CSV", "columnar"},
      {"http://h/export", "text/plain", std::nullopt},
      {"http://h/", "", std::nullopt},
      {"http://h?q=a.log", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_infer_fetch_domain(c.url, c.content_type), c.want) << c.url;
}

TEST(FetchInferenceTest, Labels) {
  EXPECT_EQ(fetch_input_label("http://h/data/Access.LOG?x=1"), "Access.LOG");
  // A path that ends in a slash has no last segment to serve as label, so the whole URL is used.
  EXPECT_EQ(fetch_input_label("http://h/data/"), "http://h/data/");
  // The whole URL is the label here too, so its user and password must be masked.
  EXPECT_EQ(fetch_input_label("http://u:p@h"), "http://***@h");
}

}  // namespace
}  // namespace qv7
