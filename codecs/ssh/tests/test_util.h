// Helpers shared by the codec_ssh tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qv7/common/errors.h"
#include "qv7/common/files.h"

namespace qv7::ssh::testing {

inline std::string data_path(const std::string& name) { return std::string(QV7_TEST_DATA_DIR) + "/" + name; }

// A temporary file holding `content`, removed with the object.
class ContentFile {
 public:
  explicit ContentFile(const std::string& content, const std::string& suffix = ".txt") : file_(suffix) {
    file_.write(content);
    file_.close();
  }
  const std::string& path() const { return file_.path(); }

 private:
  TempFile file_;
};

// "<kind>: <message>" of the qv7 error `f` throws, or "no error".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "no error";
}

}  // namespace qv7::ssh::testing
