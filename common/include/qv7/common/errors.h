// Error kinds shared by every qv7 library.
//
// The hierarchy mirrors the error kinds the system reports by name: each
// class knows the kind name that messages and command lines print
// ("QV7Error", "ValueError", "KeyError", ...). Catching `Error` catches every
// ordinary failure; `ExitRequest` is deliberately outside the hierarchy so
// that a handler of ordinary errors never swallows a request to end the
// process with a status.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace qv7 {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg) : std::runtime_error(msg) {}
  virtual const char* kind() const noexcept { return "Exception"; }
};

#define QV7_DEFINE_ERROR(Name, Base, Kind)                              \
  class Name : public Base {                                            \
   public:                                                              \
    explicit Name(const std::string& msg = std::string()) : Base(msg) {} \
    const char* kind() const noexcept override { return Kind; }         \
  };

// The invalid-value error and its specialisations.
QV7_DEFINE_ERROR(ValueError, Error, "ValueError")
// Malformed/untrusted QV-7 input -- rejected cleanly (never a raw traceback).
QV7_DEFINE_ERROR(QV7Error, ValueError, "QV7Error")
QV7_DEFINE_ERROR(UnicodeError, ValueError, "UnicodeDecodeError")
QV7_DEFINE_ERROR(UnicodeEncodeError, ValueError, "UnicodeEncodeError")

QV7_DEFINE_ERROR(IndexError, Error, "IndexError")
QV7_DEFINE_ERROR(TypeError, Error, "TypeError")
QV7_DEFINE_ERROR(OverflowError, Error, "OverflowError")
QV7_DEFINE_ERROR(ZeroDivisionError, Error, "ZeroDivisionError")
QV7_DEFINE_ERROR(NotImplementedError, Error, "NotImplementedError")
QV7_DEFINE_ERROR(IOError, Error, "OSError")
QV7_DEFINE_ERROR(EOFError, Error, "EOFError")
QV7_DEFINE_ERROR(AssertionError, Error, "AssertionError")
QV7_DEFINE_ERROR(CsvError, Error, "Error")
QV7_DEFINE_ERROR(LZMAError, Error, "LZMAError")
// Raised when a file is not a queryable container; not an invalid-value error.
QV7_DEFINE_ERROR(NotQueryable, Error, "NotQueryable")
QV7_DEFINE_ERROR(SqlError, Error, "SqlError")
QV7_DEFINE_ERROR(RangeNotSatisfiable, Error, "RangeNotSatisfiable")

#undef QV7_DEFINE_ERROR

// The key-not-found error. Its text form is the quoted key, as the system
// prints a missing key ("'meta'").
class KeyError : public Error {
 public:
  explicit KeyError(const std::string& key);
  const char* kind() const noexcept override { return "KeyError"; }
  const std::string& key() const noexcept { return key_; }

 private:
  std::string key_;
};

// Asks the outermost program layer to end the process with `status`.
// Thrown by library code instead of calling exit(); clean-up runs on unwind.
struct ExitRequest {
  int status;
};

// Kind name of any exception: the qv7 kind, "MemoryError" for bad_alloc,
// else "Exception".
const char* error_kind(const std::exception& e) noexcept;

}  // namespace qv7
