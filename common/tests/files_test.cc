/*
 * Checks the file helpers against a real file system: atomic output replaces its target only on
 * commit, temporary files disappear with their owner or on demand, and a failed read reports
 * Python's message.
 */
#include "qv7/common/files.h"

#include <gtest/gtest.h>

#include "qv7/common/errors.h"

namespace qv7 {
namespace {

TEST(Files, AtomicOutputLeavesNothingWhenDiscarded) {
  TempFile dir_probe;
  // Deriving the name from a live temporary file keeps the target from clashing with other files.
  std::string target = dir_probe.path() + ".out";
  {
    AtomicOutput out(target);
    out.write("partial");
  }
  EXPECT_FALSE(path_exists(target));
  write_file_atomic(target, "old");
  {
    AtomicOutput out(target);
    out.write("new");
  }
  EXPECT_EQ(read_file(target), "old");  // a failed write never destroys the old file
  {
    AtomicOutput out(target);
    out.write("new");
    out.commit();
  }
  EXPECT_EQ(read_file(target), "new");
  remove_quiet(target);
}

TEST(Files, TempFileIsRemoved) {
  std::string p;
  {
    TempFile t(".x");
    p = t.path();
    t.write("abc");
    EXPECT_EQ(read_file(p), "abc");
  }
  EXPECT_FALSE(path_exists(p));
}

TEST(Files, MissingFileMessage) {
  try {
    read_file("/nonexistent/qv7");
    // Reached only when read_file does not throw.
    FAIL();
  } catch (const IOError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '/nonexistent/qv7'");
  }
}

TEST(Files, RegisteredTemporaryFilesAreRemovedOnDemand) {
  // What the fatal-signal handler does: every live temporary file goes, a
  // file whose registration ended stays.
  std::string kept_path, gone_path, out_tmp;
  {
    TempFile kept(".kept");
    // Releasing ends the registration, so the file outlives both this scope and the cleanup below.
    kept_path = kept.release();
  }
  TempFile gone(".gone");
  gone_path = gone.path();
  AtomicOutput out(gone_path + ".out");
  out_tmp = out.temp_path();
  // Without this check, the later absence of the file would prove nothing.
  ASSERT_TRUE(path_exists(out_tmp));
  remove_registered_temps();
  EXPECT_FALSE(path_exists(gone_path));
  EXPECT_FALSE(path_exists(out_tmp));
  EXPECT_TRUE(path_exists(kept_path));
  remove_quiet(kept_path);
}

}  // namespace
}  // namespace qv7
