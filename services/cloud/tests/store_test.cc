#include "qv7/cloud/store.h"

#include <gtest/gtest.h>

namespace qv7::cloud {
namespace {

TEST(CloudStoreTest, CountersStartAtZeroInOrder) {
  CloudStore store(::testing::TempDir() + "cloud_skeleton");
  std::vector<std::string> names;
  for (const auto& [k, v] : store.stats_snapshot()) {
    names.push_back(k);
    EXPECT_EQ(v, 0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"puts", "gets", "deletes", "sql", "orig_bytes_in", "stored_bytes",
                                             "bytes_served", "sql_bytes_read", "sql_block_bytes", "sql_rows"}));
}

}  // namespace
}  // namespace qv7::cloud
