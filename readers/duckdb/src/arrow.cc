/*
 * Exposes a table through the Arrow C structs without copying column data: the buffers and names
 * point straight into the table. A heap-allocated hold behind private_data shares ownership of the
 * table and stores the child structs and pointer lists, and the parent's release callback deletes
 * it. The stream form wraps the same two exports, giving the whole table on the first get_next and
 * the end mark afterwards.
 */
#include "qv7/duckdb/arrow.h"

#include <cstring>

namespace qv7::duck {

const char* ArrowColumn::format() const { return type == kInt64 ? "l" : type == kFloat64 ? "g" : "u"; }

// Returns a pointer into `columns`, valid only while the table lives and that vector is unchanged,
// or null when no column has the name.
const ArrowColumn* ArrowTable::column(const std::string& name) const {
  for (const auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

namespace {

using TablePtr = std::shared_ptr<const ArrowTable>;

// What an exported schema or array owns.
struct SchemaHold {
  // Keeps the column names alive, since the child schemas point at their characters.
  TablePtr table;
  std::vector<ArrowSchema> child_store;
  std::vector<ArrowSchema*> children;
};
struct ArrayHold {
  TablePtr table;
  std::vector<ArrowArray> child_store;
  std::vector<ArrowArray*> children;
  // One inner list per column: validity and values for numbers, or validity, offsets and bytes for
  // text.
  std::vector<std::vector<const void*>> child_buffers;
  // A struct array has just a validity buffer; null means that no row is null as a whole.
  std::vector<const void*> buffers{nullptr};
};

// The child's memory belongs to the parent's hold, so releasing a child only marks it as released.
void release_child_schema(ArrowSchema* s) { s->release = nullptr; }
void release_schema(ArrowSchema* s) {
  // A null callback marks a released struct, so a second call does not delete the hold twice.
  if (!s->release) return;
  delete static_cast<SchemaHold*>(s->private_data);
  s->release = nullptr;
}
void release_child_array(ArrowArray* a) { a->release = nullptr; }
void release_array(ArrowArray* a) {
  if (!a->release) return;
  delete static_cast<ArrayHold*>(a->private_data);
  a->release = nullptr;
}

struct StreamHold {
  TablePtr table;
  bool done = false;
  std::vector<std::unique_ptr<SchemaHold>> schemas;
};
void release_stream_schema(ArrowSchema* s) { s->release = nullptr; }
// The schemas a stream hands out live as long as the stream: a consumer
// that never releases a schema it was given cannot leak it.
int stream_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* h = static_cast<StreamHold*>(s->private_data);
  export_schema(h->table, out);
  // Ownership of the hold moves to the stream, so the callback must be swapped on the next line;
  // leaving release_schema in place would delete the hold a second time.
  h->schemas.emplace_back(static_cast<SchemaHold*>(out->private_data));
  out->release = release_stream_schema;
  return 0;
}
int stream_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* h = static_cast<StreamHold*>(s->private_data);
  if (h->done) {
    std::memset(out, 0, sizeof *out);  // release == nullptr: the end
    return 0;
  }
  h->done = true;
  // Unlike the schemas, the array has its own hold and stays valid after the stream is released.
  export_array(h->table, out);
  return 0;
}
const char* stream_error(ArrowArrayStream*) { return nullptr; }
void release_stream(ArrowArrayStream* s) {
  if (!s->release) return;
  delete static_cast<StreamHold*>(s->private_data);
  s->release = nullptr;
}

}  // namespace

void export_schema(const TablePtr& t, ArrowSchema* out) {
  auto* h = new SchemaHold{t, {}, {}};
  // Sized once before addresses are taken, because growing the vector later would leave `children`
  // dangling.
  h->child_store.resize(t->columns.size());
  for (size_t i = 0; i < t->columns.size(); ++i) {
    ArrowSchema& c = h->child_store[i];
    c = ArrowSchema{};
    c.format = t->columns[i].format();
    c.name = t->columns[i].name.c_str();
    // Set for each column whether or not it holds nulls, so the schema does not depend on the
    // data.
    c.flags = ARROW_FLAG_NULLABLE;
    c.release = release_child_schema;
    h->children.push_back(&c);
  }
  *out = ArrowSchema{};
  out->format = "+s";
  out->name = "";
  out->n_children = int64_t(h->children.size());
  out->children = h->children.empty() ? nullptr : h->children.data();
  out->release = release_schema;
  out->private_data = h;
}

void export_array(const TablePtr& t, ArrowArray* out) {
  auto* h = new ArrayHold{t, {}, {}, {}, {nullptr}};
  h->child_store.resize(t->columns.size());
  h->child_buffers.resize(t->columns.size());
  for (size_t i = 0; i < t->columns.size(); ++i) {
    const ArrowColumn& col = t->columns[i];
    auto& bufs = h->child_buffers[i];
    // A null pointer tells the consumer that all values are valid.
    bufs.push_back(col.null_count ? col.validity.data() : nullptr);
    if (col.type == ArrowColumn::kInt64) {
      bufs.push_back(col.i64.data());
    } else if (col.type == ArrowColumn::kFloat64) {
      bufs.push_back(col.f64.data());
    } else {
      bufs.push_back(col.offsets.data());
      bufs.push_back(col.data.data());
    }
    ArrowArray& a = h->child_store[i];
    a = ArrowArray{};
    a.length = col.length;
    a.null_count = col.null_count;
    a.n_buffers = int64_t(bufs.size());
    // Taken after the last push_back, which could have moved the list.
    a.buffers = bufs.data();
    a.release = release_child_array;
    h->children.push_back(&a);
  }
  *out = ArrowArray{};
  // The first column's length stands for the table, so the columns must all be equally long.
  out->length = t->num_rows();
  out->n_buffers = 1;
  out->buffers = h->buffers.data();
  out->n_children = int64_t(h->children.size());
  out->children = h->children.empty() ? nullptr : h->children.data();
  out->release = release_array;
  out->private_data = h;
}

void export_stream(const TablePtr& t, ArrowArrayStream* out) {
  out->get_schema = stream_schema;
  out->get_next = stream_next;
  out->get_last_error = stream_error;
  out->release = release_stream;
  out->private_data = new StreamHold{t, false, {}};
}

}  // namespace qv7::duck
