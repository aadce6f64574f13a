/* Runs SQL statements through a DuckDB shared library opened at run time,
 * for bench/bench_qtabular.sh (the machine has no DuckDB program).
 *   duckdb_driver LIBDUCKDB.so SQL...
 * Per statement prints "<seconds> <first cell of the result or ->".
 * Only the handful of C API entry points used here are declared; the result
 * is an opaque buffer larger than the library's result record. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

typedef void* handle_t;
typedef int (*open_fn)(const char*, handle_t*);
typedef int (*connect_fn)(handle_t, handle_t*);
typedef int (*query_fn)(handle_t, const char*, void*);
typedef void (*destroy_fn)(void*);
typedef const char* (*error_fn)(void*);
typedef char* (*varchar_fn)(void*, uint64_t, uint64_t);
typedef void (*free_fn)(void*);

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: duckdb_driver LIB SQL...\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW);
  if (!lib) {
    fprintf(stderr, "duckdb_driver: %s\n", dlerror());
    return 1;
  }
  open_fn db_open = (open_fn)dlsym(lib, "duckdb_open");
  connect_fn db_connect = (connect_fn)dlsym(lib, "duckdb_connect");
  query_fn db_query = (query_fn)dlsym(lib, "duckdb_query");
  destroy_fn db_destroy = (destroy_fn)dlsym(lib, "duckdb_destroy_result");
  error_fn db_error = (error_fn)dlsym(lib, "duckdb_result_error");
  varchar_fn db_varchar = (varchar_fn)dlsym(lib, "duckdb_value_varchar");
  free_fn db_free = (free_fn)dlsym(lib, "duckdb_free");
  if (!db_open || !db_connect || !db_query || !db_destroy || !db_error || !db_varchar || !db_free) {
    fprintf(stderr, "duckdb_driver: missing entry points\n");
    return 1;
  }
  handle_t db = 0, con = 0;
  if (db_open(NULL, &db) != 0 || db_connect(db, &con) != 0) {
    fprintf(stderr, "duckdb_driver: cannot open an in-memory database\n");
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    _Alignas(16) unsigned char result[1024] = {0};
    double t0 = now();
    int st = db_query(con, argv[i], result);
    double dt = now() - t0;
    if (st != 0) {
      fprintf(stderr, "duckdb_driver: %s\n", db_error(result));
      db_destroy(result);
      return 1;
    }
    char* v = db_varchar(result, 0, 0);
    printf("%.4f %s\n", dt, v ? v : "-");
    if (v) db_free(v);
    db_destroy(result);
  }
  return 0;
}
