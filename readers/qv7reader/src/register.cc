// Loading the library installs its readers in the container library, which
// reaches them only through these hooks (it cannot link the readers).
#include "qv7/container/fileops.h"
#include "qv7/reader/qv7reader.h"

namespace {

const bool kRegistered = [] {
  qv7::set_schema_reader(&qv7::reader::schema_of);
  return true;
}();

}  // namespace
