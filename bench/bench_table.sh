#!/usr/bin/env bash
# The appendable table (qv7_table): append latency, scan time against the
# segment count with and without segment skipping, and compaction
# throughput, beside DuckDB scanning the same rows from a directory of
# Parquet files (one file per segment).
#
# The rows: a synthetic log-like table (sorted ids, timestamps, statuses,
# decimals, regions, user names), cut into S batches two ways: in id order
# ("sorted": a range on the id lies in one or two segments, the others are
# skipped by their bounds) and round-robin ("interleaved": every segment
# spans the whole id range, nothing can be skipped). The query is a range
# on the id that selects about 1 % of the rows; scans are timed in-process
# (qv7_bench_table, best of REPEATS), appends through the qv7_table program
# (each append starts the qv7 program). Compaction merges every segment of
# the sorted table into one. The real covid_reference.csv of QV7_DATA_DIR
# is appended once for an append latency on real data.
#
# DuckDB: as in bench_qtabular.sh (DUCKDB_LIB, or the npm build cache);
# without it the DuckDB columns print "-".
#
# Usage: bench/bench_table.sh
# Environment: ROWS (default 300000), SEGS (default "4 16 64"), REPEATS
#              (default 3), BUILD (default <repo>/build-release).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
ROWS=${ROWS:-300000}
SEGS=${SEGS:-"4 16 64"}
REPEATS=${REPEATS:-3}
need_tools bench_table awk cc

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
build_targets bench_table "$WORK/build.log" qv7_cli qv7_table_program qv7_bench_table
TABLE=$BUILD/bin/qv7_table
DRV=$BUILD/bin/qv7_bench_table

DUCKDB_LIB=${DUCKDB_LIB:-$HOME/.cache/qv7-duckdb/package/libduckdb.so}
DRIVER=""
if [[ -f $DUCKDB_LIB ]]; then
  cc -O2 -o "$WORK/duckdb_driver" "$ROOT/bench/duckdb_driver.c" -ldl && DRIVER=$WORK/duckdb_driver
fi
duck() { "$DRIVER" "$DUCKDB_LIB" "$@"; }

awk -v n="$ROWS" 'BEGIN {
  srand(7);
  split("eu-west,us-east,us-west,ap-south,sa-east", reg, ",");
  for (i = 0; i < n; i++)
    printf "%d,%d,%d,%.3f,%s,user%d\n", i, 1700000000 + i * 3 + int(rand() * 3),
           (rand() < 0.9 ? 200 : 500), rand() * 250, reg[1 + int(rand() * 5)], int(rand() * 50000)
}' >"$WORK/rows.csv"
CSV_BYTES=$(stat -c %s "$WORK/rows.csv")
LO=$((ROWS / 2))
HI=$((LO + ROWS / 100 - 1))

ms_since() { awk -v a="$1" -v b="$(now_ns)" 'BEGIN { printf "%.1f", (b - a) / 1e6 }'; }

# build_table <dir> <batch dir>: appends every batch, prints the mean
# milliseconds per append.
build_table() {
  local dir=$1 batches=$2 t0 n=0
  t0=$(now_ns)
  for f in $(ls "$batches" | sort -t b -k2 -n); do
    "$TABLE" "$dir" append "$batches/$f" >/dev/null
    n=$((n + 1))
  done
  awk -v a="$t0" -v b="$(now_ns)" -v n="$n" 'BEGIN { printf "%.1f", (b - a) / 1e6 / n }'
}

# duck_dir <batch dir> <parquet dir>: one Parquet file (zstd) per batch;
# prints the best query time over REPEATS and the matched count.
duck_dir() {
  local batches=$1 pq=$2 stmts=() q best
  [[ -z $DRIVER ]] && { echo "- -"; return; }
  mkdir -p "$pq"
  for f in "$batches"/*.csv; do
    stmts+=("COPY (SELECT * FROM read_csv('$f', header=false)) TO '$pq/$(basename "$f" .csv).parquet' (FORMAT parquet, COMPRESSION zstd)")
  done
  duck "${stmts[@]}" >/dev/null
  q="SELECT count(*) FROM read_parquet('$pq/*.parquet') WHERE column0 BETWEEN $LO AND $HI"
  stmts=()
  for ((i = 0; i < REPEATS; i++)); do stmts+=("$q"); done
  duck "${stmts[@]}" | sort -n | head -1
}

t0=$(now_ns)
real_ms=-
if [[ -f $DATA_DIR/csv/covid_reference.csv ]]; then
  t0=$(now_ns)
  "$TABLE" "$WORK/real" append "$DATA_DIR/csv/covid_reference.csv" >/dev/null
  real_ms=$(ms_since "$t0")
  echo "append of covid_reference.csv ($(stat -c %s "$DATA_DIR/csv/covid_reference.csv") B): $real_ms ms"
fi
echo "rows: $ROWS ($CSV_BYTES B of CSV), query: id BETWEEN $LO AND $HI, scans best of $REPEATS"
printf '%5s %9s | %9s %9s %7s | %9s %9s | %9s %9s | %9s %8s %8s\n' segs "append ms" "skip s" "noskip s" "read %" \
  "duck srt" "duck int" "matched" "skipped" "compact s" "MB/s" "rows/s"
for s in $SEGS; do
  rm -rf "$WORK/sorted" "$WORK/inter" "$WORK/ts" "$WORK/ti" "$WORK/ps" "$WORK/pi"
  mkdir -p "$WORK/sorted" "$WORK/inter"
  awk -v s="$s" -v n="$ROWS" -v d="$WORK/sorted" '{ print > (d "/b" int((NR - 1) * s / n) ".csv") }' "$WORK/rows.csv"
  awk -v s="$s" -v d="$WORK/inter" '{ print > (d "/b" ((NR - 1) % s) ".csv") }' "$WORK/rows.csv"
  app=$(build_table "$WORK/ts" "$WORK/sorted")
  build_table "$WORK/ti" "$WORK/inter" >/dev/null
  read -r skip_s matched total skipped bread tsize < <("$DRV" scan "$WORK/ts" 0 "$LO" "$HI" "$REPEATS")
  read -r noskip_s matched2 _ _ _ _ < <("$DRV" scan "$WORK/ti" 0 "$LO" "$HI" "$REPEATS")
  [[ $matched == "$matched2" ]] || { echo "bench_table: scans disagree ($matched != $matched2)" >&2; exit 1; }
  pct=$(awk -v a="$bread" -v b="$tsize" 'BEGIN { printf "%.2f", b ? 100 * a / b : 0 }')
  read -r dsrt dm < <(duck_dir "$WORK/sorted" "$WORK/ps")
  read -r dint _ < <(duck_dir "$WORK/inter" "$WORK/pi")
  if [[ $dm != "-" && $dm != "$matched" ]]; then echo "bench_table: DuckDB matched $dm, qv7 $matched" >&2; exit 1; fi
  read -r cs crows _ < <("$DRV" compact "$WORK/ts" | tail -1)
  cmb=$(awk -v b="$CSV_BYTES" -v t="$cs" 'BEGIN { printf "%.2f", b / 1e6 / t }')
  crs=$(awk -v r="$crows" -v t="$cs" 'BEGIN { printf "%.0f", r / t }')
  printf '%5s %9s | %9s %9s %7s | %9s %9s | %9s %9s | %9s %8s %8s\n' "$s" "$app" "$skip_s" "$noskip_s" "$pct" \
    "$dsrt" "$dint" "$matched" "$skipped/$total" "$cs" "$cmb" "$crs"
done
