// The Arrow C Data Interface: the ABI structs, and the typed columns of a
// materialised table exported through them (int64 "l", float64 "g",
// utf8 "u", each with a validity bitmap when it holds nulls).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE
#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4
extern "C" {
struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};
struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};
}
#endif
#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE
extern "C" {
struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};
}
#endif

namespace qv7::duck {

struct ArrowColumn {
  enum Type { kInt64, kFloat64, kUtf8 } type = kUtf8;
  std::string name;
  int64_t length = 0;
  int64_t null_count = 0;
  std::vector<uint8_t> validity;  // empty when null_count is 0
  std::vector<int64_t> i64;
  std::vector<double> f64;
  std::vector<int32_t> offsets{0};
  std::string data;
  // The Arrow format string: "l", "g" or "u".
  const char* format() const;
  bool is_null(int64_t i) const { return !validity.empty() && !(validity[size_t(i / 8)] >> (i % 8) & 1); }
};

struct ArrowTable {
  std::vector<ArrowColumn> columns;
  int64_t num_rows() const { return columns.empty() ? 0 : columns[0].length; }
  const ArrowColumn* column(const std::string& name) const;
};

// Exports the table as a struct schema / struct array whose children are
// the columns. The exported structures keep the table alive until their
// release callbacks run.
void export_schema(const std::shared_ptr<const ArrowTable>& t, ArrowSchema* out);
void export_array(const std::shared_ptr<const ArrowTable>& t, ArrowArray* out);
// A stream of one batch (the whole table), then the end.
void export_stream(const std::shared_ptr<const ArrowTable>& t, ArrowArrayStream* out);

}  // namespace qv7::duck
