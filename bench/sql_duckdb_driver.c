/* Runs SQL statements through DuckDB's C API for bench/bench_sql.sh.
 *   sql_duckdb_driver SQL...
 * Per statement prints "<seconds> <result rows> <bytes read>", the bytes
 * being what the process read from files during the statement (rchar of
 * /proc/self/io). The whole result is materialised, as a client gets it. */
#include <duckdb.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static unsigned long long rchar(void) {
  FILE* f = fopen("/proc/self/io", "r");
  char line[128];
  unsigned long long v = 0;
  if (!f) return 0;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "rchar:", 6) == 0) sscanf(line + 6, "%llu", &v);
  fclose(f);
  return v;
}

int main(int argc, char** argv) {
  duckdb_database db;
  duckdb_connection con;
  if (argc < 2) {
    fprintf(stderr, "usage: sql_duckdb_driver SQL...\n");
    return 2;
  }
  if (duckdb_open(NULL, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess) {
    fprintf(stderr, "sql_duckdb_driver: cannot open an in-memory database\n");
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    duckdb_result res;
    unsigned long long r0 = rchar();
    double t0 = now();
    if (duckdb_query(con, argv[i], &res) != DuckDBSuccess) {
      fprintf(stderr, "sql_duckdb_driver: %s\n", duckdb_result_error(&res));
      duckdb_destroy_result(&res);
      return 1;
    }
    double dt = now() - t0;
    printf("%.4f %llu %llu\n", dt, (unsigned long long)duckdb_row_count(&res), rchar() - r0);
    duckdb_destroy_result(&res);
  }
  duckdb_disconnect(&con);
  duckdb_close(&db);
  return 0;
}
