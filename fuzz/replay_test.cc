// Replays the committed corpus: every file of corpus/<target>/ through the
// target of that name, compiled without libFuzzer. An input that makes a
// target throw anything but the documented error kinds fails its test; a
// crash or sanitizer report fails the whole binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace fs = std::filesystem;

namespace {

const fs::path kCorpus{QV7_FUZZ_CORPUS_DIR};

std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ';'))
    if (!item.empty()) out.push_back(item);
  return out;
}

std::vector<fs::path> corpus_files(const std::string& target) {
  std::vector<fs::path> files;
  const fs::path dir = kCorpus / target;
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> target_names() {
  std::vector<std::string> names;
  for (const auto& t : qv7::fuzz::registered_targets()) names.push_back(t.name);
  return names;
}

class Replay : public ::testing::TestWithParam<std::string> {};

TEST_P(Replay, CorpusFilesAreHandled) {
  const std::string name = GetParam();
  const auto& targets = qv7::fuzz::registered_targets();
  auto it = std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.name == name; });
  ASSERT_NE(it, targets.end());
  const auto files = corpus_files(name);
  ASSERT_FALSE(files.empty()) << "no corpus for target " << name << " in " << (kCorpus / name);
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    const std::string bytes = read_bytes(f);
    try {
      it->fn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "escaped " << qv7::error_kind(e) << ": " << e.what();
    } catch (...) {
      ADD_FAILURE() << "escaped a non-standard exception";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(target_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A corpus directory must belong to a target this tree knows, built or not
// (a misspelt directory would otherwise never run).
TEST(ReplayCorpus, EveryDirectoryNamesAKnownTarget) {
  const auto known_list = split_list(QV7_FUZZ_KNOWN_TARGETS);
  const std::set<std::string> known(known_list.begin(), known_list.end());
  for (const auto& e : fs::directory_iterator(kCorpus)) {
    if (!e.is_directory()) continue;
    EXPECT_TRUE(known.count(e.path().filename().string())) << "corpus directory without a target: " << e.path();
  }
}

}  // namespace
