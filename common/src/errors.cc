/*
 * Builds the quoted message of a KeyError and maps exceptions to the kind names shown in error
 * reports, with "Exception" for those no test matches.
 */
#include "qv7/common/errors.h"

#include <new>

#include "qv7/common/pyfmt.h"

namespace qv7 {

KeyError::KeyError(const std::string& key) : Error(repr_str(key)), key_(key) {}

const char* error_kind(const std::exception& e) noexcept {
  if (auto* q = dynamic_cast<const Error*>(&e)) return q->kind();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  return "Exception";
}

}  // namespace qv7
