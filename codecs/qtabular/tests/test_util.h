// Small helpers of the queryable codecs' tests: scratch files and test data.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qtab_test {

// Gives a test a throwaway directory, plus helpers that read whole files as raw bytes. The
// constructor creates the directory, put() writes a file into it and returns the path, and the
// destructor deletes the whole tree, so those paths are valid only while the object lives.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qtab_XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~Scratch() {
    // With an error_code, a failed removal cannot throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string put(const std::string& name, const std::string& bytes) const {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string data_path(const std::string& name) { return std::string(QV7_TEST_DATA_DIR) + "/" + name; }
inline std::string data_file(const std::string& name) { return slurp(data_path(name)); }

}  // namespace qtab_test
