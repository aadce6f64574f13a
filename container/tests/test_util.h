// Helpers shared by the container tests: a scratch directory removed at the
// end of each test, deterministic sample bytes and a runner for the real
// xz/zstd programs.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qv7/common/files.h"

namespace qv7::testutil {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = system_temp_dir() + "/qv7-cont-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string put(const std::string& name, std::string_view bytes) const {
    std::string p = file(name);
    write_file_atomic(p, bytes);
    return p;
  }
  // Names of the entries in the directory, for "nothing left behind" checks.
  size_t entry_count() const {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path_)) ++n;
    return n;
  }

 private:
  std::string path_;
};

// Deterministic bytes: `n` bytes of noise from a fixed seed.
inline std::string noise(size_t n, uint64_t seed = 0x9E3779B97F4A7C15ull) {
  std::string s(n, '\0');
  uint64_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Compressible text of about `n` bytes.
inline std::string text_sample(size_t n) {
  std::string s;
  uint64_t i = 0;
  while (s.size() < n) {
    s += "line " + std::to_string(i) + " status=" + std::to_string(i % 7) + " user=u" +
         std::to_string(i % 13) + "\n";
    ++i;
  }
  s.resize(n);
  return s;
}

// Runs a shell command; returns its exit status (-1 if it did not exit).
inline int run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc == -1 || !WIFEXITED(rc)) return -1;
  return WEXITSTATUS(rc);
}

inline bool have_program(const std::string& name) {
  return run("command -v " + name + " >/dev/null 2>&1") == 0;
}

}  // namespace qv7::testutil
