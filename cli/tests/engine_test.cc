// Feature-engine subcommands: the not-installed path of this build, and the
// pass-through of words and status with a stand-in engine placed in an
// install tree of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "test_util.h"

namespace qv7::test {
namespace {

namespace fs = std::filesystem;

std::string engine_library(const std::string& word) {
  const std::pair<const char*, const char*> names[] = {
      {"pocket-ai", "qv7_pocket_ai"},
      {"optimize", "qv7_optimize"},
      {"video", "qv7_video"},
      {"audit", "qv7_audit"},
      {"media", "qv7_media"},
      {"condition-monitor", "qv7_condition_monitor"},
      {"risk-tape", "qv7_risktape"},
      {"evidence-capsule", "qv7_evidence_capsule"},
      {"vault", "qv7_vault"},
  };
  for (const auto& [w, lib] : names)
    if (word == w) return lib;
  return word;
}

TEST(EngineTest, MissingEnginesReportNotInstalled) {
  struct Case {
    const char* word;
    const char* prefix;
  };
  const Case cases[] = {
      {"pocket-ai", "error: the Pocket AI engine is not installed in this build ("},
      {"optimize", "error: the optimize engine is not installed in this build ("},
      {"video", "error: the video engine is not installed in this build ("},
      {"audit", "error: the compressibility-audit engine is not installed in this build ("},
      {"media", "error: the media-container engine is not installed in this build ("},
      {"condition-monitor", "error: the condition-monitoring engine is not installed in this build ("},
      {"risk-tape", "error: the risk-tape engine is not installed in this build ("},
      {"evidence-capsule", "error: the evidence-capsule engine is not installed in this build ("},
      {"vault", "error: the vault self-host module is not available ("},
  };
  for (const auto& c : cases) {
    // Engines this build makes are tested with the engine itself.
    if (exists(std::string(QV7_LIB_DIR) + "/lib" + engine_library(c.word) + ".so")) continue;
    RunResult r = run_qv7({c.word, "a.csv", "--json"});
    if (std::string(c.word) == "optimize" && exists(std::string(QV7_LIB_DIR) + "/libqv7_optimize.so")) {
      // Built here: the engine runs, and "a.csv" is not one of its commands.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find("qv7-optimize verify"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.word;
    EXPECT_EQ(r.out, "") << c.word;
    EXPECT_EQ(r.err.rfind(c.prefix, 0), 0u) << r.err;
    ASSERT_GE(r.err.size(), 2u);
    EXPECT_EQ(r.err.substr(r.err.size() - 2), ")\n") << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(EngineTest, LibrariesOutsideTheInstallAreNeverLoaded) {
  TempDir dir;
  fs::copy_file(std::string(QV7_LIB_DIR) + "/libqv7_test_engine.so", dir / "libqv7_audit.so");
  RunResult r = run_qv7({"audit", "x"}, {"LD_LIBRARY_PATH=" + dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("not installed in this build"), std::string::npos) << r.err;
}

TEST(EngineTest, OtherSubcommandsReportTheirMissingLibrary) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"arrow", "t.qv7"}}) {
    RunResult r = run_qv7(words);
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_EQ(r.err.rfind("error: the " + words[0] + " engine is not installed in this build (", 0), 0u) << r.err;
  }
}

// An install tree of its own: bin/qv7 copied, lib/ holding this build's
// libraries and the stand-in engine under the names given.
class InstallTree {
 public:
  explicit InstallTree(const std::vector<std::string>& engine_names) {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "lib");
    fs::copy_file(qv7(), dir_ / "bin/qv7");
    // The build's own libraries, but for those the stand-in replaces.
    for (const auto& e : fs::directory_iterator(QV7_LIB_DIR)) {
      const std::string name = e.path().filename().string();
      if (std::any_of(engine_names.begin(), engine_names.end(),
                      [&](const std::string& n) { return name == "lib" + n + ".so"; }))
        continue;
      fs::create_symlink(e.path(), fs::path(dir_ / "lib") / e.path().filename());
    }
    for (const auto& n : engine_names)
      fs::copy_file(std::string(QV7_LIB_DIR) + "/libqv7_test_engine.so", dir_ / ("lib/lib" + n + ".so"));
  }
  std::string bin() const { return dir_ / "bin/qv7"; }

 private:
  TempDir dir_;
};

TEST(EngineTest, WordsAndStatusPassThrough) {
  InstallTree tree({"qv7_audit", "qv7_media", "qv7_video"});
  RunResult r = run(tree.bin(), {"audit", "a.csv", "--json", "--status", "3", "-"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "engine: 5 words\n[a.csv]\n[--json]\n[--status]\n[3]\n[-]\n");
  EXPECT_EQ(r.err, "");

  // An empty list is passed as such; nothing returned is status 0.
  r = run(tree.bin(), {"media"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "engine: 0 words\n");

  // Help of the subcommand itself, not the engine.
  r = run(tree.bin(), {"media", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: qv7 media", 0), 0u) << r.out;

  // The stand-in offers "cli" only; video's entry is "main", so the library
  // counts as not installed, with the loader's text.
  r = run(tree.bin(), {"video", "compress", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: the video engine is not installed in this build (", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("qv7_engine_main"), std::string::npos) << r.err;
}

TEST(EngineTest, AnEngineThatFailsToStartIsNotMissing) {
  InstallTree tree({"qv7_audit"});
  RunResult r = run(tree.bin(), {"audit", "a.csv"}, {"STUB_ENGINE_INIT_FAIL=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("not installed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("stub engine refuses to start"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qv7::test
